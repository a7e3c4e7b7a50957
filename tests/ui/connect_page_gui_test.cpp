// The connect page's control bar on the real window: push-to-talk as the
// session enables, disables and hides it, hold-to-talk and lock mode, the
// microphone-mode question on a tap of the disabled button.
#include <gtest/gtest.h>
#include <nanogui/opengl.h>

#include <algorithm>
#include <thread>

#include "support/app_screen.h"
#include "support/gui_screen.h"
#include "support/screenshot.h"
#include "ui/connect_page.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/screen.h"
#include "ui/ptt_button.h"
#include "veru/connection.h"
#include "veru/settings.h"

namespace kvn {
namespace {

using test::pumpUntil;

// Every test in this fixture drives one shared application screen. The window and pages are built
// only by the first test, which finds mainPage null. Later tests reuse the same widgets, so
// whatever a test leaves behind has to be undone in TearDown.
class ConnectPageGui : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::appScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    if (!gui().mainPage) {
      gui().setUpWindow();
      gui().buildPages();
    }
    // Processing events once after the switch lays the page out, so the push-to-talk button has a
    // position and size before press() aims at its centre.
    gui().switchPage(gui().connectPage);
    s->processEvents(0);
    ptt = connectPage().pttButton;
    ASSERT_NE(ptt, nullptr);
  }
  void TearDown() override {
    // Lock mode is a shared setting, so it is set back to hold-to-talk and the next test starts
    // from that.
    settings().setPTTLockMode(false);
    while (kit::Overlay* o = s ? s->topOverlay() : nullptr) o->hide();
    if (s) s->processEvents(0);
  }
  // From a session task, as the device link does it.
  void fromTask(pttButtonState state) {
    // The setter runs on another thread, joined before returning, so the call comes from off the
    // event loop as a session task's would. Some effects, such as hiding, show only after events
    // are pumped.
    std::thread([state] { connectPage().uiPort().setPttButton(state); }).join();
  }
  void press() {
    // Aims at the button's centre, its absolute position plus half its size. For example, a button
    // at (10,500) of size (200,80) is pressed at (110,540).
    const nanogui::Vector2i p = ptt->absolutePosition() + ptt->size() / 2;
    s->cursorPosCallbackEvent(p.x(), p.y());
    s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_PRESS, 0);
  }
  // No cursor move is made, so the release lands where the last press put the cursor.
  void release() { s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, 0); }

  kit::Screen* s = nullptr;
  PTTButton* ptt = nullptr;
};

// Without lock, both callbacks give true, which is hold-to-talk. With lock, a press from up gives
// true and a release gives false, so the transmission latches. A press while down gives false,
// which ends the latch.
TEST(ConnectPagePTT, CallbacksGiveHoldToTalkOrLatching) {
  struct Case {
    bool lock, down;
    bool downResult, upResult;
  } cases[] = {
      {false, false, true, true},
      {false, true, true, true},
      {true, false, true, false},
      {true, true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pttDownResult(c.lock, c.down), c.downResult) << c.lock << c.down;
    EXPECT_EQ(pttUpResult(c.lock), c.upResult) << c.lock;
  }
  EXPECT_EQ(micModeQuestion("zephnodev"),
            "Do you want to enable microphone mode? This will switch the modem mode to idle.");
  EXPECT_EQ(micModeQuestion("zephnodevplus"), "Do you want to enable microphone mode? ");
}

