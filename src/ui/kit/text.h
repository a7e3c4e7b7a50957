// Text that wraps its words to the width it is given. Its preferred height
// follows its current width: give it a width, lay out, then measure.
#pragma once

#include <nanogui/widget.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/kit/style.h"

namespace kvn::kit {

enum class Align { left, centre, right };

class Text : public nanogui::Widget {
 public:
  Text(nanogui::Widget* parent, std::string text, bool wrap = true);

  // Each setter that changes what is shown tells the screen (see damage).
  const std::string& text() const { return mText; }
  void setText(std::string text);
  void setColor(const nanogui::Color& c);
  void setTextSize(float px);
  void setStyle(TextStyle style);
  void setBold(bool bold);
  void setItalic(bool italic);
  void setAlign(Align a);
  void setWrap(bool wrap);
  TextStyle style() const { return mStyle; }
  float textSize() const;

  nanogui::Vector2i preferredSize(NVGcontext* ctx) const override;
  void draw(NVGcontext* ctx) override;
  // The rows the text is drawn in at its current width.
  std::vector<std::string> rows(NVGcontext* ctx) const;

  // The size of the text laid out in one block; wrapWidth <= 0: no wrapping.
  static nanogui::Vector2i measure(NVGcontext* ctx, const std::string& text, float textSize,
                                   TextStyle style, float wrapWidth = 0);

 private:
  std::string mText;
  std::optional<nanogui::Color> mColor;
  float mTextSize = 0;  // 0: the theme's text size
  TextStyle mStyle;
  Align mAlign = Align::left;
  bool mWrap;
  // The last measure, for the width it was made at: layouts ask again and
  // again while nothing changed.
  void remeasure();
  mutable int mMeasuredAt = -1;
  mutable nanogui::Vector2i mMeasured;
};

}  // namespace kvn::kit
