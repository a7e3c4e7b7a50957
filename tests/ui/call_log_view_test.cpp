// The call log's list in a real window: a call log of its own (its own
// callsign database, a fake clock) drives the view the program uses.
#include "ui/call_log_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "calls/call_log.h"
#include "calls/csd.h"
#include "platform/clock.h"
#include "support/app_screen.h"
#include "support/calls_access.h"
#include "support/gui_screen.h"
#include "support/recording_call_ports.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/shapes.h"
#include "ui/kit/style.h"
#include "ui/kit/text.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using nanogui::Widget;
using Texts = std::vector<std::string>;

// The texts a user sees in one entry, in tree order.
Texts seen(const callLogEntryTree& t) {
  return test::shownTextsIn(t.container);
}

// Ended DMR call that started two hours before the fake clock's time and lasted 83.4s, shown as
// "01:23.4s"; IDs 91 and 3100 match the database entries added in SetUp.
CallLogEntry dmrCall(Clock& clock) {
  CallLogEntry e;
  e.ID = "a";
  e.Dst = "91";
  e.Src = "3100";
  e.StartedTS = clock.wallNow() - 2h;
  e.Duration = 83400ms;
  e.TotalBERPercent = 0.3f;
  e.TotalLossPercent = 1.0f;
  e.Type.ModemMode = ModemModeDMR;
  e.Type.Ended = true;
  return e;
}

// Ongoing D-STAR call from the modem; the third value of CurrentData, -87, is shown as the RSSI.
CallLogEntry dstarCall(Clock& clock) {
  CallLogEntry e;
  e.ID = "b";
  e.Dst = "CQCQCQ";
  e.Src = "N0CALL";
  e.StartedTS = clock.wallNow();
  e.Type.ModemMode = ModemModeDSTAR;
  e.Type.GroupOrPrivateCall = PrivateCall;
  e.Type.Source = CallSourceModem;
  e.CurrentData = {0, 0, -87};
  e.DstarMsg = "hello from the hill";
  return e;
}

// Ongoing C4FM call; CurrentData {12, 3, 0} is shown as 12 bit errors and 3 lost, and the alias
// "Sam" as its message.
CallLogEntry c4fmCall(Clock& clock) {
  CallLogEntry e;
  e.ID = "c";
  e.Dst = "ALL";
  e.Src = "N1XYZ";
  e.StartedTS = clock.wallNow();
  e.C4FM.DGID = 12;
  e.Type.ModemMode = ModemModeC4FM;
  e.Type.C4FMMode = C4FMModeVD2;
  e.Type.LateEntry = true;
  e.Type.Muted = true;
  e.CurrentData = {12, 3, 0};
  e.TalkerAlias = "Sam";
  return e;
}

class CallLogView : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed zone keeps the formatted "At:" time the same on any host.
    setenv("TZ", "UTC0", 1);
    tzset();
    s = test::appScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    Widget* content = test::freshContent(*s);
    content->setLayout(new kit::StackLayout);
    list = new Widget(content);
    list->setLayout(kit::vbox(1));
    // The view places each entry's box into the widget that this callback returns.
    view = std::make_unique<callLogView>(s, [this] { return list; });
    log.init(*view);
    // The recording port keeps every call the log hands to the ongoing-call panel, so tests can
    // check the last one.
    log.setOngoingCallPort(panel);
    db.addOrUpdate({csdIDTypeDMRTG, 91, "", "World"});
    db.addOrUpdate({csdIDTypeDMR, 3100, "N0CALL", "Alex"});
  }
  void TearDown() override {
    if (!s) return;
    // Going offline empties the list; draining lets that posted work run while the screen still
    // exists.
    log.setOnline(false);
    drain();
  }
  // Runs what has been posted so far, and the relayouts it asked for.
  void drain() {
    // Posts a marker and pumps until it has run. The first pass runs the work already posted, and
    // the second runs the relayouts that work asked for.
    for (int i = 0; i < 2; ++i) {
      bool done = false;
      s->post([&] { done = true; });
      ASSERT_TRUE(test::pumpUntil(*s, [&] { return done; }));
    }
  }
  // The trees of the log's entries, newest first.
  std::vector<callLogEntryTree*> trees() {
    return callLogTestAccess::withEntries(log, [](const std::vector<CallLogGUIEntry>& es) {
      std::vector<callLogEntryTree*> out;
      for (auto& e : es) out.push_back(&callLogView::treeOf(*e.widgets));
      return out;
    });
  }
  std::vector<Widget*> listed() { return list->children(); }
  std::vector<Widget*> containers() {
    std::vector<Widget*> out;
    for (auto* t : trees()) out.push_back(t->container);
    return out;
  }
  std::vector<int> renders() {
    std::vector<int> out;
    for (auto* t : trees()) out.push_back(t->renders);
    return out;
  }
  void feedThree() {
    log.updateEntry(dmrCall(clock));
    log.updateEntry(dstarCall(clock));
    log.updateEntry(c4fmCall(clock));
  }

  kit::Screen* s = nullptr;
  Widget* list = nullptr;
  FakeClock clock;
  csdType db{[] {
    csdOptions o;
    o.baseUrl = "http://127.0.0.1:9";  // no lookup task runs: lookups stay queued
    return o;
  }()};
  // log is declared after db and clock, so both are constructed before it uses them.
  callLogType log{db, clock};
  std::unique_ptr<callLogView> view;
  test::RecordingOngoingCall panel;
};

