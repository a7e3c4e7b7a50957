#include "ui/ptt_button.h"

#include <nanogui/opengl.h>

#include "ui/kit/screen.h"
#include "ui/kit/style.h"
#include "ui/theme.h"

namespace kvn {

namespace {

constexpr int kMinHeight = 80;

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

// The bar fills the widget; the label is centred on it in white.
void PTTButton::draw(NVGcontext* ctx) {
  if (!screen_.load()) screen_.store(dynamic_cast<kit::Screen*>(screen()));
  nvgBeginPath(ctx);
  nvgRect(ctx, mPos.x(), mPos.y(), mSize.x(), mSize.y());
  nvgFillColor(ctx, pttColor(disabled.load(), Down.load()));
  nvgFill(ctx);
  nvgFontFace(ctx, kit::font().c_str());
  nvgFontSize(ctx, kit::metric("text"));
  nvgFillColor(ctx, nanogui::Color(255, 255, 255, 255));
  nvgTextAlign(ctx, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE);
  nvgText(ctx, mPos.x() + mSize.x() / 2.0f, mPos.y() + mSize.y() / 2.0f, Label.c_str(), nullptr);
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
  // The colour is read from the flags at each draw: the loop is woken for a
  // frame that draws it.
  if (kit::Screen* s = screen_.load()) s->post([s] { s->damageAll(); });
}

PTTButton* NewPTTButton(nanogui::Widget* parent, std::string label, std::function<bool()> onDown,
                        std::function<bool()> onUp, std::function<void()> onDisabledTap) {
  return new PTTButton(parent, std::move(label), std::move(onDown), std::move(onUp),
                       std::move(onDisabledTap));
}

}  // namespace kvn
