// The connect page's control bar on the real window: push-to-talk as the
// session enables, disables and hides it, hold-to-talk and lock mode, the
// microphone-mode question on a tap of the disabled button.
#include "ui/connect_page.h"

#include <gtest/gtest.h>
#include <nanogui/opengl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/open_url.h"
#include "support/app_screen.h"
#include "support/connection_access.h"
#include "support/gui_screen.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/image.h"
#include "ui/kit/screen.h"
#include "ui/kit/shapes.h"
#include "ui/kit/style.h"
#include "ui/kit/tabs.h"
#include "ui/kit/text.h"
#include "ui/ongoing_call_panel.h"
#include "ui/ptt_button.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/settings.h"

namespace kvn {
namespace {

using test::pumpUntil;

// Each test starts on the connect page with its push-to-talk button in hand. The screen and page
// are shared by every test, so teardown turns lock mode off and hides every overlay left open.
// Without that, a latched button or an open dialog would carry into the next test.
class ConnectPageGui : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::appScreenWithPages();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    // One pass of the loop after the switch, so the page is in place before its button is read.
    gui().switchPage(gui().connectPage);
    s->processEvents(0);
    ptt = connectPage().pttButton;
    ASSERT_NE(ptt, nullptr);
  }
  void TearDown() override {
    // Lock mode is a stored setting that outlives the test, so HoldToTalkAndLockMode would
    // otherwise leave later tests latching on every press.
    settings().setPTTLockMode(false);
    while (kit::Overlay* o = s ? s->topOverlay() : nullptr) o->hide();
    if (s) s->processEvents(0);
  }
  // From a session task, as the device link does it.
  void fromTask(pttButtonState state) {
    // The thread is joined before returning. The tests then read Disabled() straight away, but
    // they pump the loop before they trust the button's visibility.
    std::thread([state] { connectPage().uiPort().setPttButton(state); }).join();
  }
  void press() {
    // The press lands at the button's centre, its absolute position plus half its size: a 300×80
    // button at (10, 400) is pressed at (160, 440). The cursor is moved first because the screen
    // sends the button event to the widget under the last cursor position.
    const nanogui::Vector2i p = ptt->absolutePosition() + ptt->size() / 2;
    s->cursorPosCallbackEvent(p.x(), p.y());
    s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_PRESS, 0);
  }
  // Released wherever the cursor last went, which press() left at the button's centre.
  void release() { s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, 0); }
  // The settings in home, e in the registry, and e the session's device.
  void sessionDevice(const test::TempDir& home, const deviceEntry& e) {
    // Pointing the config home at the temporary directory before load() keeps the test's settings
    // out of the user's own. Setting the session's uid makes the page's mute button act on this
    // entry.
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    settings().load();
    devices().addOrUpdate(e);
    connection().withState([&](connectionStateType& st) { st.uid = e.UID; });
  }

  // Neither pointer is owned here; both belong to the shared app screen and its connect page.
  kit::Screen* s = nullptr;
  PTTButton* ptt = nullptr;
};

