// Pictures decoded row by row and shrunk as they come: the same pixels as a
// whole decode, for every PNG layout, and nothing for bytes that are no PNG.
#include "ui/kit/image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/asset.h"

// nanogui's stb_image, the decoder the pictures were decoded with before.
extern "C" {
// stb_image's C entry points; passing 4 as desired asks for RGBA whatever the file holds.
unsigned char* stbi_load_from_memory(const unsigned char* buffer, int len, int* x, int* y,
                                     int* channels, int desired);
void stbi_image_free(void* data);
}

namespace kvn::kit {
namespace {

// Returns an empty vector when stb fails. Otherwise it copies w·h·4 bytes, multiplied as size_t
// rather than int, then frees stb's buffer.
std::vector<uint8_t> stbDecode(std::span<const uint8_t> png, int& w, int& h) {
  int channels = 0;
  unsigned char* p = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &channels, 4);
  if (!p) return {};
  std::vector<uint8_t> out(p, p + size_t(w) * h * 4);
  stbi_image_free(p);
  return out;
}

// Every asset must decode whole to exactly stb's pixels. A bounded decode must fit the bounds, and
// its pixels must equal those from shrinking the whole decode to the same size.
TEST(DecodePng, EmbeddedPicturesAsBeforeWholeAndShrunk) {
  struct Case {
    const char* name;
    int maxWidth, maxHeight;
  };
  // The sizes the app draws them at, and whole.
  for (const Case& c : std::vector<Case>{{"res/logo-circle.png", 256, 256},
                                         {"res/logo-full.png", 360, 0},
                                         {"res/logo-nocircle.png", 0, 80},
                                         {"res/kvn-zne.png", 0, 0},
                                         {"res/appicon-256x256.png", 0, 0}}) {
    SCOPED_TRACE(c.name);
    AssetResult a = Asset(c.name);
    ASSERT_FALSE(a.err);
    int w = 0, h = 0;
    std::vector<uint8_t> reference = stbDecode(a.bytes, w, h);
    auto full = decodePng(a.bytes);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, w);
    EXPECT_EQ(full->height, h);
    EXPECT_TRUE(full->rgba == reference);
    auto small = decodePng(a.bytes, c.maxWidth, c.maxHeight);
    ASSERT_TRUE(small);
    // A bound of 0 means no limit, so the full dimension is the ceiling.
    EXPECT_LE(small->width, c.maxWidth ? c.maxWidth : w);
    EXPECT_LE(small->height, c.maxHeight ? c.maxHeight : h);
    Bitmap shrunk = shrink(*full, small->width, small->height);
    EXPECT_TRUE(small->rgba == shrunk.rgba);
  }
}

TEST(DecodePng, ShrinkAveragesPremultiplied) {
  // Red beside blue; white, fully transparent, beside black.
  Bitmap src{4, 1, {255, 0, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 0, 255}};
  // The averaging is premultiplied. Red and blue give (127, 0, 127, 255). White at alpha 0 adds no
  // colour, so with opaque black the pair gives colour 0 and alpha (0 + 255) / 2 = 127.
  Bitmap out = shrink(src, 2, 1);
  EXPECT_EQ(out.rgba, (std::vector<uint8_t>{127, 0, 127, 255, 0, 0, 0, 127}));
  // A target larger than the source returns the source pixels unchanged.
  EXPECT_EQ(shrink(src, 8, 3).rgba, src.rgba);  // never enlarges
}

// A 3 by 2 picture written with libpng in a layout of its own.
struct Layout {
  const char* name;
  int colorType, bitDepth, interlace;
};

// libpng's write callback: it appends each chunk to the vector that png_set_write_fn registered as
// the io pointer.
void appendBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// The pixels, as RGBA: opaque red, green, blue; white, grey at half alpha,
// transparent black.
const std::vector<uint8_t> kPixels = {255, 0,   0,   255, 0,   255, 0,   255, 0, 0, 255, 255,
                                      255, 255, 255, 255, 128, 128, 128, 128, 0, 0, 0,   0};