TEST_F(CallLogView, ThreeCallsNewestFirstWithTheirTexts) {
  feedThree();
  log.setOnline(true);
  log.update();  // as showing the connect page does: redrawn now
  drain();
  auto t = trees();
  ASSERT_EQ(t.size(), 3u);
  // The list holds exactly the entries' containers, in the same order.
  EXPECT_EQ(listed(), containers());
  EXPECT_EQ(seen(*t[0]), (Texts{"To:", "ALL", "From:", "N1XYZ", "Msg:", "Sam",
                                "Group C4FM (DN mode 2) voice call (DGID: 12)", "Source: net",
                                "(late entry, muted)", "00:00.0s", "Bit errors: 12 Lost: 3"}));
  EXPECT_EQ(seen(*t[1]), (Texts{"To:", "CQCQCQ", "From:", "N0CALL", "Alex",
                                "Msg:", "hello from the hill", "Private D-STAR voice call",
                                "Source: modem", "", "00:00.0s", "Bit errors: 0 RSSI: -87dBm"}));
  // Database names replace the raw IDs: 91 becomes World and 3100 becomes "N0CALL (Alex)", each
  // with its ID shown below.
  EXPECT_EQ(seen(*t[2]), (Texts{"To:", "World", "ID: 91", "From:", "N0CALL (Alex)", "ID: 3100",
                                "Group DMR voice call", "Source: net", "", "At: 10:00PM 01:23.4s",
                                "Bit errors: 0.3% Lost: 1.0%"}));
  // Looks: names bold in the foreground colour, details small and dimmed;
  // the ended call's box grey, the ongoing ones highlighted.
  EXPECT_TRUE(t[0]->dst->style().bold);
  EXPECT_EQ(t[0]->dst->textSize(), kit::metric("text"));
  EXPECT_EQ(t[0]->callType->textSize(), 12);
  EXPECT_FALSE(t[0]->callType->style().bold);
  EXPECT_EQ(t[2]->bg->fill(), kit::color("disabledButton"));
  EXPECT_EQ(t[0]->bg->fill(), kit::color("selection"));
  // Laid out: every entry has its height, one under the other.
  EXPECT_GT(t[0]->container->height(), 60);
  EXPECT_LT(t[0]->container->position().y(), t[1]->container->position().y());
  // The newest call, "c", is the last one handed to the panel.
  ASSERT_FALSE(panel.handedOff().empty());
  EXPECT_EQ(panel.handedOff().back().ID, "c");
}