// The pure text functions, with no window. Index 1 of two names gives the second name. Index 2
// equals the list's length and gives "N/A", as do -1 and any index into an empty list.
TEST(ConnectPageTexts, StatusLinesFromTheState) {
  struct Case {
    std::vector<std::string> profiles;
    std::int64_t active;
    std::string profileLine;
  } profiles[] = {
      {{"Home", "Portable"}, 1, "Profile: Portable"},
      {{"Home", "Portable"}, 2, "Profile: N/A"},  // the list's length
      {{"Home", "Portable"}, -1, "Profile: N/A"},
      {{}, 0, "Profile: N/A"},
  };
  for (const Case& c : profiles) {
    connectionStateType st;
    st.profileNames = c.profiles;
    st.profileActiveIdx = c.active;
    EXPECT_EQ(profileLine(connectPageStatusOf(st)), c.profileLine) << c.active;
  }
  struct Line {
    std::int64_t connector;
    std::string connectedTo;
    std::string connectorLine, connectedToLine;
  } lines[] = {
      {0, "", "Connector: Null", "Connected to: N/A"},
      {2, "master.example.test", "Connector: Homebrew/MMDVM", "Connected to: master.example.test"},
      {99, "x", "Connector: N/A", "Connected to: x"},
  };
  // A known connector code gives its name (0 is "Null", 2 "Homebrew/MMDVM"), while 99 gives "N/A".
  // An empty connectedTo shows as "N/A". A state built without readOnly is not read-only.
  for (const Line& l : lines) {
    connectionStateType st;
    st.connectorCode = l.connector;
    st.connectedTo = l.connectedTo;
    connectPageStatus s = connectPageStatusOf(st);
    EXPECT_EQ(connectorLine(s), l.connectorLine);
    EXPECT_EQ(connectedToLine(s), l.connectedToLine);
    EXPECT_FALSE(s.readOnly);
  }
  connectionStateType st;
  st.readOnly = true;
  EXPECT_TRUE(connectPageStatusOf(st).readOnly);
  // A default state shows "N/A" in the grey 100, 100, 100.
  EXPECT_EQ(connectPageStatusOf(st).state, (stateCodeText{"N/A", {100, 100, 100, 255}}));
  // Only the two closing states have a message; any other state text gives no message.
  EXPECT_EQ(closedByDeviceText("Rebooting"), "The device is rebooting.");
  EXPECT_EQ(closedByDeviceText("Powering down"), "The device has been powered down.");
  EXPECT_EQ(closedByDeviceText("Connected"), std::nullopt);
}

TEST_F(ConnectPageGui, PushToTalkStartsDisabledAndFollowsTheSession) {
  EXPECT_TRUE(ptt->Disabled());
  EXPECT_TRUE(ptt->visible());
  EXPECT_FALSE(connectPage().micModeActivateButton->visible());
  // The bar is at least 80 high from the start.
  EXPECT_GE(ptt->height(), 80);

  fromTask(pttButtonState::enabled);
  EXPECT_FALSE(ptt->Disabled());
  // The mic-mode button is made visible only for the picture, then hidden again.
  std::thread([] { connectPage().uiPort().setMicModeButtonVisible(true); }).join();
  s->processEvents(0);
  test::saveScreenshot(*s, test::screenshotDir() + "/connect_page_ptt.png");
  std::thread([] { connectPage().uiPort().setMicModeButtonVisible(false); }).join();
  // Hidden does not count as disabled: after it, Disabled() is false while the button goes out of
  // sight. A later disabled state brings it back, disabled.
  fromTask(pttButtonState::hidden);
  ASSERT_TRUE(pumpUntil(*s, [&] { return !ptt->visible(); }));
  EXPECT_FALSE(ptt->Disabled());
  fromTask(pttButtonState::disabled);
  ASSERT_TRUE(pumpUntil(*s, [&] { return ptt->visible(); }));
  EXPECT_TRUE(ptt->Disabled());

  std::thread([] { connectPage().uiPort().setMicModeButtonVisible(true); }).join();
  // Its visibility is posted to the loop, so both changes are waited for.
  ASSERT_TRUE(pumpUntil(*s, [] { return connectPage().micModeActivateButton->visible(); }));
  std::thread([] { connectPage().uiPort().setMicModeButtonVisible(false); }).join();
  ASSERT_TRUE(pumpUntil(*s, [] { return !connectPage().micModeActivateButton->visible(); }));
}

