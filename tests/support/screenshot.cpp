#include "support/screenshot.h"

#include <nanogui/opengl.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ui/kit/screen.h"

namespace kvn::test {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
  put32(out, static_cast<uint32_t>(body.size()));
  std::vector<uint8_t> tagged(type, type + 4);
  tagged.insert(tagged.end(), body.begin(), body.end());
  out.insert(out.end(), tagged.begin(), tagged.end());
  put32(out, static_cast<uint32_t>(::crc32(0, tagged.data(), static_cast<uInt>(tagged.size()))));
}

// Each row filtered with "up" (most of a window repeats the row above),
// then deflated.
std::vector<uint8_t> encodePng(int w, int h, const std::vector<uint8_t>& rgba) {
  const size_t stride = static_cast<size_t>(w) * 4;
  std::vector<uint8_t> raw;
  raw.reserve((stride + 1) * h);
  for (int y = 0; y < h; ++y) {
    raw.push_back(2);
    const uint8_t* row = rgba.data() + y * stride;
    const uint8_t* above = y > 0 ? row - stride : nullptr;
    for (size_t x = 0; x < stride; ++x)
      raw.push_back(static_cast<uint8_t>(row[x] - (above ? above[x] : 0)));
  }
  uLongf size = compressBound(raw.size());
  std::vector<uint8_t> z(size);
  if (compress2(z.data(), &size, raw.data(), raw.size(), 9) != Z_OK) return {};
  z.resize(size);

  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace

std::string screenshotDir() {
  const char* bin = std::getenv("KVN_BINARY_DIR");
  std::filesystem::path dir = std::filesystem::path(bin ? bin : ".") / "screenshots";
  std::filesystem::create_directories(dir);
  return dir.string();
}

bool saveScreenshot(kit::Screen& screen, const std::string& path) {
  // The frame is drawn as drawAll does and read before the buffers swap.
  screen.drawAll();
  glfwMakeContextCurrent(screen.glfwWindow());
  int w = 0, h = 0;
  glfwGetFramebufferSize(screen.glfwWindow(), &w, &h);
  glViewport(0, 0, w, h);
  const nanogui::Color& bg = screen.background();
  glClearColor(bg.r(), bg.g(), bg.b(), bg.w());
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  screen.drawContents();
  screen.drawWidgets();
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // GL rows run bottom to top.
  std::vector<uint8_t> flipped(pixels.size());
  for (int y = 0; y < h; ++y)
    std::copy_n(pixels.begin() + static_cast<size_t>(h - 1 - y) * w * 4, w * 4,
                flipped.begin() + static_cast<size_t>(y) * w * 4);
  glfwSwapBuffers(screen.glfwWindow());
  for (size_t i = 3; i < flipped.size(); i += 4) flipped[i] = 255;
  std::vector<uint8_t> png = encodePng(w, h, flipped);
  if (png.empty()) return false;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(f);
}

}  // namespace kvn::test
