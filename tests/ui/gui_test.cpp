// The window's pages, page switching, the close intercept, the shortcut and
// the start-up task, on the real window.
#include "ui/gui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nanogui/opengl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "sim/update_images.h"
#include "support/app_screen.h"
#include "support/connection_access.h"
#include "support/gui_screen.h"
#include "support/temp_dir.h"
#include "ui/add_device_page.h"
#include "ui/connect_page.h"
#include "ui/flags.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/screen.h"
#include "ui/main_page.h"
#include "ui/ptt_button.h"
#include "ui/update.h"
#include "veru/connection.h"
// Last: Xlib defines names such as None and Status. For the size hints.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xutil.h>

namespace kvn {
namespace {

using nanogui::Widget;
using test::buttonIn;
using test::clickOn;
using test::pumpUntil;
using test::textsIn;

// Runs against the one shared application window and page set, so each test must leave the window
// on a state the next one can start from.
class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs each death test in a fresh process, as the window and extra
    // threads already exist in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    s = test::appScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    // Pages are built only once per process and reused by later tests.
    if (!gui().mainPage) {
      gui().setUpWindow();
      gui().buildPages();
    }
    // Every test starts on the main page whatever the previous one left shown.
    gui().switchPage(gui().mainPage);
  }
  // Hides overlays from the top down until none is left, then handles pending events, so no dialog
  // or list carries into the next test; the session is marked inactive again for the same reason.
  void TearDown() override {
    while (kit::Overlay* o = s ? s->topOverlay() : nullptr) o->hide();
    if (s) s->processEvents(0);
    connection().setActivated(false);
  }
  // Runs the start-up task at once on a task of its own, as Start does.
  void runStartup(std::vector<std::string> args) {
    // Joined at once, so the task has finished when this returns; anything it posted to the loop
    // still needs events pumped.
    std::thread([args] { gui().startupTask(args, std::chrono::milliseconds(0)); }).join();
  }
  kit::Screen* s = nullptr;
};

// Running totals of page activations and deactivations; tests compare differences between two
// snapshots.
struct Counts {
  int addDeactivations, connectDeactivations, addActivations, connectActivations;
  bool operator==(const Counts&) const = default;
};

Counts counts() {
  return {addDevicePage().deactivations, connectPage().deactivations, addDevicePage().activations,
          connectPage().activations};
}

// Each row gives the page to switch to, the expected change in counts and the widget that must
// then hold the logo. Every switch adds one deactivation to both the add-device and connect pages,
// then one activation to the target, or none for the main page. Switching to the page already
// shown still counts.
TEST_F(GuiTest, EverySwitchDeactivatesBothPagesThenActivatesTheNewOne) {
  guiType& g = gui();
  struct Case {
    Widget* page;
    Counts added;
    Widget* logoParent;
  } cases[] = {
      {g.mainPage, {1, 1, 0, 0}, g.mainLogoSlot},
      {g.connectPage, {1, 1, 0, 1}, g.mainLogoSlot},
      {g.connectPage, {1, 1, 0, 1}, g.mainLogoSlot},  // shown already: again
      {g.addDevicePage, {1, 1, 1, 0}, addDevicePage().logoSlot},
      {g.addDevicePage, {1, 1, 1, 0}, addDevicePage().logoSlot},
      {g.mainPage, {1, 1, 0, 0}, g.mainLogoSlot},
  };
  for (const auto& c : cases) {
    Counts before = counts();
    g.switchPage(c.page);
    Counts now = counts();
    // Field-by-field difference; e.g. a switch to the connect page moves the totals by {1, 1, 0,
    // 1}.
    Counts added{now.addDeactivations - before.addDeactivations,
                 now.connectDeactivations - before.connectDeactivations,
                 now.addActivations - before.addActivations,
                 now.connectActivations - before.connectActivations};
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(g.activePage.load(), c.page);
    ASSERT_EQ(g.mainContainer->childCount(), 1);
    EXPECT_EQ(g.mainContainer->childAt(0), c.page);
    // Inset 20 on every side of the window.
    EXPECT_EQ(c.page->absolutePosition(), nanogui::Vector2i(20, 20));
    // 360 by 680 is the 400 by 720 window minus the 20 inset on each side.
    EXPECT_EQ(c.page->size(), nanogui::Vector2i(360, 680));
    // The logo is moved, not copied, into the add-device page's slot and back, always as the
    // slot's first child.
    EXPECT_EQ(g.mainLogo->parent(), c.logoParent);
    EXPECT_EQ(c.logoParent->childIndex(g.mainLogo), 0);
  }
}