TEST_F(ConnectPageGui, HoldToTalkAndLockMode) {
  fromTask(pttButtonState::enabled);
  settings().setPTTLockMode(false);
  // Without lock mode, Down follows the mouse: true while held, false on release.
  press();
  EXPECT_TRUE(ptt->Down);
  release();
  EXPECT_FALSE(ptt->Down);

  // With lock mode, the first press latches through its release and the second press unlatches.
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
  std::thread([&] { ptt->MouseDown(); }).join();
  EXPECT_FALSE(ptt->Down);

  // Disabling ends a latched transmission.
  press();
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
  // Only the first subprotocol adds the warning about the modem going idle. The other one and an
  // empty subprotocol get the short question, which ends in a space.
  struct Case {
    const char* subprotocol;
    std::string question;
  } cases[] = {
      {"zephnodev",
       "Do you want to enable microphone mode? This will switch the modem mode to idle."},
      {"zephnodevplus", "Do you want to enable microphone mode? "},
      {"", "Do you want to enable microphone mode? "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subprotocol);
    connection().withState([&](connectionStateType& st) { st.wsSubprotocol = c.subprotocol; });
    // The question comes on the release, not the press, and the disabled button never goes down.
    press();
    EXPECT_FALSE(ptt->Down);
    EXPECT_EQ(s->topOverlay(), nullptr) << "a press of the disabled button does nothing";
    release();
    ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() != nullptr; }));
    const auto texts = test::textsIn(s->topOverlay());
    for (const std::string& t : {std::string("Microphone mode enable"), c.question})
      EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end())
          << t << " in " << testing::PrintToString(texts);
    // While the question is open, the session holds the dialog's pointer.
    connection().withSession(
        [](connectionType::sessionFields& f) { EXPECT_NE(f.enableMicModeDialog, nullptr); });
    kit::Button* no = test::buttonIn(s->topOverlay(), "No");
    ASSERT_NE(no, nullptr);
    test::clickOn(*s, no);
    // Answering "No" must both clear the session's pointer and close the overlay before the next
    // case, or the next case would find a dialog already open.
    ASSERT_TRUE(pumpUntil(*s, [&] {
      return connection().withSession([](connectionType::sessionFields& f) {
        return f.enableMicModeDialog == nullptr;
      }) && s->topOverlay() == nullptr;
    }));
    EXPECT_FALSE(ptt->Down);
  }
}