TEST_F(ConnectPageGui, PushToTalkStartsDisabledAndFollowsTheSession) {
  EXPECT_TRUE(ptt->Disabled());
  EXPECT_TRUE(ptt->visible());
  EXPECT_FALSE(connectPage().micModeActivateButton->visible());
  EXPECT_GE(ptt->height(), 80);

  fromTask(pttButtonState::enabled);
  EXPECT_FALSE(ptt->Disabled());
  std::thread([] { connectPage().uiPort().setMicModeButtonVisible(true); }).join();
  s->processEvents(0);
  test::saveScreenshot(*s, test::screenshotDir() + "/connect_page_ptt.png");
  std::thread([] { connectPage().uiPort().setMicModeButtonVisible(false); }).join();
  fromTask(pttButtonState::hidden);
  // Hiding only takes effect once events are pumped. A hidden button does not report Disabled;
  // only the disabled state sets it.
  ASSERT_TRUE(pumpUntil(*s, [&] { return !ptt->visible(); }));
  EXPECT_FALSE(ptt->Disabled());
  fromTask(pttButtonState::disabled);
  ASSERT_TRUE(pumpUntil(*s, [&] { return ptt->visible(); }));
  EXPECT_TRUE(ptt->Disabled());

  std::thread([] { connectPage().uiPort().setMicModeButtonVisible(true); }).join();
  ASSERT_TRUE(pumpUntil(*s, [] { return connectPage().micModeActivateButton->visible(); }));
  std::thread([] { connectPage().uiPort().setMicModeButtonVisible(false); }).join();
  ASSERT_TRUE(pumpUntil(*s, [] { return !connectPage().micModeActivateButton->visible(); }));
}

TEST_F(ConnectPageGui, HoldToTalkAndLockMode) {
  fromTask(pttButtonState::enabled);
  settings().setPTTLockMode(false);
  press();
  // In hold-to-talk mode, Down follows the mouse button.
  EXPECT_TRUE(ptt->Down);
  release();
  EXPECT_FALSE(ptt->Down);

  settings().setPTTLockMode(true);
  press();
  EXPECT_TRUE(ptt->Down);
  release();
  EXPECT_TRUE(ptt->Down) << "a latched transmission outlives the release";
  press();
  EXPECT_FALSE(ptt->Down);
  release();
  EXPECT_FALSE(ptt->Down);

  // The lock-mode time-out's release, as the audio thread makes it.
  press();
  release();
  ASSERT_TRUE(ptt->Down);
  // A MouseDown from a non-loop thread clears a latched Down, the same as a second press.
  std::thread([&] { ptt->MouseDown(); }).join();
  EXPECT_FALSE(ptt->Down);

  // Disabling ends a latched transmission.
  press();
  // The press at 132 latched Down. A disable from a task clears it, and enabling again does not
  // bring it back.
  fromTask(pttButtonState::disabled);
  EXPECT_FALSE(ptt->Down);
  fromTask(pttButtonState::enabled);
  EXPECT_FALSE(ptt->Down);
  press();
  release();
  EXPECT_TRUE(ptt->Down) << "a new press latches afresh";
  press();
  release();
  EXPECT_FALSE(ptt->Down);
}

TEST_F(ConnectPageGui, DisabledTapAsksForMicrophoneMode) {
  fromTask(pttButtonState::disabled);
  press();
  // With the button disabled, the press neither sets Down nor opens anything. The question appears
  // only on the release, and only after events are pumped.
  EXPECT_FALSE(ptt->Down);
  EXPECT_EQ(s->topOverlay(), nullptr) << "a press of the disabled button does nothing";
  release();
  ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() != nullptr; }));
  const auto texts = test::textsIn(s->topOverlay());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Microphone mode enable"), texts.end())
      << testing::PrintToString(texts);
  {
    // The pending dialog pointer is read under the connection's mutex, both here and in the wait
    // after "No" is clicked.
    std::lock_guard g(connection().mutex);
    EXPECT_NE(connection().enableMicModeDialog, nullptr);
  }
  kit::Button* no = test::buttonIn(s->topOverlay(), "No");
  ASSERT_NE(no, nullptr);
  test::clickOn(*s, no);
  // Answering "No" clears the connection's dialog pointer. Down stays false afterwards.
  ASSERT_TRUE(pumpUntil(*s, [&] {
    std::lock_guard g(connection().mutex);
    return connection().enableMicModeDialog == nullptr;
  }));
  EXPECT_FALSE(ptt->Down);
}

}  // namespace
}  // namespace kvn