// Every button that shows only an icon names its action in a tooltip.
TEST_F(GuiTest, IconOnlyButtonsNameTheirAction) {
  // Held by a reference so the menu outlives the check without a parent.
  nanogui::ref<Widget> menu = newMainMenu(nullptr);
  EXPECT_EQ(test::iconTooltipsIn(menu.get()),
            (std::vector<std::string>{"About", "Settings", "Add device"}));
  EXPECT_EQ(test::iconTooltipsIn(gui().addDevicePage), std::vector<std::string>{"Back"});
  EXPECT_EQ(test::iconTooltipsIn(gui().connectPage),
            (std::vector<std::string>{"Back", "Mute", "Microphone mode"}));
}

// The keyboard alone goes from page to page: Tab to "Add device", Enter;
// Tab to "Back", Space. The push-to-talk bar takes no focus.
TEST_F(GuiTest, TheKeyboardAloneSwitchesPages) {
  // Tabs until a widget with the given tooltip has focus; 40 presses is the limit before giving
  // up.
  auto focusOn = [&](const std::string& tooltip) {
    for (int i = 0; i < 40; ++i) {
      test::pressKey(*s, GLFW_KEY_TAB);
      Widget* w = s->focusedWidget();
      if (w && w->tooltip() == tooltip) return true;
    }
    return false;
  };
  ASSERT_TRUE(focusOn("Add device"));
  test::pressKey(*s, GLFW_KEY_ENTER);
  EXPECT_EQ(gui().activePage.load(), gui().addDevicePage);
  ASSERT_TRUE(focusOn("Back"));
  test::pressKey(*s, GLFW_KEY_SPACE);
  EXPECT_EQ(gui().activePage.load(), gui().mainPage);

  gui().switchPage(gui().connectPage);
  // With the focus cycling through the connect page, none of 20 Tab presses may land on the
  // push-to-talk button.
  for (int i = 0; i < 20; ++i) {
    test::pressKey(*s, GLFW_KEY_TAB);
    EXPECT_NE(s->focusedWidget(), static_cast<Widget*>(connectPage().pttButton));
  }
}

// The window cannot be made smaller than its 400 by 720 content: the
// window manager is told so.
TEST_F(GuiTest, TheWindowIsNoSmallerThanItsContent) {
  Display* d = glfwGetX11Display();
  XSizeHints hints{};
  long supplied = 0;
  // Reads the size hints the window manager was given; the minimum size flag must be set for the
  // minimums to count.
  ASSERT_TRUE(XGetWMNormalHints(d, glfwGetX11Window(s->glfwWindow()), &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 400);
  EXPECT_EQ(hints.min_height, 720);
}

// The switch is made from another thread: the page must not change until the event loop runs it.
TEST_F(GuiTest, SwitchFromAnotherTaskIsPostedToTheLoop) {
  std::thread([] { gui().switchPage(gui().connectPage); }).join();
  EXPECT_EQ(gui().activePage.load(), gui().mainPage);
  ASSERT_TRUE(pumpUntil(*s, [] { return gui().activePage.load() == gui().connectPage; }));
  EXPECT_EQ(gui().mainContainer->childAt(0), gui().connectPage);
}

TEST_F(GuiTest, BackButtonsReturnToTheMainPage) {
  for (Widget* page : {gui().addDevicePage, gui().connectPage}) {
    gui().switchPage(page);
    // The first button found in each page is its back button.
    kit::Button* back = test::findIn<kit::Button>(page);
    ASSERT_NE(back, nullptr);
    clickOn(*s, back);
    EXPECT_EQ(gui().activePage.load(), gui().mainPage);
  }
}

TEST_F(GuiTest, ClosingWithoutASessionQuitsAtOnce) {
  // Runs in a child process; exit code 0 means the close quit without asking.
  EXPECT_EXIT(s->windowCloseCallbackEvent(), ::testing::ExitedWithCode(0), "");
}

// A connection whose every write hangs until it is closed, as on a link
// to a device that went silent.
class StuckWs : public WebSocket {
 public:
  // Every call parks in stuck() until close() is called, then fails with a "connection closed"
  // error.
  WsReadResult read() override { return stuck(); }
  Error writeText(std::string_view) override { return stuck().error; }
  Error writeBinary(std::span<const uint8_t>) override { return stuck().error; }
  Error ping(std::string_view) override { return stuck().error; }
  void setPongHandler(std::function<void(std::string_view)>) override {}
  void close() override {
    std::lock_guard g(m_);
    closed_ = true;
    cv_.notify_all();
  }
  // Returns once at least one call is parked, so the test closes the window while a write is
  // really blocked.
  void waitBlocked() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return blocked_ > 0; });
  }

 private:
  // Counts the blocked call and wakes waitBlocked() before waiting for close().
  WsReadResult stuck() {
    std::unique_lock l(m_);
    ++blocked_;
    cv_.notify_all();
    cv_.wait(l, [&] { return closed_; });
    WsReadResult r;
    r.error = Error("connection closed");
    return r;
  }
  std::mutex m_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool closed_ = false;
};