// The status lines as the session's state fills them, through the real
// path (the connection's snapshot, posted from a task), read off the page:
// the texts, the read-only note, the circle's colour in the drawn frame and
// the state text dimmed whatever the state.
TEST_F(ConnectPageGui, StatusAsTheStateHasIt) {
  // One row per status. The second row, for example: index 2 of two names gives "Profile: N/A",
  // state 12 shows "Internet connection error" with a red circle, and connector 99 shows
  // "Connector: N/A".
  struct Case {
    std::string host;
    std::vector<std::string> profiles;
    std::int64_t active, stateCode, connector;
    std::string connectedTo;
    bool readOnly;
    // What the page shows.
    std::string profileLine, stateText;
    test::Rgb circle;
    std::string connectorLine, connectedToLine;
  } cases[] = {
      {"zephnode-1",
       {"Home", "Portable"},
       1,
       15,
       2,
       "master.example.test",
       false,
       "Profile: Portable",
       "Connected",
       {0, 128, 0},
       "Connector: Homebrew/MMDVM",
       "Connected to: master.example.test"},
      {"zephnode-2",
       {"Home", "Portable"},
       2,
       12,
       99,
       "",
       true,
       "Profile: N/A",
       "Internet connection error",
       {214, 48, 49},
       "Connector: N/A",
       "Connected to: N/A"},
      {"",
       {},
       0,
       2,
       3,
       "xlx.example.test",
       false,
       "Profile: N/A",
       "Modem transmitting",
       {0, 94, 184},
       "Connector: DCS/XLX",
       "Connected to: xlx.example.test"},
      {"zephnode-3",
       {"Home"},
       -1,
       4,
       0,
       "x",
       true,
       "Profile: N/A",
       "Modem BCLO active",
       {223, 215, 0},
       "Connector: Null",
       "Connected to: x"},
      {"zephnode-4",
       {"Home"},
       0,
       0,
       13,
       "",
       false,
       "Profile: Home",
       "N/A",
       {100, 100, 100},
       "Connector: P25Reflector",
       "Connected to: N/A"},
  };
  connectPageType& p = connectPage();
  kit::Text* statusLabel = nullptr;
  // The "Status:" label is found among the state text's siblings by its text, so its ink can be
  // checked below.
  for (nanogui::Widget* w : p.deviceInfo.statusText->parent()->children())
    if (auto* t = dynamic_cast<kit::Text*>(w); t && t->text() == "Status:") statusLabel = t;
  ASSERT_NE(statusLabel, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stateText);
    // The state is written through withState, then updateStatus runs on a thread as the session's
    // task would run it. The pump waits for the posted status to reach the page.
    connection().withState([&](connectionStateType& st) {
      st.hostname = c.host;
      st.profileNames = c.profiles;
      st.profileActiveIdx = c.active;
      st.stateCode = c.stateCode;
      st.connectorCode = c.connector;
      st.connectedTo = c.connectedTo;
      st.readOnly = c.readOnly;
    });
    std::thread([] { connection().updateStatus(); }).join();
    ASSERT_TRUE(pumpUntil(*s, [&] { return p.deviceInfo.statusText->text() == c.stateText; }));
    s->processEvents(0);
    EXPECT_EQ(p.deviceName->caption(), c.host);
    EXPECT_EQ(p.deviceInfo.profileName->text(), c.profileLine);
    EXPECT_EQ(p.deviceInfo.connector->text(), c.connectorLine);
    EXPECT_EQ(p.deviceInfo.connectedTo->text(), c.connectedToLine);
    EXPECT_EQ(p.deviceInfo.readOnly->visible(), c.readOnly);
    // The read-only note must be shown exactly once when the state is read-only, and not at all
    // otherwise.
    const auto shown = test::shownTextsIn(gui().connectPage);
    for (const std::string& t : {c.profileLine, c.stateText, c.connectorLine, c.connectedToLine})
      EXPECT_NE(std::find(shown.begin(), shown.end(), t), shown.end()) << t;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "Read only connection"), c.readOnly ? 1 : 0);

    const test::Frame f = test::drawnFrame(*s);
    const nanogui::Vector2i centre =
        p.deviceInfo.statusCircle->absolutePosition() + p.deviceInfo.statusCircle->size() / 2;
    // The circle's colour is read from the pixel at its centre in the drawn frame.
    EXPECT_TRUE(test::near(f.at(centre.x(), centre.y()), c.circle))
        << f.at(centre.x(), centre.y()) << " for " << c.circle;
    // The state text in the dimmed grey: some ink, none of it coloured,
    // none darker than the grey.
    kit::Text* t = p.deviceInfo.statusText;
    const test::Ink ink = test::inkIn(f, t->absolutePosition().x(), t->absolutePosition().y(),
                                      t->width(), t->height());
    EXPECT_GT(ink.pixels, 0);
    EXPECT_EQ(ink.coloured, 0);
    // The darkest pixel of the state text keeps a red channel of at least 85, with no coloured
    // pixel, whatever the state's own colour.
    EXPECT_GE(ink.darkest.r, 85) << ink.darkest;
    // The other lines dimmed too; the read-only note in the error colour.
    struct Look {
      kit::Text* text;
      test::Rgb colour;
    } looks[] = {{statusLabel, {100, 100, 100}},
                 {p.deviceInfo.connector, {100, 100, 100}},
                 {p.deviceInfo.readOnly, {214, 48, 49}}};
    for (const Look& l : looks) {
      // The note is checked only in the read-only rows, where it is visible. Each line's darkest
      // pixel must be within 30 of its colour.
      if (!l.text->visible()) continue;
      const nanogui::Vector2i at = l.text->absolutePosition();
      const test::Ink i = test::inkIn(f, at.x(), at.y(), l.text->width(), l.text->height());
      EXPECT_TRUE(test::near(i.darkest, l.colour, 30)) << l.text->text() << " " << i.darkest;
    }
  }
  // Back to a default state, waited on until the page shows "N/A", so later tests start from an
  // empty status.
  connection().withState([](connectionStateType& st) { st = connectionStateType{}; });
  std::thread([] { connection().updateStatus(); }).join();
  ASSERT_TRUE(pumpUntil(*s, [&] { return p.deviceInfo.statusText->text() == "N/A"; }));
}

