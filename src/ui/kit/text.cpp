/*
 * Text draws a string through NanoVG in the theme's font, wrapping at the widget's width or laid
 * out as given. preferredSize caches its result together with the width it was measured at.
 * Setters that can change the size clear that cache through remeasure; colour and alignment
 * changes only damage the widget. Before text goes to NanoVG's box and line-breaking routines,
 * no-break spaces are swapped for thin spaces so they do not become break points.
 */
#include "ui/kit/text.h"

#include <nanogui/opengl.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "ui/kit/screen.h"

namespace kvn::kit {

using nanogui::Vector2i;

namespace {

// Line height as a multiple of the font size. It is set for both measuring and drawing, and the
// per-line loop in draw steps by it too, so measured and drawn heights agree.
constexpr float kLineHeight = 1.3f;
// An angle in radians for nvgSkewX.
constexpr float kItalicSkew = -0.2f;

// NanoVG breaks rows at a no-break space but keeps a thin space whole; the
// fonts carry both, a pixel apart at the text size. text itself, or its
// copy in scratch with the one standing in for the other.
const std::string& keptWhole(const std::string& text, std::string& scratch) {
  constexpr std::string_view noBreak = "\u00a0", thin = "\u2009";
  size_t at = text.find(noBreak);
  if (at == std::string::npos) return text;
  scratch = text;
  // The search resumes after the inserted thin space, which is 3 bytes in UTF-8 where the no-break
  // space it replaces is 2, so the replacement itself is never searched again.
  for (; at != std::string::npos; at = scratch.find(noBreak, at + thin.size()))
    scratch.replace(at, noBreak.size(), thin);
  return scratch;
}

void setFont(NVGcontext* ctx, float textSize, TextStyle style) {
  nvgFontFace(ctx, font(style).c_str());
  nvgFontSize(ctx, textSize);
  nvgTextLineHeight(ctx, kLineHeight);
}

}  // namespace

Text::Text(nanogui::Widget* parent, std::string text, bool wrap)
    : Widget(parent), mText(std::move(text)), mWrap(wrap) {}

void Text::remeasure() {
  // -1 never equals the width key preferredSize computes (always 0 or more), so the next call
  // measures again.
  mMeasuredAt = -1;
  damage(this);
}

void Text::setText(std::string text) {
  if (text == mText) return;
  mText = std::move(text);
  remeasure();
}

void Text::setColor(const nanogui::Color& c) {
  // On the first call mColor is empty, so the colour is always stored and damage is reported.
  if (mColor && *mColor == c) return;
  mColor = c;
  damage(this);
}

void Text::setTextSize(float px) {
  if (px == mTextSize) return;
  mTextSize = px;
  remeasure();
}

void Text::setStyle(TextStyle style) {
  // Compared field by field because TextStyle has no equality operator.
  if (style.bold == mStyle.bold && style.italic == mStyle.italic) return;
  mStyle = style;
  remeasure();
}

void Text::setBold(bool bold) {
  setStyle({.bold = bold, .italic = mStyle.italic});
}

void Text::setItalic(bool italic) {
  setStyle({.bold = mStyle.bold, .italic = italic});
}

void Text::setAlign(Align a) {
  if (a == mAlign) return;
  mAlign = a;
  damage(this);
}

void Text::setWrap(bool wrap) {
  if (wrap == mWrap) return;
  mWrap = wrap;
  remeasure();
}

float Text::textSize() const {
  // A size of 0 (the default) or any negative value falls back to the theme's text size.
  return mTextSize > 0 ? mTextSize : metric("text");
}

Vector2i Text::measure(NVGcontext* ctx, const std::string& text, float textSize, TextStyle style,
                       float wrapWidth) {
  setFont(ctx, textSize, style);
  nvgTextAlign(ctx, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
  float b[4];
  // A huge break width still splits lines at explicit line breaks.
  std::string scratch;
  const std::string& whole = keptWhole(text, scratch);
  // Empty text is measured as a single space so it keeps one line's height; its width is then
  // forced to 0.
  nvgTextBoxBounds(ctx, 0, 0, wrapWidth > 0 ? wrapWidth : 1e6f, text.empty() ? " " : whole.c_str(),
                   nullptr, b);
  // Rounded up so that fractional glyph extents are never clipped; 40.2 becomes 41.
  int width = static_cast<int>(std::ceil(b[2] - b[0]));
  if (text.empty()) width = 0;
  return {width, static_cast<int>(std::ceil(b[3] - b[1]))};
}

Vector2i Text::preferredSize(NVGcontext* ctx) const {
  // Unwrapped text measures the same at any width.
  const int at = mWrap ? std::max(0, fixedWidth() ? fixedWidth() : width()) : 0;
  if (at == mMeasuredAt) return mMeasured;
  Vector2i natural = measure(ctx, mText, textSize(), mStyle);
  const int limit = at > 0 ? at : natural.x();
  if (mWrap && natural.x() > limit)
    natural = {limit, measure(ctx, mText, textSize(), mStyle, static_cast<float>(limit)).y()};
  mMeasuredAt = at;
  mMeasured = natural;
  return natural;
}

void Text::draw(NVGcontext* ctx) {
  if (mText.empty()) return;
  nvgSave(ctx);
  setFont(ctx, textSize(), mStyle);
  // An explicit colour wins; otherwise the theme's foreground colour, or its disabled colour when
  // the widget is disabled.
  nvgFillColor(ctx, mColor ? *mColor : color(mEnabled ? "foreground" : "disabled"));
  int h = mAlign == Align::left ? NVG_ALIGN_LEFT
                                : (mAlign == Align::centre ? NVG_ALIGN_CENTER : NVG_ALIGN_RIGHT);
  nvgTextAlign(ctx, h | NVG_ALIGN_TOP);
  nvgTranslate(ctx, static_cast<float>(mPos.x()), static_cast<float>(mPos.y()));
  if (mStyle.italic) {
    // Slant about the text's middle line so the block stays in place.
    float mid = mSize.y() / 2.0f;
    // nvgSkewX shifts x by tan(angle)·y. At the middle line (mid = 10) that shift is about -2.03,
    // and this +2 translation cancels it, so the block leans around its centre.
    nvgTranslate(ctx, -kItalicSkew * mid, 0);
    nvgSkewX(ctx, kItalicSkew);
  }
  float breakWidth = mWrap ? static_cast<float>(std::max(1, mSize.x())) : 1e6f;
  // nvgTextBox would centre or right-align inside the 1e6-pixel break width, far off the widget.
  // Each line is therefore drawn with nvgText, anchored at the widget's middle or right edge.
  if (!mWrap && mAlign != Align::left) {
    // Unwrapped text aligns inside the widget, one nvgText per line.
    float x = mAlign == Align::centre ? mSize.x() / 2.0f : static_cast<float>(mSize.x());
    float asc, desc, lineh;
    nvgTextMetrics(ctx, &asc, &desc, &lineh);
    float y = 0;
    size_t start = 0;
    // The test is <= so that a trailing newline still gives one final empty line; the loop ends
    // once start passes the end.
    while (start <= mText.size()) {
      size_t end = mText.find('\n', start);
      if (end == std::string::npos) end = mText.size();
      nvgText(ctx, x, y, mText.c_str() + start, mText.c_str() + end);
      // The line step is the font's own line height times kLineHeight, matching the spacing
      // nvgTextBox uses.
      y += lineh * kLineHeight;
      start = end + 1;
    }
  } else {
    std::string scratch;
    nvgTextBox(ctx, 0, 0, breakWidth, keptWhole(mText, scratch).c_str(), nullptr);
  }
  nvgRestore(ctx);
}

std::vector<std::string> Text::rows(NVGcontext* ctx) const {
  nvgSave(ctx);
  setFont(ctx, textSize(), mStyle);
  const float breakWidth = mWrap ? static_cast<float>(std::max(1, mSize.x())) : 1e6f;
  std::vector<std::string> out;
  std::string scratch;
  const std::string& whole = keptWhole(mText, scratch);
  const char* from = whole.c_str();
  const char* end = from + whole.size();
  // Rows are fetched 8 at a time; each batch resumes at the last row's next pointer, and the loop
  // stops if NanoVG returns no rows.
  NVGtextRow row[8];
  while (from < end) {
    const int n = nvgTextBreakLines(ctx, from, end, breakWidth, row, 8);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) out.emplace_back(row[i].start, row[i].end);
    from = row[n - 1].next;
  }
  nvgRestore(ctx);
  return out;
}

}  // namespace kvn::kit
