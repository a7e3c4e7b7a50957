/*
 * Draws the kit's controls with NanoVG in the theme's colours, metrics and fonts, and reports
 * changes of look to the screen through damage. Every setter compares with the current value first
 * and returns early, so only a real change marks the widget for redraw. Button and CheckBox keep
 * nanogui's state and input handling and replace only sizing and drawing. Select is a plain widget
 * that opens a Menu over the screen when the mouse button is released and reports the user's picks
 * through pick. ProgressBar clamps its value, and BusyBar asks the screen for another frame each
 * time it is drawn.
 */
#include "ui/kit/controls.h"

#include <nanogui/opengl.h>

#include <algorithm>
#include <cmath>

#include "ui/kit/dialogs.h"
#include "ui/kit/focus.h"
#include "ui/kit/screen.h"
#include "ui/kit/style.h"

namespace kvn::kit {

using nanogui::Color;
using nanogui::Vector2i;

namespace {

// Scales the colour channels toward black by the fraction by and keeps alpha, so by 0.18 turns a
// channel of 0.5 into 0.41.
Color darker(const Color& c, float by) {
  return Color(c.r() * (1 - by), c.g() * (1 - by), c.b() * (1 - by), c.w());
}

void roundedBox(NVGcontext* ctx, float x, float y, float w, float h, float r, const Color& fill) {
  nvgBeginPath(ctx);
  nvgRoundedRect(ctx, x, y, w, h, r);
  nvgFillColor(ctx, fill);
  nvgFill(ctx);
}

std::string utf8(int codepoint) {
  return nanogui::utf8(codepoint).data();
}

// Leaves the face and size set on the context and returns the horizontal advance that
// nvgTextBounds gives for s.
float textWidth(NVGcontext* ctx, const std::string& face, float px, const std::string& s) {
  nvgFontFace(ctx, face.c_str());
  nvgFontSize(ctx, px);
  return nvgTextBounds(ctx, 0, 0, s.c_str(), nullptr, nullptr);
}

}  // namespace

// An empty iconName gives icon code 0, which sizing and drawing treat as no icon.
Button::Button(nanogui::Widget* parent, const std::string& caption, const std::string& iconName,
               Importance importance)
    : nanogui::Button(parent, caption, iconName.empty() ? 0 : iconCode(iconName)),
      mImportance(importance) {}

void Button::setImportance(Importance i) {
  if (i == mImportance) return;
  mImportance = i;
  damage(this);
}

void Button::setCaption(const std::string& caption) {
  if (caption == mCaption) return;
  mCaption = caption;
  damage(this);
}

void Button::setIcon(int icon) {
  if (icon == mIcon) return;
  mIcon = icon;
  damage(this);
}

// The width is caption plus icon plus a gap of 6, with 16 padding a side, or 8 for an icon alone.
// A 40 px caption with an inline icon metric of 20 gives 66 + 32 = 98. The height is the theme's
// input height.
Vector2i Button::preferredSize(NVGcontext* ctx) const {
  const float px = metric("text");
  float w = mCaption.empty() ? 0 : textWidth(ctx, font({.bold = true}), px, mCaption);
  if (mIcon) w += metric("inlineIcon") + (mCaption.empty() ? 0 : 6);
  int pad = mCaption.empty() ? 8 : 16;
  return {static_cast<int>(std::ceil(w)) + 2 * pad, static_cast<int>(metric("inputHeight"))};
}

void Button::draw(NVGcontext* ctx) {
  const float r = metric("buttonRadius");
  const float x = mPos.x(), y = mPos.y(), w = mSize.x(), h = mSize.y();
  Color fill, text;
  // A disabled low button stays transparent. The primary button darkens its own fill, by 18% when
  // pushed and 9% when hovered, while the others get a pressed or hover overlay drawn over their
  // fill.
  if (!mEnabled) {
    fill = mImportance == Importance::low ? Color(0, 0, 0, 0) : color("disabledButton");
    text = color("disabled");
  } else if (mImportance == Importance::primary) {
    fill = color("primary");
    if (mPushed)
      fill = darker(fill, 0.18f);
    else if (mMouseFocus)
      fill = darker(fill, 0.09f);
    text = color("onPrimary");
  } else {
    fill = mImportance == Importance::low ? Color(0, 0, 0, 0) : color("button");
    text = color("foreground");
  }
  roundedBox(ctx, x, y, w, h, r, fill);
  if (mEnabled && mImportance != Importance::primary && (mPushed || mMouseFocus))
    roundedBox(ctx, x, y, w, h, r, color(mPushed ? "pressed" : "hover"));
  // Only normal buttons get a border. The half-pixel offset and the 1 px inset keep the 1 px
  // stroke inside the box.
  if (mImportance == Importance::normal) {
    nvgBeginPath(ctx);
    nvgRoundedRect(ctx, x + 0.5f, y + 0.5f, w - 1, h - 1, r);
    nvgStrokeWidth(ctx, 1);
    nvgStrokeColor(ctx, color("inputBorder"));
    nvgStroke(ctx);
  }

  const float px = metric("text");
  const std::string face = font({.bold = true});
  float captionW = mCaption.empty() ? 0 : textWidth(ctx, face, px, mCaption);
  float iconW = 0;
  std::string glyph;
  if (mIcon) {
    glyph = utf8(mIcon);
    nvgFontFace(ctx, "icons");
    nvgFontSize(ctx, metric("inlineIcon"));
    // The icon is measured in the icon font at its own size, so the caption and the icon are
    // measured separately.
    iconW = nvgTextBounds(ctx, 0, 0, glyph.c_str(), nullptr, nullptr);
  }
  float gap = (mIcon && !mCaption.empty()) ? 6 : 0;
  // Centres icon, gap and caption as one group. In a 98 px box holding 20 + 6 + 40, the group
  // starts 16 px in.
  float cx = x + (w - captionW - iconW - gap) / 2, cy = y + h / 2;
  nvgFillColor(ctx, text);
  nvgTextAlign(ctx, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
  if (mIcon) {
    nvgFontFace(ctx, "icons");
    nvgFontSize(ctx, metric("inlineIcon"));
    nvgText(ctx, cx, cy + 1, glyph.c_str(), nullptr);
    cx += iconW + gap;
  }
  if (!mCaption.empty()) {
    nvgFontFace(ctx, face.c_str());
    nvgFontSize(ctx, px);
    nvgText(ctx, cx, cy, mCaption.c_str(), nullptr);
  }
  // Drawn last, so the ring lies over the fill and the text.
  if (showsFocusRing(this)) drawFocusRing(ctx, x, y, w, h, r);
}

CheckBox::CheckBox(nanogui::Widget* parent, const std::string& caption,
                   std::function<void(bool)> onChanged)
    : nanogui::CheckBox(parent, caption, onChanged) {}

void CheckBox::setChecked(bool checked) {
  if (checked == mChecked) return;
  mChecked = checked;
  damage(this);
}

Vector2i CheckBox::preferredSize(NVGcontext* ctx) const {
  float w = textWidth(ctx, font(), metric("text"), mCaption);
  // The 28 covers the 1 px offset, the 18 px box and the 9 px gap before the caption. The height
  // is fixed at 24.
  return {static_cast<int>(std::ceil(w)) + 28, 24};
}

void CheckBox::draw(NVGcontext* ctx) {
  const float box = 18, x = mPos.x() + 1.0f, y = mPos.y() + (mSize.y() - box) / 2;
  const bool on = mChecked;
  nvgBeginPath(ctx);
  nvgRoundedRect(ctx, x + 0.5f, y + 0.5f, box - 1, box - 1, 4);
  nvgFillColor(ctx, on ? color(mEnabled ? "primary" : "disabled") : color("inputBackground"));
  nvgFill(ctx);
  // An unchecked box gets an outline, 2 px while pushed or hovered. A checked box shows the check
  // glyph on the filled box instead.
  if (!on) {
    nvgStrokeWidth(ctx, mPushed || mMouseFocus ? 2.0f : 1.0f);
    nvgStrokeColor(ctx, color(mMouseFocus ? "focus" : "inputBorder"));
    nvgStroke(ctx);
  }
  if (on) {
    std::string glyph = utf8(iconCode("check"));
    nvgFontFace(ctx, "icons");
    nvgFontSize(ctx, 16);
    nvgFillColor(ctx, color("onPrimary"));
    nvgTextAlign(ctx, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE);
    nvgText(ctx, x + box / 2, y + box / 2 + 1, glyph.c_str(), nullptr);
  }
  nvgFontFace(ctx, font().c_str());
  nvgFontSize(ctx, metric("text"));
  nvgFillColor(ctx, color(mEnabled ? "foreground" : "disabled"));
  nvgTextAlign(ctx, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
  nvgText(ctx, x + box + 9, mPos.y() + mSize.y() / 2.0f, mCaption.c_str(), nullptr);
  // Around the box and its caption, however wide the form makes the widget.
  if (showsFocusRing(this)) {
    // Uses the preferred width plus 6, capped at the widget's actual width.
    const float w = std::min<float>(mSize.x(), preferredSize(ctx).x() + 6);
    drawFocusRing(ctx, mPos.x(), mPos.y(), w, mSize.y(), 4);
  }
}

Select::Select(nanogui::Widget* parent, std::vector<std::string> options, std::string placeholder)
    : Widget(parent), mOptions(std::move(options)), mPlaceholder(std::move(placeholder)) {}

// -1, or any index past the list, gives an empty string.
std::string Select::selected() const {
  return mSelected >= 0 && mSelected < static_cast<int>(mOptions.size()) ? mOptions[mSelected]
                                                                         : std::string();
}

// An option not in the list clears the selection to -1. With duplicate options, the first match is
// chosen.
void Select::setSelected(const std::string& option) {
  auto it = std::find(mOptions.begin(), mOptions.end(), option);
  setSelectedIndex(it == mOptions.end() ? -1 : static_cast<int>(it - mOptions.begin()));
}

void Select::setSelectedIndex(int index) {
  if (index == mSelected) return;
  mSelected = index;
  damage(this);
}

// Out-of-range indexes are ignored. The hook runs even when the same option is picked again,
// because only setSelectedIndex skips repeats.
void Select::pick(int index) {
  if (index < 0 || index >= static_cast<int>(mOptions.size())) return;
  setSelectedIndex(index);
  if (mOnChanged) mOnChanged(mOptions[index]);
}

// Opens on release of the left button inside the widget, and returns true for every button so the
// click is claimed here.
bool Select::mouseButtonEvent(const Vector2i& p, int button, bool down, int modifiers) {
  Widget::mouseButtonEvent(p, button, down, modifiers);
  if (button == GLFW_MOUSE_BUTTON_1 && !down && mEnabled && contains(p)) open();
  return true;
}

void Select::open() {
  auto* s = dynamic_cast<kit::Screen*>(screen());
  // Nothing opens without a kit::Screen or when there are no options.
  if (!s || mOptions.empty()) return;
  auto* menu = new Menu(s, this);
  menu->show();
}

Vector2i Select::preferredSize(NVGcontext* ctx) const {
  float w = textWidth(ctx, font(), metric("text"), mPlaceholder);
  for (const auto& o : mOptions) w = std::max(w, textWidth(ctx, font(), metric("text"), o));
  // Wide enough for the placeholder or the longest option, plus 48 around the text for its inset
  // and the chevron.
  return {static_cast<int>(std::ceil(w)) + 48, static_cast<int>(metric("inputHeight"))};
}

void Select::draw(NVGcontext* ctx) {
  const float r = metric("inputRadius");
  nvgBeginPath(ctx);
  nvgRoundedRect(ctx, mPos.x() + 0.5f, mPos.y() + 0.5f, mSize.x() - 1.0f, mSize.y() - 1.0f, r);
  nvgFillColor(ctx, color(mEnabled ? "inputBackground" : "disabledButton"));
  nvgFill(ctx);
  nvgStrokeWidth(ctx, 1);
  nvgStrokeColor(ctx, color(mMouseFocus ? "focus" : "inputBorder"));
  nvgStroke(ctx);
  if (showsFocusRing(this)) drawFocusRing(ctx, mPos.x(), mPos.y(), mSize.x(), mSize.y(), r);
  // The placeholder shows while nothing is selected. The placeholder colour is also used for any
  // text while disabled.
  bool none = mSelected < 0;
  std::string shown = none ? mPlaceholder : selected();
  nvgSave(ctx);
  // Clips the text 30 px short of the right edge, so a long option stops before the chevron drawn
  // 16 px from that edge.
  nvgIntersectScissor(ctx, mPos.x(), mPos.y(), mSize.x() - 30.0f, mSize.y());
  nvgFontFace(ctx, font().c_str());
  nvgFontSize(ctx, metric("text"));
  nvgFillColor(ctx, color(none || !mEnabled ? "placeholder" : "foreground"));
  nvgTextAlign(ctx, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
  nvgText(ctx, mPos.x() + 10.0f, mPos.y() + mSize.y() / 2.0f, shown.c_str(), nullptr);
  nvgRestore(ctx);
  std::string chevron = utf8(iconCode("menu-drop-down"));
  nvgFontFace(ctx, "icons");
  nvgFontSize(ctx, 18);
  nvgFillColor(ctx, color("placeholder"));
  nvgTextAlign(ctx, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE);
  nvgText(ctx, mPos.x() + mSize.x() - 16.0f, mPos.y() + mSize.y() / 2.0f + 1, chevron.c_str(),
          nullptr);
}

void ProgressBar::setValue(double percent) {
  // Clamps first, so setValue(150) stores 100 and a following setValue(120) changes nothing.
  const double v = std::clamp(percent, 0.0, 100.0);
  if (v == mValue) return;
  mValue = v;
  damage(this);
}

void ProgressBar::draw(NVGcontext* ctx) {
  // The track is at most 8 px high, centred vertically, with fully round ends of radius h/2.
  const float h = std::min(8.0f, static_cast<float>(mSize.y()));
  const float y = mPos.y() + (mSize.y() - h) / 2;
  roundedBox(ctx, mPos.x(), y, mSize.x(), h, h / 2, color("separator"));
  // The fill scales with the value: 40 on a 160 px bar gives 64 px. A fill narrower than h is
  // widened to h so its round ends still fit.
  float w = static_cast<float>(mSize.x() * mValue / 100.0);
  if (w > 0) roundedBox(ctx, mPos.x(), y, std::max(w, h), h, h / 2, color("primary"));
}

void BusyBar::draw(NVGcontext* ctx) {
  const float h = std::min(8.0f, static_cast<float>(mSize.y()));
  const float y = mPos.y() + (mSize.y() - h) / 2;
  const float W = mSize.x();
  roundedBox(ctx, mPos.x(), y, W, h, h / 2, color("separator"));
  // One sweep every 1.4 s: a segment of a third of the width, eased.
  double t = std::fmod(glfwGetTime(), 1.4) / 1.4;
  // Quadratic ease-in-out: t = 0.25 gives 0.125 and t = 0.75 gives 0.875, so the segment is slow
  // at both ends of the sweep.
  double e = t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2;
  float seg = W / 3;
  // The start runs from -seg, fully left of the bar, to W, fully right, so nothing shows at e = 0
  // or e = 1. x0 and x1 clip the segment to the bar.
  float start = static_cast<float>(-seg + e * (W + seg));
  float x0 = std::max(0.0f, start), x1 = std::min(W, start + seg);
  if (x1 > x0) {
    // The scissor trims the segment's rounded ends where they pass the track's edges.
    nvgSave(ctx);
    nvgIntersectScissor(ctx, mPos.x(), y, W, h);
    roundedBox(ctx, mPos.x() + x0, y, x1 - x0, h, h / 2, color("primary"));
    nvgRestore(ctx);
  }
  // Requesting a frame from each draw keeps the bar moving for as long as it is drawn. Without a
  // kit::Screen, no frame is requested.
  if (auto* s = dynamic_cast<kit::Screen*>(screen())) s->requestAnimation();
}

}  // namespace kvn::kit