// Leaving the page hides the call and stops its duration; "No call
// ongoing." shows when the page is entered again.
TEST_F(ConnectPageGui, LeavingThePageHidesTheCall) {
  ongoingCallPanel* panel = connectPage().callInfo;
  CallLogEntry e;
  e.ID = "leaving";
  e.Dst = "91";
  e.Src = "3100";
  // A DMR call started now; the pump waits until the panel shows it.
  e.Type.ModemMode = ModemModeDMR;
  e.StartedTS = std::chrono::system_clock::now();
  panel->updateOngoingCall(e);
  ASSERT_TRUE(pumpUntil(*s, [&] { return panel->container->visible(); }));
  ASSERT_FALSE(panel->noCallOngoing->visible());
  // Switching away counts one deactivation at once, before any pump.
  const int deactivations = connectPage().deactivations;
  gui().switchPage(gui().mainPage);
  EXPECT_EQ(connectPage().deactivations, deactivations + 1);
  // Then the panel hides, the placeholder shows, the duration is back at "00:00.0s" and no call ID
  // is kept.
  EXPECT_TRUE(pumpUntil(*s, [&] {
    return !panel->container->visible() && panel->noCallOngoing->visible() &&
           panel->duration->text() == "00:00.0s";
  }));
  EXPECT_EQ(panel->shownId(), "");
  // Entering the page again shows the placeholder among its visible texts.
  gui().switchPage(gui().connectPage);
  s->processEvents(0);
  const auto shown = test::shownTextsIn(gui().connectPage);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "No call ongoing."), shown.end());
}

// Closing the page (the session ends) takes the microphone-mode question
// away with it.
TEST_F(ConnectPageGui, ClosingThePageHidesTheMicrophoneModeQuestion) {
  fromTask(pttButtonState::disabled);
  press();
  release();
  ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() != nullptr; }));
  ASSERT_NE(test::buttonIn(s->topOverlay(), "No"), nullptr);
  // closePage() from a thread closes the open question and clears the session's dialog pointer.
  std::thread([] { connection().closePage(); }).join();
  EXPECT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == nullptr; }));
  connection().withSession(
      [](connectionType::sessionFields& f) { EXPECT_EQ(f.enableMicModeDialog, nullptr); });
  gui().switchPage(gui().connectPage);
}

// The header on one line, the buttons at their own size beside the
// 80-high push-to-talk bar, the status lines small and dimmed.
TEST_F(ConnectPageGui, Looks) {
  connectPageType& p = connectPage();
  const auto centreY = [](nanogui::Widget* w) {
    return w->absolutePosition().y() + w->height() / 2;
  };
  kit::Button* back = nullptr;
  // The back button is the last kit::Button in the header, the page's first child.
  for (auto* w : gui().connectPage->children().front()->children())
    if (auto* b = dynamic_cast<kit::Button*>(w)) back = b;
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->icon(), kit::iconCode("arrowBack"));
  // The name, the back button and the logo, at most 40 high, share one centre line.
  EXPECT_EQ(centreY(p.deviceName), centreY(back));
  auto* logo = test::findIn<kit::Image>(gui().connectPage->children().front());
  ASSERT_NE(logo, nullptr);
  EXPECT_LE(logo->height(), 40);
  EXPECT_EQ(centreY(logo), centreY(back));

  // The mute button is input height and under 60 wide. Its bottom edge is the 80-high bar's bottom
  // edge.
  EXPECT_EQ(p.muteButton->height(), kit::metric("inputHeight"));
  EXPECT_LT(p.muteButton->width(), 60);
  EXPECT_EQ(p.pttButton->height(), 80);
  EXPECT_EQ(p.muteButton->absolutePosition().y() + p.muteButton->height(),
            p.pttButton->absolutePosition().y() + p.pttButton->height())
      << "the buttons sit at the bottom, beside the bar";
  EXPECT_GT(p.pttButton->width(), 250) << "push-to-talk takes the rest of the width";

  EXPECT_EQ(p.deviceInfo.statusText->textSize(), 12);
  EXPECT_EQ(p.deviceInfo.statusCircle->size(), nanogui::Vector2i(12, 12));
  EXPECT_FALSE(p.deviceInfo.readOnly->visible());
  EXPECT_EQ(p.deviceInfo.readOnly->text(), "Read only connection");
  // Four tabs, the first selected, and its content shows the call panel's placeholder.
  EXPECT_EQ(p.tabs->tabCount(), 4);
  EXPECT_EQ(p.tabs->selected(), 0);
  const auto texts = test::textsIn(p.tabContainer);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "No call ongoing."), texts.end());
}

