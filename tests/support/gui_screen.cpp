#include "support/gui_screen.h"

#include <nanogui/opengl.h>

#include <cstdlib>

#include "ui/kit/screen.h"

namespace kvn::test {

kit::Screen* guiScreen() {
  static kit::Screen* s = [] {
#if defined(__SANITIZE_THREAD__)
    // Mesa's software renderer is not built for the race checker, and its
    // own drawing threads would be reported: it draws on the caller's.
    setenv("LP_NUM_THREADS", "0", 0);
#endif
    if (!kit::initToolkit()) return static_cast<kit::Screen*>(nullptr);
    auto* screen = new kit::Screen({400, 720}, "kit test", false);
    screen->setVisible(true);
    return screen;
  }();
  return s;
}

nanogui::Widget* freshContent(kit::Screen& s) {
  auto* w = new nanogui::Widget(nullptr);
  s.setContent(w);
  return w;
}

bool pumpUntil(kit::Screen& s, const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) s.processEvents(0.005);
  return done();
}

void click(kit::Screen& s, int x, int y) {
  s.cursorPosCallbackEvent(x, y);
  s.mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_PRESS, 0);
  s.mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, 0);
}

}  // namespace kvn::test
