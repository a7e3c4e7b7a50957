#include "ui/kit/image.h"

#include <nanogui/opengl.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "ui/kit/screen.h"

namespace kvn::kit {

namespace {

// Premultiplied sums of the source pixels that fall into each output pixel
// of one output row: a box filter that keeps transparent edges from
// turning dark.
struct BoxRow {
  std::vector<uint64_t> r, g, b, a;
  explicit BoxRow(int width) : r(width), g(width), b(width), a(width) {}
  void clear() {
    std::fill(r.begin(), r.end(), 0);
    std::fill(g.begin(), g.end(), 0);
    std::fill(b.begin(), b.end(), 0);
    std::fill(a.begin(), a.end(), 0);
  }
};

// The source columns [x0, x1) that output column x covers.
std::pair<int, int> span(int x, int from, int to) {
  const int x0 = static_cast<int>(static_cast<int64_t>(x) * from / to);
  const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * from / to));
  return {x0, x1};
}

// Adds one source row to the sums of the output row.
void addRow(BoxRow& sums, const uint8_t* row, int srcWidth, int width) {
  for (int x = 0; x < width; ++x) {
    auto [x0, x1] = span(x, srcWidth, width);
    uint64_t r = 0, g = 0, b = 0, a = 0;
    for (const uint8_t* p = row + static_cast<size_t>(x0) * 4;
         p < row + static_cast<size_t>(x1) * 4; p += 4) {
      r += p[0] * p[3];
      g += p[1] * p[3];
      b += p[2] * p[3];
      a += p[3];
    }
    sums.r[x] += r;
    sums.g[x] += g;
    sums.b[x] += b;
    sums.a[x] += a;
  }
}

void emitRow(const BoxRow& sums, uint8_t* out, int srcWidth, int width, int rows) {
  for (int x = 0; x < width; ++x) {
    auto [x0, x1] = span(x, srcWidth, width);
    const uint64_t a = sums.a[x], n = static_cast<uint64_t>(x1 - x0) * rows;
    uint8_t* q = out + static_cast<size_t>(x) * 4;
    q[0] = a ? static_cast<uint8_t>(sums.r[x] / a) : 0;
    q[1] = a ? static_cast<uint8_t>(sums.g[x] / a) : 0;
    q[2] = a ? static_cast<uint8_t>(sums.b[x] / a) : 0;
    q[3] = static_cast<uint8_t>(a / n);
  }
}

// Shrinks rows as they come, holding one output row of sums.
class Shrinker {
 public:
  Shrinker(int srcWidth, int srcHeight, int width, int height)
      : sw_(srcWidth), sh_(srcHeight), out_{width, height, {}}, sums_(width) {
    out_.rgba.resize(static_cast<size_t>(width) * height * 4);
  }
  void add(const uint8_t* row) {
    addRow(sums_, row, sw_, out_.width);
    ++src_;
    auto [y0, y1] = span(y_, sh_, out_.height);
    if (src_ < y1) return;
    emitRow(sums_, &out_.rgba[static_cast<size_t>(y_) * out_.width * 4], sw_, out_.width, y1 - y0);
    sums_.clear();
    ++y_;
  }
  Bitmap take() { return std::move(out_); }

 private:
  int sw_, sh_;
  Bitmap out_;
  BoxRow sums_;
  int y_ = 0;    // the output row being summed
  int src_ = 0;  // source rows seen
};

struct PngInput {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};

void readPngBytes(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (in->bytes.size() - in->at < n) png_error(png, "truncated");
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
}

[[noreturn]] void pngFailed(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

struct PngSize {
  int width, height;
};

// The output size for a source of w by h within maxWidth by maxHeight.
PngSize fitted(int w, int h, int maxWidth, int maxHeight) {
  double scale = 1.0;
  if (maxWidth > 0) scale = std::min(scale, static_cast<double>(maxWidth) / w);
  if (maxHeight > 0) scale = std::min(scale, static_cast<double>(maxHeight) / h);
  if (scale >= 1.0) return {w, h};
  return {std::max(1, static_cast<int>(std::lround(w * scale))),
          std::max(1, static_cast<int>(std::lround(h * scale)))};
}

// Everything the decode keeps across libpng's longjmp lives here, made
// before the jump point.
struct PngDecode {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t> row;
  std::vector<png_bytep> rows;
  std::optional<Shrinker> shrinker;
  Bitmap full;
  ~PngDecode() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Rows are decoded one at a time and shrunk as they come, so a large
// picture drawn small never exists whole in memory. Interlaced pictures
// arrive in passes and are decoded whole first.
bool decodeInto(PngDecode& d, std::span<const uint8_t> bytes, int maxWidth, int maxHeight) {
  PngInput in{bytes};
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_read_fn(d.png, &in, readPngBytes);
  png_read_info(d.png, d.info);
  png_set_expand(d.png);
  png_set_strip_16(d.png);
  png_set_gray_to_rgb(d.png);
  png_set_add_alpha(d.png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  const int w = static_cast<int>(png_get_image_width(d.png, d.info));
  const int h = static_cast<int>(png_get_image_height(d.png, d.info));
  if (w <= 0 || h <= 0 || png_get_rowbytes(d.png, d.info) != static_cast<size_t>(w) * 4)
    return false;
  const PngSize size = fitted(w, h, maxWidth, maxHeight);
  if (passes == 1 && (size.width != w || size.height != h)) {
    d.shrinker.emplace(w, h, size.width, size.height);
    d.row.resize(static_cast<size_t>(w) * 4);
    for (int y = 0; y < h; ++y) {
      png_read_row(d.png, d.row.data(), nullptr);
      d.shrinker->add(d.row.data());
    }
    d.full = d.shrinker->take();
  } else {
    d.full = {w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y) d.rows.push_back(&d.full.rgba[static_cast<size_t>(y) * w * 4]);
    png_read_image(d.png, d.rows.data());
    if (size.width != w || size.height != h) d.full = shrink(d.full, size.width, size.height);
  }
  // What follows the pixels (text, the end marker) changes nothing drawn.
  return true;
}

}  // namespace

Bitmap shrink(const Bitmap& src, int width, int height) {
  width = std::clamp(width, 1, src.width);
  height = std::clamp(height, 1, src.height);
  if (width == src.width && height == src.height) return src;
  Shrinker s(src.width, src.height, width, height);
  for (int y = 0; y < src.height; ++y) s.add(&src.rgba[static_cast<size_t>(y) * src.width * 4]);
  return s.take();
}

std::optional<Bitmap> decodePng(std::span<const uint8_t> png, int maxWidth, int maxHeight) {
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return std::nullopt;
  PngDecode d;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFailed, pngWarning);
  if (!d.png) return std::nullopt;
  d.info = png_create_info_struct(d.png);
  if (!d.info || !decodeInto(d, png, maxWidth, maxHeight)) return std::nullopt;
  return std::move(d.full);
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
  if (bitmap == mBitmap) return;
  dropTexture();
  mBitmap = std::move(bitmap);
  damage(this);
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
