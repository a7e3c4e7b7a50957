/*
 * Both functions time the tooltip from glfwGetTime minus the screen's last interaction, and both
 * pick the target with tipped: the widget under the pointer, if it is not the screen itself and
 * has a tooltip. tooltipFrameIn tells the loop when a frame is next needed. drawTooltip draws the
 * box under or above the widget and fades it in with global alpha.
 */
#include "ui/kit/tooltip.h"

#include <nanogui/opengl.h>

#include <algorithm>
#include <string>

#include "ui/kit/screen.h"
#include "ui/kit/style.h"

namespace kvn::kit {

namespace {
// Shown from 0.5 s after the last input, fully from 1 s, as nanogui does.
constexpr double kDelay = 0.5;
constexpr double kFadeEnd = 1.0;
constexpr float kPad = 6, kGap = 6, kMargin = 4;

const nanogui::Widget* tipped(Screen& s) {
  const nanogui::Widget* w = s.findWidget(s.mousePos());
  // A hit on the screen itself counts as nothing, even if the screen has a tooltip.
  return w && w != &s && !w->tooltip().empty() ? w : nullptr;
}

}  // namespace

std::optional<double> tooltipFrameIn(Screen& s) {
  if (!s.pointerInside()) return std::nullopt;
  const double elapsed = glfwGetTime() - s.lastInteraction();
  // One frame past the end draws it at full strength.
  if (elapsed > kFadeEnd + 0.1 || !tipped(s)) return std::nullopt;
  // With 0.2 s elapsed this returns 0.3; from 0.5 s on it returns 0, so the loop keeps drawing
  // while the tip fades in.
  return std::max(0.0, kDelay - elapsed);
}

void drawTooltip(Screen& s, NVGcontext* ctx) {
  if (!s.pointerInside()) return;
  const double elapsed = glfwGetTime() - s.lastInteraction();
  const nanogui::Widget* w = elapsed > kDelay ? tipped(s) : nullptr;
  if (!w) return;
  const std::string& text = w->tooltip();
  // Two pixels under the body text size: 11 with the standard theme.
  const float size = metric("text") - 2;
  nvgSave(ctx);
  // The scissor is reset so the tip is not clipped by the area of the widget being drawn.
  nvgResetScissor(ctx);
  nvgFontFace(ctx, font().c_str());
  nvgFontSize(ctx, size);
  nvgTextAlign(ctx, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
  const float tw = nvgTextBounds(ctx, 0, 0, text.c_str(), nullptr, nullptr);
  const float bw = tw + 2 * kPad, bh = size + 2 * kPad;
  const nanogui::Vector2i at = w->absolutePosition();
  float x = at.x() + (w->width() - bw) / 2;
  // The box is centred on the widget, then kept inside the window's margins. When the box is wider
  // than the window, max pins it to the left margin.
  x = std::clamp(x, kMargin, std::max(kMargin, s.width() - kMargin - bw));
  float y = at.y() + w->height() + kGap;
  // If there is no room below the widget, the box goes above it.
  if (y + bh > s.height() - kMargin) y = at.y() - kGap - bh;
  // Alpha rises from 0 at 0.5 s to 1 at 1.0 s; at 0.75 s it is 0.5.
  nvgGlobalAlpha(ctx, static_cast<float>(std::min(1.0, 2 * (elapsed - kDelay))));
  nvgBeginPath(ctx);
  nvgRoundedRect(ctx, x, y, bw, bh, 4);
  nvgFillColor(ctx, color("foreground"));
  nvgFill(ctx);
  nvgFillColor(ctx, color("background"));
  nvgText(ctx, x + kPad, y + bh / 2, text.c_str(), nullptr);
  nvgRestore(ctx);
}

}  // namespace kvn::kit
