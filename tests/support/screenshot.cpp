/*
 * Renders a kit::Screen into its back buffer and reads the pixels into a top-down RGBA Frame. The
 * frame can be sampled through at() and inkIn(), or encoded as a PNG and written to a file, with
 * screenshotDir() giving a folder for screenshots. The PNG encoder here uses zlib and writes an
 * 8-bit RGBA image in a single compressed IDAT chunk.
 */
#include "support/screenshot.h"

#include <nanogui/opengl.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ui/kit/screen.h"

namespace kvn::test {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t v) {
  // Writes big-endian, as PNG stores all integers: 0x0102 becomes 00 00 01 02.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
  put32(out, static_cast<uint32_t>(body.size()));
  std::vector<uint8_t> tagged(type, type + 4);
  tagged.insert(tagged.end(), body.begin(), body.end());
  out.insert(out.end(), tagged.begin(), tagged.end());
  // The length covers the body only, while the CRC covers the four type bytes and the body.
  put32(out, static_cast<uint32_t>(::crc32(0, tagged.data(), static_cast<uInt>(tagged.size()))));
}

// Each row filtered with "up" (most of a window repeats the row above),
// then deflated.
std::vector<uint8_t> encodePng(int w, int h, const std::vector<uint8_t>& rgba) {
  const size_t stride = static_cast<size_t>(w) * 4;
  std::vector<uint8_t> raw;
  raw.reserve((stride + 1) * h);
  for (int y = 0; y < h; ++y) {
    // Filter type 2 (Up) for every row; the first row has nothing above it, so its bytes are
    // stored as they are. Differences wrap modulo 256: 3 under 205 is stored as 54.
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
  // Bit depth 8 and colour type 6 (RGBA), then the standard compression and filter methods and no
  // interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace

std::string screenshotDir() {
  const char* bin = std::getenv("KVN_BINARY_DIR");
  // Under KVN_BINARY_DIR when set, else the working directory; create_directories also makes any
  // missing parents.
  std::filesystem::path dir = std::filesystem::path(bin ? bin : ".") / "screenshots";
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

Rgb Frame::at(int x, int y) const {
  // Coordinates are in window units and scaled to framebuffer pixels: with scale 2, (10, 5) reads
  // pixel (20, 10). A point outside the frame gives -1 in every channel.
  const int px = static_cast<int>(x * scale), py = static_cast<int>(y * scale);
  if (px < 0 || py < 0 || px >= width || py >= height) return {-1, -1, -1};
  const std::uint8_t* p = rgba.data() + (static_cast<size_t>(py) * width + px) * 4;
  return {p[0], p[1], p[2]};
}

Ink inkIn(const Frame& f, int x, int y, int width, int height) {
  Ink ink;
  for (int py = y; py < y + height; ++py)
    for (int px = x; px < x + width; ++px) {
      const Rgb c = f.at(px, py);
      // Pixels outside the frame and near-white ones, with every channel at least 200, are
      // skipped. A pixel counts as coloured when its channels differ by more than 30.
      if (c.r < 0 || std::min({c.r, c.g, c.b}) >= 200) continue;
      ++ink.pixels;
      ink.coloured += std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) > 30;
      if (c.r + c.g + c.b < ink.darkest.r + ink.darkest.g + ink.darkest.b) ink.darkest = c;
    }
  return ink;
}

Frame drawnFrame(kit::Screen& screen) {
  // The frame is drawn as drawAll does and read before the buffers swap.
  screen.drawAll();
  glfwMakeContextCurrent(screen.glfwWindow());
  Frame f;
  glfwGetFramebufferSize(screen.glfwWindow(), &f.width, &f.height);
  // A 1600-pixel framebuffer for an 800-wide window gives scale 2; a zero window width falls back
  // to 1.
  f.scale = screen.width() > 0 ? static_cast<double>(f.width) / screen.width() : 1;
  glViewport(0, 0, f.width, f.height);
  const nanogui::Color& bg = screen.background();
  glClearColor(bg.r(), bg.g(), bg.b(), bg.w());
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  screen.drawContents();
  screen.drawWidgets();
  const int w = f.width, h = f.height;
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // GL rows run bottom to top.
  f.rgba.resize(pixels.size());
  // Row y of the frame is GL row h-1-y.
  for (int y = 0; y < h; ++y)
    std::copy_n(pixels.begin() + static_cast<size_t>(h - 1 - y) * w * 4, w * 4,
                f.rgba.begin() + static_cast<size_t>(y) * w * 4);
  glfwSwapBuffers(screen.glfwWindow());
  // Alpha is forced to 255 so the saved image is opaque whatever the buffer's alpha held.
  for (size_t i = 3; i < f.rgba.size(); i += 4) f.rgba[i] = 255;
  return f;
}

bool saveScreenshot(kit::Screen& screen, const std::string& path) {
  const Frame f = drawnFrame(screen);
  std::vector<uint8_t> png = encodePng(f.width, f.height, f.rgba);
  // False when compression failed or the file could not be written.
  if (png.empty()) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

}  // namespace kvn::test
