// The push-to-talk button in a real window: a release is never lost, also
// when the pointer leaves the button or the window loses focus; its colours
// as drawn, and changes from other threads reach the screen.
#include <gtest/gtest.h>
#include <nanogui/opengl.h>

#include <algorithm>
#include <atomic>
#include <functional>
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

// The bar's colour in the drawn frame, first match wins: grey while
// disabled (also when Down), red while Down, else the brand blue; the
// label in white over it.
TEST_F(PTTButtonGui, BarColourAsDrawn) {
  struct Case {
    const char* name;
    bool disabled, down;
    test::Rgb bar;
  } cases[] = {
      {"idle", false, false, {0, 94, 184}},
      {"down", false, true, {255, 0, 0}},
      {"disabled", true, false, {100, 100, 100}},
      {"disabled and down", true, true, {100, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.disabled)
      button->Disable();
    else
      button->Enable();
    button->Down = c.down;  // Disable clears it; set it back to see the rule
    const test::Frame f = test::drawnFrame(*s);
    const nanogui::Vector2i p = button->absolutePosition();
    const int midY = p.y() + button->height() / 2;
    for (const int x : {p.x() + 3, p.x() + button->width() - 4})
      EXPECT_TRUE(test::near(f.at(x, midY), c.bar)) << f.at(x, midY) << " for " << c.bar;
    EXPECT_TRUE(test::near(f.at(centre(button).x(), p.y() + 3), c.bar));
    // The label: light strokes in the middle of the bar, which has no light
    // pixel of its own in any state.
    int light = 0;
    for (int y = midY - 10; y <= midY + 10; ++y)
      for (int x = centre(button).x() - 25; x <= centre(button).x() + 25; ++x) {
        const test::Rgb px = f.at(x, y);
        light += std::min({px.r, px.g, px.b}) > 200;
      }
    EXPECT_GT(light, 5);
  }
  button->Enable();
  button->Down = false;
}

// The capture path releases a latch from the audio thread, and the device
// link enables and disables from its tasks: the loop wakes by itself and
// draws the new colour.
TEST_F(PTTButtonGui, ChangesFromAnotherThreadAreDrawn) {
  lockMode = true;
  moveTo(centre(button));
  press();
  release();
  ASSERT_TRUE(button->Down);
  struct Case {
    const char* name;
    std::function<void(PTTButton&)> change;
    test::Rgb bar;
  } cases[] = {
      {"latch released", [](PTTButton& b) { b.MouseDown(); }, {0, 94, 184}},
      {"disabled", [](PTTButton& b) { b.Disable(); }, {100, 100, 100}},
      {"enabled", [](PTTButton& b) { b.Enable(); }, {0, 94, 184}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing left to draw, so only the change can wake the loop.
    for (int i = 0; i < 3; ++i) s->processEvents(0);
    const int frames = s->framesDrawn();
    std::thread([&] { c.change(*button); }).join();
    EXPECT_TRUE(test::pumpUntil(*s, [&] { return s->framesDrawn() > frames; }));
    const test::Frame f = test::drawnFrame(*s);
    EXPECT_TRUE(test::near(f.at(button->absolutePosition().x() + 3, centre(button).y()), c.bar));
  }
  EXPECT_FALSE(button->Down);
}

}  // namespace
}  // namespace kvn
