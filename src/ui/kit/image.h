// Pictures: PNG bytes decoded once, no larger than they are drawn, and a
// widget that draws one scaled to fit with its proportions kept.
#pragma once

#include <nanogui/widget.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kvn::kit {

struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, rows top to bottom
};

// Decodes PNG (8-bit) bytes and shrinks the result, proportions kept, until
// it fits maxWidth by maxHeight (0: no limit on that axis). Empty on failure.
std::optional<Bitmap> decodePng(std::span<const uint8_t> png, int maxWidth = 0, int maxHeight = 0);

// Box-filter shrink to exactly width by height (never enlarges).
Bitmap shrink(const Bitmap& src, int width, int height);

class Image : public nanogui::Widget {
 public:
  Image(nanogui::Widget* parent, std::shared_ptr<const Bitmap> bitmap,
        const nanogui::Vector2i& minSize);
  ~Image() override;

  void setBitmap(std::shared_ptr<const Bitmap> bitmap);
  void setMinSize(const nanogui::Vector2i& s) { mMinSize = s; }
  nanogui::Vector2i preferredSize(NVGcontext*) const override { return mMinSize; }
  void draw(NVGcontext* ctx) override;

 private:
  void dropTexture();
  std::shared_ptr<const Bitmap> mBitmap;
  nanogui::Vector2i mMinSize;
  NVGcontext* mCtx = nullptr;
  int mTexture = 0;
};

}  // namespace kvn::kit