// Encodes kPixels as a 3 by 2 PNG in the given layout. Pixel i goes to row i / 3 at byte ((i % 3)
// · channels + c) · bytes + b. At 16 bits every byte is written twice, so 128 becomes 0x8080,
// which reads back as 128. For example, pixel 4 in 16-bit RGBA puts its alpha in row 1 at bytes 14
// and 15.
std::vector<uint8_t> encode(const Layout& l) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendBytes, nullptr);
  png_set_IHDR(png, info, 3, 2, l.bitDepth, l.colorType, l.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const bool palette = l.colorType == PNG_COLOR_TYPE_PALETTE;
  std::vector<png_color> colors;
  std::vector<png_byte> alphas;
  // Each of the six pixels gets its own palette entry and tRNS alpha, so palette index i is pixel
  // i.
  if (palette) {
    for (size_t i = 0; i < 6; ++i) {
      colors.push_back({kPixels[i * 4], kPixels[i * 4 + 1], kPixels[i * 4 + 2]});
      alphas.push_back(kPixels[i * 4 + 3]);
    }
    png_set_PLTE(png, info, colors.data(), 6);
    png_set_tRNS(png, info, alphas.data(), 6, nullptr);
  }
  png_write_info(png, info);
  const int channels = palette                                    ? 1
                       : l.colorType == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : l.colorType == PNG_COLOR_TYPE_RGB        ? 3
                       : l.colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                  : 1;
  // The layouts here use depth 8 or 16, giving 1 or 2 bytes per sample.
  const int bytes = l.bitDepth / 8;
  std::vector<std::vector<png_byte>> rows(2, std::vector<png_byte>(3 * channels * bytes));
  for (int i = 0; i < 6; ++i) {
    const uint8_t* p = &kPixels[i * 4];
    const uint8_t grey = p[0];  // the grey layouts take the red channel
    std::vector<uint8_t> v;
    if (palette)
      v = {uint8_t(i)};
    else if (channels == 4)
      v = {p[0], p[1], p[2], p[3]};
    else if (channels == 3)
      v = {p[0], p[1], p[2]};
    else if (channels == 2)
      v = {grey, p[3]};
    else
      v = {grey};
    for (size_t c = 0; c < v.size(); ++c)
      for (int b = 0; b < bytes; ++b) rows[i / 3][((i % 3) * channels + c) * bytes + b] = v[c];
  }
  std::vector<png_bytep> pointers{rows[0].data(), rows[1].data()};
  // png_write_image takes the whole rows and writes the Adam7 passes itself for the interlaced
  // layout.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// What each layout can carry of kPixels.
std::vector<uint8_t> expected(const Layout& l) {
  // The grey layouts stored red as grey, so green and blue copy red: the green pixel (0, 255, 0,
  // 255) becomes (0, 0, 0, 255). Layouts without alpha that are not palettes get alpha 255, so
  // (128, 128, 128, 128) in RGB gives (128, 128, 128, 255).
  std::vector<uint8_t> e = kPixels;
  for (size_t i = 0; i < 6; ++i) {
    uint8_t* p = &e[i * 4];
    if (l.colorType == PNG_COLOR_TYPE_GRAY || l.colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
      p[1] = p[2] = p[0];
    if (!(l.colorType & PNG_COLOR_MASK_ALPHA) && l.colorType != PNG_COLOR_TYPE_PALETTE) p[3] = 255;
  }
  return e;
}

TEST(DecodePng, EveryLayoutGivesRgba) {
  for (const Layout& l : std::vector<Layout>{
           {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_NONE},
           {"RGB", PNG_COLOR_TYPE_RGB, 8, PNG_INTERLACE_NONE},
           {"grey", PNG_COLOR_TYPE_GRAY, 8, PNG_INTERLACE_NONE},
           {"grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_INTERLACE_NONE},
           {"palette with transparency", PNG_COLOR_TYPE_PALETTE, 8, PNG_INTERLACE_NONE},
           {"16-bit RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 16, PNG_INTERLACE_NONE},
           {"interlaced RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8, PNG_INTERLACE_ADAM7},
       }) {
    SCOPED_TRACE(l.name);
    const std::vector<uint8_t> png = encode(l);
    auto whole = decodePng(png);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->width, 3);
    EXPECT_EQ(whole->height, 2);
    EXPECT_EQ(whole->rgba, expected(l));
    // A width bound of 2 for 3 pixels forces a shrink, with no height bound.
    auto small = decodePng(png, 2, 0);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->rgba, shrink(*whole, small->width, small->height).rgba);
  }
}

TEST(DecodePng, BytesThatAreNoPictureGiveNothing) {
  // Five inputs, each refused by both the plain and the bounded decode: nothing, plain text, the
  // 8-byte PNG signature alone, the first half of a real file, and a file with 64 bytes
  // overwritten from offset 40.
  AssetResult a = Asset("res/kvn-znw.png");
  ASSERT_FALSE(a.err);
  std::vector<uint8_t> truncated(a.bytes.begin(), a.bytes.begin() + a.bytes.size() / 2);
  std::vector<uint8_t> corrupt(a.bytes.begin(), a.bytes.end());
  std::memset(&corrupt[40], 0xff, 64);  // inside the header and the first data
  const std::string text = "not a picture";
  for (const std::vector<uint8_t>& bytes :
       {std::vector<uint8_t>{}, std::vector<uint8_t>(text.begin(), text.end()),
        std::vector<uint8_t>(a.bytes.begin(), a.bytes.begin() + 8), truncated, corrupt}) {
    EXPECT_FALSE(decodePng(bytes));
    EXPECT_FALSE(decodePng(bytes, 16, 16));
  }
}

}  // namespace
}  // namespace kvn::kit