// Quitting takes under 200 ms in every state: idle, and with a ping stuck
// on the link of a session that has just ended or is still up.
TEST_F(GuiTest, ClosingQuitsWithin200msWhateverTheLinkDoes) {
  // The three link states; the last one also needs the "Yes" answer, as a session is still up.
  enum class Link { none, stuckAfterTheSession, stuckDuringTheSession };
  for (Link link : {Link::none, Link::stuckAfterTheSession, Link::stuckDuringTheSession}) {
    // Tags failures with the state's number.
    SCOPED_TRACE(static_cast<int>(link));
    EXPECT_EXIT(
        {
          auto ws = std::make_shared<StuckWs>();
          if (link != Link::none) {
            // Puts the stuck link in the connection; the flag says whether the session is still
            // active.
            connectionTestAccess::useLink(connection(), ws, link == Link::stuckDuringTheSession);
            // Detached because this ping never returns until the link is closed.
            std::thread([] { (void)connection().writePing(); }).detach();
            ws->waitBlocked();
          }
          std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::_Exit(7);
          }).detach();
          s->windowCloseCallbackEvent();
          if (link == Link::stuckDuringTheSession) clickOn(*s, buttonIn(s->topOverlay(), "Yes"));
          std::_Exit(9);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(GuiTest, ClosingDuringASessionAsksAndNoKeepsEverything) {
  // A live session makes closing ask first.
  connection().setActivated(true);
  s->windowCloseCallbackEvent();
  kit::Overlay* top = s->topOverlay();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(textsIn(top), (std::vector<std::string>{"Active connection",
                                                    "Do you want to close the application?"}));
  // The question waits without the session's lock.
  ASSERT_TRUE(connectionTestAccess::lockIsFree(connection()));
  clickOn(*s, buttonIn(top, "No"));
  EXPECT_FALSE(top->visible());
  EXPECT_EQ(gui().activePage.load(), gui().mainPage);
  EXPECT_TRUE(connection().isActivated());
  // Declining leaves the window open, on the same page, with the session still active.
  EXPECT_FALSE(glfwWindowShouldClose(s->glfwWindow()));
}

TEST_F(GuiTest, ClosingWithoutASessionQuitsAndAsksNothing) {
  int quits = 0;
  bool lockFree = false;
  // The quit hook is replaced so the process survives and the hook can see whether the lock was
  // held when quitting.
  gui().quit = [&] {
    ++quits;
    // Quitting waits for a save in flight: never under the session's lock.
    lockFree = connectionTestAccess::lockIsFree(connection());
  };
  s->windowCloseCallbackEvent();
  // Cleared so later tests get the normal quit.
  gui().quit = nullptr;
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(lockFree) << "quit under the session's lock";
  EXPECT_EQ(s->topOverlay(), nullptr) << "asked after quitting";
}

TEST_F(GuiTest, ClosingDuringASessionAndYesQuits) {
  // Ends with 9 and prints "still running" if "Yes" did not quit, so the check fails visibly.
  EXPECT_EXIT(
      {
        connection().setActivated(true);
        s->windowCloseCallbackEvent();
        clickOn(*s, buttonIn(s->topOverlay(), "Yes"));
        std::fputs("still running", stderr);
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(GuiTest, ControlMTogglesTheMicrophoneOnEveryPage) {
  int toggles = 0;
  gui().toggleMic = [&] { ++toggles; };
  for (Widget* page : {gui().mainPage, gui().addDevicePage, gui().connectPage}) {
    gui().switchPage(page);
    const int before = toggles;
    // Only the press with Control counts: the release and the press without a modifier must not
    // toggle.
    s->keyCallbackEvent(GLFW_KEY_M, 0, GLFW_PRESS, GLFW_MOD_CONTROL);
    s->keyCallbackEvent(GLFW_KEY_M, 0, GLFW_RELEASE, GLFW_MOD_CONTROL);
    s->keyCallbackEvent(GLFW_KEY_M, 0, GLFW_PRESS, 0);
    EXPECT_EQ(toggles, before + 1) << "once per press, with Control only";
  }
  // Cleared so later tests are not bound to this test's counter.
  gui().toggleMic = nullptr;
}

// Each case runs start-up with -u on one path. A regular file is deleted; a symbolic link, its
// target and a folder are kept; a missing path counts as gone. Every case still shows the "App
// updated" message.
TEST_F(GuiTest, UpdateDoneDeletesOnlyARegularFileAndTellsTheUser) {
  test::TempDir dir;
  const std::string old = dir.file("old-copy");
  const std::string target = dir.file("target");
  const std::string link = dir.file("link");
  test::writeFile(old, "binary");
  test::writeFile(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  struct Case {
    std::string path;
    bool gone;
  } cases[] = {
      {old, true},
      {link, false},
      {dir.file("folder"), false},
      {dir.file("missing"), true},
  };
  for (const auto& c : cases) {
    runStartup({"/opt/kz/korvane-zovo", "-u", c.path});
    // The message is posted from the start-up task, so events are pumped until it shows.
    ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() != nullptr; })) << c.path;
    kit::Overlay* top = s->topOverlay();
    EXPECT_EQ(textsIn(top),
              (std::vector<std::string>{"App updated", "App successfully updated to v12"}));
    clickOn(*s, buttonIn(top, "OK"));
    // access fails for a path that no longer exists.
    EXPECT_EQ(access(c.path.c_str(), F_OK) != 0, c.gone) << c.path;
  }
  EXPECT_EQ(test::readFile(target), "keep");
  struct stat st;
  // lstat, unlike stat, checks the link itself is still there.
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
}

TEST_F(GuiTest, StartupRunsTheCheckOrTheHandOverButNeverBoth) {
  test::TempDir dir;
  const std::string copy = dir.file("copy");
  const std::string dst = dir.file("app");
  // A local update service; each version check adds one entry to its targets.
  sim::UpdateImageServer service;
  std::mutex mutex;
  std::vector<std::string> started;
  std::vector<int> exits;
  selfUpdateOptions o;
  o.baseUrl = service.baseUrl();
  o.log = [](const std::string&) {};
  // The start and exit hooks record what would be run and the status, instead of starting a
  // process or ending this one.
  o.start = [&](const std::string& program, const std::vector<std::string>& args) {
    std::lock_guard g(mutex);
    started = {program};
    started.insert(started.end(), args.begin(), args.end());
    return Error();
  };
  o.exit = [&](int status) {
    std::lock_guard g(mutex);
    exits.push_back(status);
  };
  selfUpdate().setOptions(o);
  char self[4096] = {};
  // Path of this test binary, which the hand-over passes to the new copy after -u.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  struct Case {
    std::vector<std::string> args;
    bool checked;
    bool handedOver;
  } cases[] = {
      {{"kz"}, true, false},
      {{"kz", "-U="}, true, false},
      {{"kz", "run", "-U", dst}, true, false},
      {{"kz", "-U", dst, "-u", copy}, false, true},
  };
  for (const auto& c : cases) {
    test::writeFile(copy, "old");
    const size_t before = service.service().targets().size();
    started.clear();
    exits.clear();
    runStartup(c.args);
    // Waits for background update work so the request count and hooks are final.
    selfUpdate().awaitTasks();
    EXPECT_EQ(service.service().targets().size() - before, c.checked ? 1u : 0u);
    std::lock_guard g(mutex);
    // The hand-over starts the destination with -u and this binary's path, then exits with 0.
    const std::vector<std::string> handOver{dst, "-u", self};
    EXPECT_EQ(started, c.handedOver ? handOver : std::vector<std::string>());
    EXPECT_EQ(exits, c.handedOver ? std::vector<int>{0} : std::vector<int>{});
    s->processEvents(0);
    // -u given beside -U is not handled as an update done: no message, and the copy stays.
    EXPECT_EQ(s->topOverlay(), nullptr) << "no \"App updated\"";
    EXPECT_TRUE(test::fileExists(copy));
  }
  // Later tests reach no service at all.
  o.baseUrl.clear();
  selfUpdate().setOptions(o);
}

TEST_F(GuiTest, FlagErrorsEndTheProcessWithTheirTextAndStatus) {
  const std::string prog = "/opt/kz/korvane-zovo";
  // Each flag error ends the process with the parser's status and exactly its text on standard
  // error; help ends with 0.
  EXPECT_EXIT(runStartup({prog, "-x"}), ::testing::ExitedWithCode(2),
              ::testing::Eq("flag provided but not defined: -x\n" + flagUsage(prog)));
  EXPECT_EXIT(runStartup({prog, "-u"}), ::testing::ExitedWithCode(2),
              ::testing::Eq("flag needs an argument: -u\n" + flagUsage(prog)));
  EXPECT_EXIT(runStartup({prog, "--help"}), ::testing::ExitedWithCode(0),
              ::testing::Eq(flagUsage(prog)));
}

}  // namespace
}  // namespace kvn