// The back button ends the session, closing its link, and shows the main
// page.
TEST_F(ConnectPageGui, BackEndsTheSessionAndShowsTheMainPage) {
  // A link whose reads fail at once with "closed" and whose writes succeed. close() is counted
  // atomically because it may be called off the loop's thread.
  struct Link : WebSocket {
    WsReadResult read() override {
      WsReadResult r;
      r.error = Error("closed");
      return r;
    }
    Error writeText(std::string_view) override { return {}; }
    Error writeBinary(std::span<const uint8_t>) override { return {}; }
    Error ping(std::string_view) override { return {}; }
    void setPongHandler(std::function<void(std::string_view)>) override {}
    void close() override { ++closes; }
    std::atomic<int> closes{0};
  };
  auto link = std::make_shared<Link>();
  // Installed as the connection's link, marked activated.
  connectionTestAccess::useLink(connection(), link, true);
  kit::Button* back = nullptr;
  for (auto* w : gui().connectPage->children().front()->children())
    if (auto* b = dynamic_cast<kit::Button*>(w)) back = b;
  ASSERT_NE(back, nullptr);
  test::clickOn(*s, back);
  // After the tap, the main page shows, the link was closed at least once and it is no longer
  // activated.
  EXPECT_TRUE(pumpUntil(*s, [] { return gui().activePage.load() == gui().mainPage; }));
  EXPECT_GE(link->closes.load(), 1);
  EXPECT_FALSE(connectionTestAccess::link(connection()).activated);
  // Detached, so the local link is not used after this test.
  connectionTestAccess::useLink(connection(), nullptr, false);
}

// A tap on the device's name opens its web interface at the session's
// address; an address that breaks the rule opens nothing.
TEST_F(ConnectPageGui, DeviceNameOpensTheWebInterface) {
  // Records each URL it is asked to open, under a mutex, since the opening runs on a task of its
  // own.
  struct Opener : UrlOpener {
    Error open(const std::string& url) override {
      std::lock_guard g(mutex);
      urls.push_back(url);
      return {};
    }
    std::vector<std::string> opened() {
      std::lock_guard g(mutex);
      return urls;
    }
    std::mutex mutex;
    std::vector<std::string> urls;
  } opener;
  setUrlOpener(&opener);
  // A host with a port, then a value with a space and a slash.
  for (const char* address : {"192.0.2.7:8080", "bad host/x"}) {
    connection().withState([&](connectionStateType& st) { st.deviceAddr = address; });
    test::clickOn(*s, connectPage().deviceName);
  }
  // The browser starts on a task of its own.
  EXPECT_TRUE(pumpUntil(*s, [&] { return !opener.opened().empty(); }));
  // Unset before the local opener goes out of scope.
  setUrlOpener(nullptr);
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"http://192.0.2.7:8080/"});
  // The second address opens an "Error" dialog instead, whose text starts with "Error parsing
  // URL:" and a blank line.
  ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() != nullptr; }));
  const auto texts = test::textsIn(s->topOverlay());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Error"), texts.end());
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.starts_with("Error parsing URL:\n\n");
  })) << testing::PrintToString(texts);
}

