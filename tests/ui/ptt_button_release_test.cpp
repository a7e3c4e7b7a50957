// The push-to-talk button in a real window: a release is never lost, also
// when the pointer leaves the button or the window loses focus.
#include <gtest/gtest.h>
#include <nanogui/opengl.h>

#include <atomic>
#include <thread>

#include "support/gui_screen.h"
#include "support/screenshot.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/shapes.h"
#include "ui/ptt_button.h"

namespace kvn {
namespace {

class PTTButtonGui : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::guiScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    auto* content = test::freshContent(*s);
    content->setLayout(kit::vbox(20));
    filler = new kit::Rect(content, nanogui::Color(240, 240, 240, 255), {0, 300});
    button = NewPTTButton(
        content, "PTT", [this] { return lockMode ? !button->Down.load() : true; },
        [this] { return !lockMode; }, [this] { ++disabledTaps; });
    s->relayout();
    s->processEvents(0);
  }

  nanogui::Vector2i centre(nanogui::Widget* w) { return w->absolutePosition() + w->size() / 2; }
  void moveTo(const nanogui::Vector2i& p) { s->cursorPosCallbackEvent(p.x(), p.y()); }
  void press() { s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_PRESS, 0); }
  void release() { s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, 0); }

  kit::Screen* s = nullptr;
  nanogui::Widget* filler = nullptr;
  PTTButton* button = nullptr;
  bool lockMode = false;
  int disabledTaps = 0;
};

TEST_F(PTTButtonGui, ReleaseOffTheButtonEndsDown) {
  ASSERT_GE(button->height(), 80);
  moveTo(centre(button));
  press();
  EXPECT_TRUE(button->Down);
  test::saveScreenshot(*s, test::screenshotDir() + "/ptt_button_down.png");
  moveTo(centre(filler));
  release();
  EXPECT_FALSE(button->Down);
  test::saveScreenshot(*s, test::screenshotDir() + "/ptt_button.png");
}

TEST_F(PTTButtonGui, FocusLossEndsDown) {
  moveTo(centre(button));
  press();
  ASSERT_TRUE(button->Down);
  s->windowFocusCallbackEvent(false);
  EXPECT_FALSE(button->Down);
  s->windowFocusCallbackEvent(true);
}

TEST_F(PTTButtonGui, LockModeLatchesAcrossTheRelease) {
  lockMode = true;
  moveTo(centre(button));
  press();
  moveTo(centre(filler));
  release();
  EXPECT_TRUE(button->Down);
  moveTo(centre(button));
  press();
  release();
  EXPECT_FALSE(button->Down);
}

TEST_F(PTTButtonGui, DisabledButtonOnlyReportsItsOwnTaps) {
  button->Disable();
  moveTo(centre(button));
  press();
  EXPECT_FALSE(button->Down);
  release();
  EXPECT_EQ(disabledTaps, 1);
  test::saveScreenshot(*s, test::screenshotDir() + "/ptt_button_disabled.png");
  // Pressed elsewhere, released over the button: not a tap of it.
  moveTo(centre(filler));
  press();
  moveTo(centre(button));
  release();
  EXPECT_EQ(disabledTaps, 1);
}

// The capture path releases a latch from the audio thread; the loop wakes
// for the redraw.
TEST_F(PTTButtonGui, ReleaseFromAnotherThread) {
  lockMode = true;
  moveTo(centre(button));
  press();
  release();
  ASSERT_TRUE(button->Down);
  std::thread([this] { button->MouseDown(); }).join();
  EXPECT_FALSE(button->Down);
  std::atomic<bool> ran{false};
  s->post([&] { ran = true; });
  EXPECT_TRUE(test::pumpUntil(*s, [&] { return ran.load(); }));
}

}  // namespace
}  // namespace kvn
