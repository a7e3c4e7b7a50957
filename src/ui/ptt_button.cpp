#include "ui/ptt_button.h"

#include <nanogui/opengl.h>

#include <algorithm>

#include "ui/kit/screen.h"
#include "ui/kit/style.h"
#include "ui/theme.h"

namespace kvn {

namespace {

constexpr int kMinHeight = 80;

// A studio microphone centred on (cx, cy), h high.
void drawMicrophone(NVGcontext* ctx, float cx, float cy, float h, const nanogui::Color& c) {
  const float capW = h * 0.36f, capH = h * 0.56f;
  const float top = cy - h / 2;
  nvgBeginPath(ctx);
  nvgRoundedRect(ctx, cx - capW / 2, top, capW, capH, capW / 2);
  nvgFillColor(ctx, c);
  nvgFill(ctx);

  const float stroke = std::max(2.0f, h * 0.07f);
  const float r = capW * 0.95f;
  const float arcY = top + capH - capW / 2;
  nvgBeginPath(ctx);
  nvgArc(ctx, cx, arcY, r, 0, NVG_PI, NVG_CW);
  nvgMoveTo(ctx, cx, arcY + r);
  nvgLineTo(ctx, cx, cy + h / 2 - stroke / 2);
  nvgMoveTo(ctx, cx - capW * 0.6f, cy + h / 2 - stroke / 2);
  nvgLineTo(ctx, cx + capW * 0.6f, cy + h / 2 - stroke / 2);
  nvgStrokeColor(ctx, c);
  nvgStrokeWidth(ctx, stroke);
  nvgLineCap(ctx, NVG_ROUND);
  nvgStroke(ctx);
}

}  // namespace

nanogui::Color pttColor(bool disabled, bool down) {
  if (disabled) return nanogui::Color(100, 100, 100, 255);
  if (down) return nanogui::Color(255, 0, 0, 255);
  return colorKorvane;
}

PTTButton::PTTButton(nanogui::Widget* parent, std::string label, std::function<bool()> onDown,
                     std::function<bool()> onUp, std::function<void()> onDisabledTap)
    : nanogui::Widget(parent),
      pttState(std::move(onDown), std::move(onUp), std::move(onDisabledTap)),
      Label(std::move(label)) {}

nanogui::Vector2i PTTButton::preferredSize(NVGcontext*) const {
  return {0, kMinHeight};
}

void PTTButton::draw(NVGcontext* ctx) {
  if (!screen_.load()) screen_.store(dynamic_cast<kit::Screen*>(screen()));
  const bool down = Down.load(), off = disabled.load();
  const float inset = 6;
  const float x = mPos.x() + inset, y = mPos.y() + inset;
  const float w = std::max(0.0f, mSize.x() - 2 * inset), h = std::max(0.0f, mSize.y() - 2 * inset);
  const float r = h / 2;
  const nanogui::Color fill = pttColor(off, down);

  // A soft halo while transmitting, a plain shadow otherwise.
  const nanogui::Color glow = down ? nanogui::Color(255, 0, 0, 110) : nanogui::Color(0, 0, 0, 50);
  const float spread = down ? 10.0f : 6.0f;
  NVGpaint halo =
      nvgBoxGradient(ctx, x, y + (down ? 0 : 2), w, h, r, spread, glow, nanogui::Color(0, 0, 0, 0));
  nvgBeginPath(ctx);
  nvgRect(ctx, x - spread - 4, y - spread - 4, w + 2 * spread + 8, h + 2 * spread + 8);
  nvgRoundedRect(ctx, x, y, w, h, r);
  nvgPathWinding(ctx, NVG_HOLE);
  nvgFillPaint(ctx, halo);
  nvgFill(ctx);

  nvgBeginPath(ctx);
  nvgRoundedRect(ctx, x, y, w, h, r);
  nvgFillColor(ctx, fill);
  nvgFill(ctx);
  // A light top edge gives the pill some depth.
  NVGpaint sheen = nvgLinearGradient(ctx, x, y, x, y + h, nanogui::Color(255, 255, 255, 45),
                                     nanogui::Color(0, 0, 0, 25));
  nvgFillPaint(ctx, sheen);
  nvgFill(ctx);

  const nanogui::Color white(255, 255, 255, 255);
  const float textPx = kit::metric("text") > 0 ? kit::metric("text") + 7 : 22;
  nvgFontFace(ctx, kit::font({.bold = true}).c_str());
  nvgFontSize(ctx, textPx);
  const float textW = nvgTextBounds(ctx, 0, 0, Label.c_str(), nullptr, nullptr);
  const float iconH = std::min(h * 0.5f, 30.0f), gap = 10;
  const float iconW = iconH * 0.7f;
  const float left = x + (w - (iconW + gap + textW)) / 2;
  const float cy = y + h / 2;
  drawMicrophone(ctx, left + iconW / 2, cy, iconH, white);
  nvgFillColor(ctx, white);
  nvgTextAlign(ctx, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
  nvgText(ctx, left + iconW + gap, cy, Label.c_str(), nullptr);
}

bool PTTButton::mouseButtonEvent(const nanogui::Vector2i&, int button, bool down, int) {
  if (button != GLFW_MOUSE_BUTTON_1) return false;
  if (down) {
    pressed_ = true;
    MouseDown();
  } else if (pressed_) {
    // A release whose press began elsewhere is not a tap of this button.
    pressed_ = false;
    MouseUp();
  }
  return true;
}

void PTTButton::Refresh() {
  // The colour is read from the flags at each draw; a posted no-op wakes the
  // loop for that draw.
  if (kit::Screen* s = screen_.load()) s->post([] {});
}

PTTButton* NewPTTButton(nanogui::Widget* parent, std::string label, std::function<bool()> onDown,
                        std::function<bool()> onUp, std::function<void()> onDisabledTap) {
  return new PTTButton(parent, std::move(label), std::move(onDown), std::move(onUp),
                       std::move(onDisabledTap));
}

}  // namespace kvn