// No registry entry has the session's UID: nothing is muted, but the
// settings are written all the same.
TEST_F(ConnectPageGui, MuteWithoutARegistryEntry) {
  test::TempDir home;
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  settings().load();
  connection().withState([](connectionStateType& st) { st.uid = "0BADF00D"; });
  const std::string file = home.path() + "/Korvane Zovo/settings.json";
  // The settings file is written only on the tap, and awaitSaves() waits for that write.
  ASSERT_FALSE(std::filesystem::exists(file));
  test::clickOn(*s, connectPage().muteButton);
  settings().awaitSaves();
  EXPECT_TRUE(std::filesystem::exists(file));
  // With no entry for the uid, nothing is muted and the icon and tooltip stay on "Mute".
  EXPECT_FALSE(devices().getMute("0BADF00D"));
  EXPECT_EQ(connectPage().muteButton->icon(), kit::iconCode("volumeUp"));
  EXPECT_EQ(connectPage().muteButton->tooltip(), "Mute");
  // The uid is cleared so later tests have no session device.
  connection().withState([](connectionStateType& st) { st.uid.clear(); });
}

// The mute button's tooltip names what the next tap does.
TEST_F(ConnectPageGui, MuteTooltipNamesTheNextTap) {
  test::TempDir home;
  deviceEntry e;
  e.UID = "0BADF00E";
  e.Product = "kvn-zne-pro-1.0";
  sessionDevice(home, e);
  // Brings the button in line with the new entry before its tooltip is read.
  connectPage().updateMuteButton();
  EXPECT_EQ(connectPage().muteButton->tooltip(), "Mute");
  test::clickOn(*s, connectPage().muteButton);
  EXPECT_TRUE(devices().getMute("0BADF00E"));
  EXPECT_EQ(connectPage().muteButton->tooltip(), "Unmute");
  test::clickOn(*s, connectPage().muteButton);
  EXPECT_EQ(connectPage().muteButton->tooltip(), "Mute");
  devices().remove("0BADF00E");
  settings().awaitSaves();
  connection().withState([](connectionStateType& st) { st.uid.clear(); });
}

// The mute button flips the session device's stored flag, and its icon
// follows.
TEST_F(ConnectPageGui, MuteFlipsTheDevicesFlagAndItsIcon) {
  test::TempDir home;
  deviceEntry e;
  e.UID = "00C0FFEE";
  e.Name = "Box";
  sessionDevice(home, e);
  // Three taps alternate the stored flag true, false, true, and the icon follows each one.
  for (const bool muted : {true, false, true}) {
    test::clickOn(*s, connectPage().muteButton);
    EXPECT_EQ(devices().getMute("00C0FFEE"), muted);
    EXPECT_EQ(connectPage().muteButton->icon(), kit::iconCode(muted ? "volumeMute" : "volumeUp"));
  }
  settings().awaitSaves();
  // The entry ends muted, so it is removed and the button updated for the tests after this one.
  devices().remove("00C0FFEE");
  connection().withState([](connectionStateType& st) { st.uid.clear(); });
  connectPage().updateMuteButton();
}

// A burst of statuses from the session's task: the loop shows the newest
// in one relayout and one frame, however many came.
TEST_F(ConnectPageGui, AStatusBurstCostsOneRelayout) {
  // Away from the last test's button, whose tooltip would fade in meanwhile.
  s->cursorEnterCallbackEvent(false);
  // Three passes let the cursor's leave settle before the counters are read.
  for (int i = 0; i < 3; ++i) s->processEvents(0);
  const int relayouts = s->relayouts(), frames = s->framesDrawn();
  std::thread([] {
    // 2000 statuses from one task. Read-only is set for odd i, so the last one, i = 1999, is
    // read-only and names "host1999".
    for (int i = 0; i < 2000; ++i) {
      connectPageStatus st{"host" + std::to_string(i),
                           {"Connected", {0, 128, 0, 255}},
                           "Home",
                           "Null",
                           "N/A",
                           i % 2 == 1};
      connectPage().uiPort().updateStatus(st);
    }
  }).join();
  // A single pass must show the newest status.
  s->processEvents(0);
  EXPECT_EQ(connectPage().deviceName->caption(), "host1999");
  EXPECT_TRUE(connectPage().deviceInfo.readOnly->visible());
  // Exactly one relayout and one frame for the whole burst.
  EXPECT_EQ(s->relayouts() - relayouts, 1);
  EXPECT_EQ(s->framesDrawn() - frames, 1);
  // The cursor is back in for later tests.
  s->cursorEnterCallbackEvent(true);
}

}  // namespace
}  // namespace kvn