TEST_F(CallLogView, AnUpdateChangesOnlyItsOwnEntry) {
  feedThree();
  log.setOnline(true);
  drain();
  const auto before = renders();
  const auto boxes = listed();
  // Only entry "b", at index 1 since it is the middle call, should render again.
  log.updateCrossModeCallInfo("b", {"91", "3100", GroupCall, ModemModeDMR});
  drain();
  auto after = renders();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1] + 1);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(listed(), boxes);  // the same boxes, not rebuilt
  auto t = trees();
  EXPECT_TRUE(t[1]->crossModeInfo->visible());
  EXPECT_EQ(t[1]->crossModeInfo->text(), "Sent as DMR group call dst 91 src 3100");
  EXPECT_FALSE(t[0]->crossModeInfo->visible());
  // An ended newest call is handed over as ended: the panel hides.
  CallLogEntry c = log.getEntry("c");
  c.Type.Ended = true;
  log.updateEntry(c);
  EXPECT_TRUE(panel.handedOff().back().Type.Ended);
}

TEST_F(CallLogView, ElevenCallsLeaveTenBoxes) {
  // Eleven calls with sources 3101 to 3111; only ten boxes stay, so the oldest, 3101, is dropped.
  for (int i = 1; i <= 11; ++i) {
    CallLogEntry e = dmrCall(clock);
    e.ID = "c" + std::to_string(i);
    e.Src = std::to_string(3100 + i);
    log.updateEntry(e);
  }
  log.setOnline(true);
  log.update();
  drain();
  ASSERT_EQ(listed().size(), 10u);
  EXPECT_EQ(listed(), containers());
  EXPECT_EQ(trees().front()->src->text(), "3111");
  EXPECT_EQ(trees().back()->src->text(), "3102");
  // Going offline empties the list at once.
  log.setOnline(false);
  drain();
  EXPECT_TRUE(listed().empty());
}

TEST_F(CallLogView, OfflineAsksForNoRedraw) {
  feedThree();
  // While offline, updates still render their entries but must not ask the view for a redraw.
  log.updateTalkerAlias("a", "late alias");
  log.update();
  log.updateFirstEntry();
  drain();
  EXPECT_EQ(view->redrawRequests(), 0);
  // Rendered all the same, for the next time the list is drawn.
  EXPECT_EQ(listed().size(), 3u);
  EXPECT_EQ(trees()[2]->msg->text(), "late alias");
  log.setOnline(true);
  log.updateTalkerAlias("a", "online alias");
  drain();
  // Once online, an alias change asks for at least one redraw.
  EXPECT_GT(view->redrawRequests(), 0);
  EXPECT_EQ(trees()[2]->msg->text(), "online alias");
}

TEST_F(CallLogView, TheTickAdvancesTheNewestDuration) {
  feedThree();
  log.setOnline(true);
  drain();
  const auto before = renders();
  for (int i = 0; i < 3; ++i) {
    // Three ticks of 100ms give "00:00.3s", and each tick renders the newest entry once more, so
    // its count rises by three.
    clock.advance(100ms);
    log.updateFirstEntry();
  }
  drain();
  auto t = trees();
  EXPECT_EQ(t[0]->duration->text(), "00:00.3s");
  EXPECT_EQ(t[1]->duration->text(), "00:00.0s");  // only the newest is ticked
  EXPECT_EQ(renders(), (std::vector<int>{before[0] + 3, before[1], before[2]}));
  // Another 65s on top of the 0.3s already shown gives "01:05.3s".
  clock.advance(65s);
  log.updateFirstEntry();
  drain();
  // The trees fetched earlier are still the live ones, because ticks update entries in place.
  EXPECT_EQ(t[0]->duration->text(), "01:05.3s");
}

TEST_F(CallLogView, LongLinesScrollSidewaysInsideTheirEntry) {
  CallLogEntry e = dstarCall(clock);
  // A 300-character message, far wider than the list.
  e.DstarMsg = std::string(300, 'x');
  log.updateEntry(e);
  log.setOnline(true);
  log.update();
  drain();
  callLogEntryTree* t = trees().front();
  // The entry stays as wide as the list, and the long line scrolls inside a kit::Scroll whose
  // range is positive.
  EXPECT_EQ(t->container->width(), list->width());
  auto* scroller = test::findIn<kit::Scroll>(t->container);
  ASSERT_NE(scroller, nullptr);
  EXPECT_GT(scroller->range(), 0);
  EXPECT_EQ(t->msg->height(), t->callType->height());  // one line, not wrapped
}

}  // namespace
}  // namespace kvn
