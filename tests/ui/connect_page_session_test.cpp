// A real session with the simulated device, in the order the device sends
// its messages, into the real connect page and call log of the window.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "calls/call_log.h"
#include "sim/device_control.h"
#include "support/app_screen.h"
#include "support/gui_screen.h"
#include "support/session_fixture.h"
#include "ui/connect_page.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/screen.h"
#include "ui/kit/tabs.h"
#include "ui/kit/text.h"
#include "ui/ongoing_call_panel.h"

namespace kvn {
namespace {

using nanogui::Widget;
using test::pumpUntil;

class ConnectPageSession : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::appScreenWithPages();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    gui().switchPage(gui().mainPage);
    f = std::make_unique<test::SessionFixture>();
    f->conn->setUi(&connectPage().uiPort());
    sessionHooks h;
    h.setOnline = [](bool online) { callLog().setOnline(online); };
    f->conn->setHooks(h);
  }
  void TearDown() override {
    if (!f) return;
    f.reset();
    gui().switchPage(gui().mainPage);
    s->processEvents(0);
  }
  // Connected, the device's greeting read and shown.
  void connect() {
    f->conn->activate(f->uid(), false);
    ASSERT_TRUE(pumpUntil(*s, [&] {
      return gui().activePage.load() == gui().connectPage &&
             connectPage().deviceName->caption() == sim::plusName &&
             gui().callLogContainer->childCount() > 0;
    }));
    s->processEvents(0);
  }
  void tapTab(int index) {
    nanogui::Vector2i pos, size;
    connectPage().tabs->tabArea(index, &pos, &size);
    nanogui::Vector2i at = connectPage().tabs->absolutePosition() + pos + size / 2;
    test::click(*s, at.x(), at.y());
    s->processEvents(0);
  }
  Widget* tabContent() {
    Widget* c = connectPage().tabContainer;
    return c->childCount() == 1 ? c->childAt(0) : nullptr;
  }

  kit::Screen* s = nullptr;
  std::unique_ptr<test::SessionFixture> f;
};

// The device sends its stored calls, then "calllogend", then its status:
// the Log shows the calls laid out, with no later call needed.
TEST_F(ConnectPageSession, TheLogShowsTheCallsSentBeforeTheLogsEnd) {
  connect();
  tapTab(1);
  ASSERT_EQ(tabContent(), gui().callLogContainer);
  const auto& calls = gui().callLogContainer->children();
  ASSERT_GE(calls.size(), 3u);
  int y = -1;
  for (Widget* c : calls) {
    EXPECT_GT(c->height(), 40);
    EXPECT_EQ(c->width(), connectPage().tabContainer->width());
    EXPECT_GT(c->absolutePosition().y(), y);
    y = c->absolutePosition().y();
  }
}

TEST_F(ConnectPageSession, RebootAndPowerDownCloseThePage) {
  struct Case {
    const char* command;
    const char* line;
  } cases[] = {{"reboot", "Connection closed|The device is rebooting."},
               {"power-down", "Connection closed|The device has been powered down."}};
  for (const Case& c : cases) {
    if (!f) SetUp();
    connect();
    sim::DeviceCommand command;
    ASSERT_EQ(sim::parseDeviceCommand(c.command, command), "");
    sim::applyDeviceCommand(f->device->service(), command);
    ASSERT_TRUE(pumpUntil(*s, [] { return gui().activePage.load() == gui().mainPage; }));
    ASSERT_TRUE(f->dialogs.waitFor(2));
    EXPECT_EQ(f->infoLines(), std::vector<std::string>{c.line});
    TearDown();
  }
}

// "Log" selected, back to the main page, connected again: "Active call".
TEST_F(ConnectPageSession, ANewVisitOpensOnActiveCall) {
  connect();
  tapTab(1);
  ASSERT_EQ(connectPage().tabs->selected(), 1);
  Widget* activeCall = nullptr;
  tapTab(0);
  activeCall = tabContent();
  tapTab(1);
  f->conn->deactivate();  // the back button
  gui().switchPage(gui().mainPage);
  s->processEvents(0);
  connect();
  EXPECT_EQ(connectPage().tabs->selected(), 0);
  EXPECT_EQ(tabContent(), activeCall);
}

// A call message that the read loop dispatches while the session's audio is
// torn down reaches the panel after the deactivation has hidden it: once
// the call log is offline, the finishing step hides it again, so no call
// stays shown, with its 100 ms beat, after the session.
TEST_F(ConnectPageSession, ACallHandedOverDuringTheTeardownDoesNotOutliveTheSession) {
  connect();
  sessionHooks h = f->conn->hooks();
  h.audioDeinit = [] {
    std::thread([] {
      CallLogEntry e;
      e.ID = "late-call";
      e.Dst = "91";
      e.Src = "2620001";
      e.Type.ModemMode = ModemModeDMR;
      callLog().updateEntry(e);
    }).join();
  };
  f->conn->setHooks(h);
  f->conn->deactivate();
  EXPECT_EQ(connectPage().callInfo->shownId(), "") << "the call is still shown";
  s->processEvents(0);
  EXPECT_FALSE(connectPage().callInfo->container->visible());
  EXPECT_TRUE(connectPage().callInfo->noCallOngoing->visible());
}

}  // namespace
}  // namespace kvn
