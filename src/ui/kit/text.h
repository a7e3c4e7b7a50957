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

  const std::string& text() const { return mText; }
  void setText(std::string text) { mText = std::move(text); }
  void setColor(const nanogui::Color& c) { mColor = c; }
  void setTextSize(float px) { mTextSize = px; }
  void setStyle(TextStyle style) { mStyle = style; }
  void setBold(bool bold) { mStyle.bold = bold; }
  void setItalic(bool italic) { mStyle.italic = italic; }
  void setAlign(Align a) { mAlign = a; }
  void setWrap(bool wrap) { mWrap = wrap; }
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
};

}  // namespace kvn::kit
