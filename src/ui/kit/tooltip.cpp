#include "ui/kit/tooltip.h"

#include <nanogui/opengl.h>

#include "ui/kit/screen.h"

namespace kvn::kit {

namespace {
// nanogui shows a tooltip from 0.5 s after the last input, fully from 1 s.
constexpr double kFadeEnd = 1.0;
}  // namespace

bool tooltipFadingIn(Screen& s) {
  if (!s.pointerInside()) return false;
  const double elapsed = glfwGetTime() - s.lastInteraction();
  // One frame past the end draws it at full strength.
  if (elapsed > kFadeEnd + 0.1) return false;
  const nanogui::Widget* w = s.findWidget(s.mousePos());
  return w && w != &s && !w->tooltip().empty();
}

}  // namespace kvn::kit
