#include "ui/kit/image.h"

#include <nanogui/opengl.h>

#include <algorithm>
#include <cmath>

// nanogui carries stb_image and exports its entry points.
extern "C" {
unsigned char* stbi_load_from_memory(const unsigned char* buffer, int len, int* x, int* y,
                                     int* channels, int desired);
void stbi_image_free(void* data);
}

namespace kvn::kit {

Bitmap shrink(const Bitmap& src, int width, int height) {
  width = std::clamp(width, 1, src.width);
  height = std::clamp(height, 1, src.height);
  if (width == src.width && height == src.height) return src;
  Bitmap out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    int y0 = static_cast<int>(static_cast<int64_t>(y) * src.height / height);
    int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * src.height / height));
    for (int x = 0; x < width; ++x) {
      int x0 = static_cast<int>(static_cast<int64_t>(x) * src.width / width);
      int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * src.width / width));
      // Premultiplied sums keep transparent edges from turning dark.
      uint64_t r = 0, g = 0, b = 0, a = 0;
      for (int sy = y0; sy < y1; ++sy) {
        const uint8_t* p = &src.rgba[(static_cast<size_t>(sy) * src.width + x0) * 4];
        for (int sx = x0; sx < x1; ++sx, p += 4) {
          r += p[0] * p[3];
          g += p[1] * p[3];
          b += p[2] * p[3];
          a += p[3];
        }
      }
      uint8_t* q = &out.rgba[(static_cast<size_t>(y) * width + x) * 4];
      uint64_t n = static_cast<uint64_t>(x1 - x0) * (y1 - y0);
      q[0] = a ? static_cast<uint8_t>(r / a) : 0;
      q[1] = a ? static_cast<uint8_t>(g / a) : 0;
      q[2] = a ? static_cast<uint8_t>(b / a) : 0;
      q[3] = static_cast<uint8_t>(a / n);
    }
  }
  return out;
}

std::optional<Bitmap> decodePng(std::span<const uint8_t> png, int maxWidth, int maxHeight) {
  int w = 0, h = 0, channels = 0;
  unsigned char* data =
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (!data) return std::nullopt;
  Bitmap full{w, h, std::vector<uint8_t>(data, data + static_cast<size_t>(w) * h * 4)};
  stbi_image_free(data);
  double scale = 1.0;
  if (maxWidth > 0) scale = std::min(scale, static_cast<double>(maxWidth) / w);
  if (maxHeight > 0) scale = std::min(scale, static_cast<double>(maxHeight) / h);
  if (scale >= 1.0) return full;
  return shrink(full, std::max(1, static_cast<int>(std::lround(w * scale))),
                std::max(1, static_cast<int>(std::lround(h * scale))));
}

Image::Image(nanogui::Widget* parent, std::shared_ptr<const Bitmap> bitmap,
             const nanogui::Vector2i& minSize)
    : Widget(parent), mBitmap(std::move(bitmap)), mMinSize(minSize) {}

Image::~Image() {
  dropTexture();
}

void Image::dropTexture() {
  if (mCtx && mTexture) nvgDeleteImage(mCtx, mTexture);
  mTexture = 0;
}

void Image::setBitmap(std::shared_ptr<const Bitmap> bitmap) {
  dropTexture();
  mBitmap = std::move(bitmap);
}

void Image::draw(NVGcontext* ctx) {
  if (!mBitmap || mBitmap->width <= 0 || mSize.x() <= 0 || mSize.y() <= 0) return;
  if (!mTexture) {
    mCtx = ctx;
    mTexture = nvgCreateImageRGBA(ctx, mBitmap->width, mBitmap->height, 0, mBitmap->rgba.data());
  }
  float scale = std::min(static_cast<float>(mSize.x()) / mBitmap->width,
                         static_cast<float>(mSize.y()) / mBitmap->height);
  float w = mBitmap->width * scale, h = mBitmap->height * scale;
  float x = mPos.x() + (mSize.x() - w) / 2, y = mPos.y() + (mSize.y() - h) / 2;
  NVGpaint paint = nvgImagePattern(ctx, x, y, w, h, 0, mTexture, 1.0f);
  nvgBeginPath(ctx);
  nvgRect(ctx, x, y, w, h);
  nvgFillPaint(ctx, paint);
  nvgFill(ctx);
}

}  // namespace kvn::kit
