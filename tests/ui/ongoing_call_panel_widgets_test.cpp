// The ongoing-call panel in a real window beside the call log's list, both
// fed by a call log of their own on a fake clock: no test waits for the
// 100 ms beat in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "calls/call_log.h"
#include "calls/csd.h"
#include "platform/clock.h"
#include "support/app_screen.h"
#include "support/calls_access.h"
#include "support/gui_screen.h"
#include "support/screenshot.h"
#include "ui/call_log_view.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/style.h"
#include "ui/kit/text.h"
#include "ui/ongoing_call_panel.h"
#include "ui/theme.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using nanogui::Widget;
using Texts = std::vector<std::string>;

// The first kit text under w with this text, or null.
kit::Text* textIn(Widget* w, const std::string& text) {
  if (auto* t = dynamic_cast<kit::Text*>(w); t && t->text() == text) return t;
  for (Widget* c : w->children())
    if (kit::Text* t = textIn(c, text)) return t;
  return nullptr;
}

class PanelGui : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::appScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    Widget* content = test::freshContent(*s);
    content->setLayout(kit::vbox());
    box = new Widget(content);
    box->setLayout(kit::vbox());
    list = new Widget(content);
    list->setLayout(kit::vbox(2));
    db.addOrUpdate({csdIDTypeDMRTG, 91, "", "World"});
    db.addOrUpdate({csdIDTypeDMR, 3100, "N0CALL", "Alex"});
    ongoingCallPanelOptions o;
    o.csd = &db;
    o.callLog = &log;
    o.clock = &clock;
    o.window = s;
    panel = std::make_unique<ongoingCallPanel>(o);
    panel->build(box);
    panel->start();
    view = std::make_unique<callLogView>(s, [this] { return list; });
    log.init(*view);
    log.setOngoingCallPort(*panel);
    log.setOnline(true);
    settle();
  }
  void TearDown() override {
    if (!s) return;
    log.setOnline(false);
    panel->hideCall();
    settle();
  }
  // The duration task sleeps again and the loop has run all there was.
  void settle() {
    ASSERT_TRUE(clock.awaitSleepers(1));
    bool done = false;
    s->post([&] { done = true; });
    ASSERT_TRUE(test::pumpUntil(*s, [&] { return done; }));
    s->processEvents(0);
  }
  void beat(Clock::Duration d = 100ms) {
    clock.advance(d);
    settle();
  }
  // What a user sees of the panel, empty texts left out.
  Texts panelTexts() {
    Texts out = test::shownTextsIn(box);
    std::erase(out, "");
    return out;
  }
  std::string newestLogDuration() {
    return callLogTestAccess::withEntries(log, [](const std::vector<CallLogGUIEntry>& es) {
      return callLogView::treeOf(*es.front().widgets).duration->text();
    });
  }
  CallLogEntry dmrCall(const std::string& id) {
    CallLogEntry e;
    e.ID = id;
    e.Dst = "91";
    e.Src = "3100";
    e.Type.ModemMode = ModemModeDMR;
    e.StartedTS = clock.wallNow() - 3s;
    e.CurrentData = {12, 3, 0};
    e.TalkerAlias = "Alex on the rooftop";
    return e;
  }

  kit::Screen* s = nullptr;
  Widget* box = nullptr;
  Widget* list = nullptr;
  FakeClock clock;
  csdType db{[] {
    csdOptions o;
    o.baseUrl = "http://127.0.0.1:9";  // no lookup task runs
    return o;
  }()};
  callLogType log{db, clock};
  std::unique_ptr<ongoingCallPanel> panel;
  std::unique_ptr<callLogView> view;
};

TEST_F(PanelGui, ACallWithItsTextsAndItsLooks) {
  EXPECT_EQ(panelTexts(), (Texts{"No call ongoing."}));
  log.updateEntry(dmrCall("a"));
  settle();
  beat();
  EXPECT_EQ(panelTexts(),
            (Texts{"Ongoing call", "To:", "ID: 91", "World", "From:", "ID: 3100", "N0CALL (Alex)",
                   "Alex on the rooftop", "Group DMR voice call", "Source: net",
                   "Duration:", "00:03.1s", "Bit errors: 12 Lost: 3"}));
  EXPECT_EQ(panel->dst->textSize(), 30);
  EXPECT_EQ(panel->src->textSize(), 30);
  EXPECT_TRUE(panel->dstInfo->style().italic);
  EXPECT_TRUE(panel->duration->style().bold);
  EXPECT_TRUE(panel->sourceTags->visible()) << "stays visible when empty";
  EXPECT_FALSE(panel->crossModeInfo->visible());
  EXPECT_GT(panel->container->height(), 200);
  // The colours as drawn: each text's darkest pixel is its colour.
  struct Look {
    std::string text;
    test::Rgb colour;
  } looks[] = {
      {"Ongoing call", {0, 94, 184}},
      {"To:", {100, 100, 100}},
      {"World", {31, 35, 40}},
      {"Alex on the rooftop", {31, 35, 40}},
      {"Duration:", {100, 100, 100}},
      {"Group DMR voice call", {100, 100, 100}},
      {"Bit errors: 12 Lost: 3", {100, 100, 100}},
  };
  const test::Frame frame = test::drawnFrame(*s);
  for (const Look& l : looks) {
    kit::Text* t = textIn(box, l.text);
    ASSERT_NE(t, nullptr) << l.text;
    const nanogui::Vector2i at = t->absolutePosition();
    const test::Ink ink = test::inkIn(frame, at.x(), at.y(), t->width(), t->height());
    EXPECT_TRUE(test::near(ink.darkest, l.colour, 25)) << l.text << " " << ink.darkest;
  }
  // A D-STAR message wins over the talker alias; cross-mode shows.
  CallLogEntry e = log.getEntry("a");
  e.DstarMsg = "from the hill";
  e.CrossMode = {"91", "3100", GroupCall, ModemModeDMR};
  log.updateEntry(e);
  settle();
  EXPECT_EQ(panel->msg->text(), "from the hill");
  EXPECT_TRUE(panel->crossModeInfo->visible());
  // A call from the modem ends its counters with the RSSI.
  e.Type.Source = CallSourceModem;
  e.CurrentData = {0, 0, -87};
  log.updateEntry(e);
  settle();
  EXPECT_EQ(panel->BERLossRSSI->text(), "Bit errors: 0 RSSI: -87dBm");
}

TEST_F(PanelGui, TheDurationRunsInThePanelAndInTheLogWhileTheCallLasts) {
  CallLogEntry e = dmrCall("a");
  e.StartedTS = clock.wallNow() + 5s;  // the device's clock is ahead of ours
  log.updateEntry(e);
  settle();
  EXPECT_EQ(panel->duration->text(), "00:00.0s");
  beat();
  beat();
  EXPECT_EQ(panel->duration->text(), "00:00.2s");
  // Repeated updates of the call do not restart it.
  log.updateCurrentData("a", {1, 0, 0});
  log.updateTalkerAlias("a", "Alex");
  beat();
  EXPECT_EQ(panel->duration->text(), "00:00.3s");
  EXPECT_EQ(panel->msg->text(), "Alex");

  // The newest entry of the log ticks on the same beat.
  CallLogEntry b = dmrCall("b");
  log.updateEntry(b);
  settle();
  beat();
  EXPECT_EQ(newestLogDuration(), "00:03.1s");
  beat(2s);
  EXPECT_EQ(newestLogDuration(), "00:05.1s");
  EXPECT_EQ(panel->duration->text(), "00:05.1s");

  // The call ends: "No call ongoing.", and the task idles.
  b.Type.Ended = true;
  log.updateEntry(b);
  settle();
  EXPECT_EQ(panelTexts(), (Texts{"No call ongoing."}));
  EXPECT_EQ(panel->duration->text(), "00:00.0s");
  EXPECT_FALSE(clock.nextDeadline()) << "no call: the task does nothing at all";
}

// A page switch during a call: hidden and stopped, then shown again when the
// log hands it over, its duration counted from the call's start.
TEST_F(PanelGui, SwitchingAwayAndBackDuringACall) {
  log.updateEntry(dmrCall("a"));
  settle();
  beat();
  panel->hideCall();  // the page switch
  log.update();       // the connect page shown again
  settle();
  EXPECT_TRUE(panel->container->visible());
  beat(10s);
  EXPECT_EQ(panel->duration->text(), "00:13.1s");
}

// Which rows show for which call: the info lines, the message row and the
// cross-mode line only while they have a text, the tags line always; each
// call after another on the same panel, so a row must also hide again.
TEST_F(PanelGui, RowsShowForTheirData) {
  struct Case {
    const char* name;
    ModemMode mode;
    const char* dst;
    const char* src;
    const char* dstarMsg;
    const char* alias;
    CrossModeCallInfo cross;
    // Shown texts, "" for a hidden row.
    std::string dstInfo, srcInfo, msg;
    bool crossShown;
  } cases[] = {
      {"DMR with alias",
       ModemModeDMR,
       "91",
       "3100",
       "",
       "Alex",
       {},
       "ID: 91",
       "ID: 3100",
       "Alex",
       false},
      {"D-STAR, no message", ModemModeDSTAR, "CQCQCQ", "K1XYZ", "", "", {}, "", "", "", false},
      {"message and alias",
       ModemModeDMR,
       "91",
       "3100",
       "from the hill",
       "Alex",
       {"91", "", GroupCall, ModemModeDMR},
       "ID: 91",
       "ID: 3100",
       "from the hill",
       true},
      {"D-STAR message",
       ModemModeDSTAR,
       "CQCQCQ",
       "K1XYZ",
       "hello",
       "",
       {},
       "",
       "",
       "hello",
       false},
      {"cross-mode source only",
       ModemModeDMR,
       "91",
       "3100",
       "",
       "",
       {"", "3100", GroupCall, ModemModeDMR},
       "ID: 91",
       "ID: 3100",
       "",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallLogEntry e = dmrCall("call" + std::to_string(n++));
    e.Type.ModemMode = c.mode;
    e.Dst = c.dst;
    e.Src = c.src;
    e.DstarMsg = c.dstarMsg;
    e.TalkerAlias = c.alias;
    e.CrossMode = c.cross;
    log.updateEntry(e);
    settle();
    ASSERT_TRUE(panel->container->visible());
    // A row shows exactly while it has a text.
    const auto expectRow = [](kit::Text* t, nanogui::Widget* row, const std::string& want) {
      EXPECT_EQ(row->visible(), !want.empty()) << want;
      if (!want.empty()) {
        EXPECT_EQ(t->text(), want);
      }
    };
    expectRow(panel->dstInfo, panel->dstInfo, c.dstInfo);
    expectRow(panel->srcInfo, panel->srcInfo, c.srcInfo);
    expectRow(panel->msg, panel->msgContainer, c.msg);
    EXPECT_EQ(panel->crossModeInfo->visible(), c.crossShown);
    EXPECT_TRUE(panel->sourceTags->visible()) << "the tags line stays, also empty";
    // What the user sees of the block agrees.
    const Texts shown = panelTexts();
    for (const std::string& t : {c.dstInfo, c.srcInfo, c.msg}) {
      if (!t.empty()) {
        EXPECT_NE(std::find(shown.begin(), shown.end(), t), shown.end()) << t;
      }
    }
  }
}

// One new call, with the list rebuilt and the panel changed, reaches the
// screen as one relayout and one frame.
TEST_F(PanelGui, ANewCallCostsOneFrame) {
  for (const char* id : {"a", "b", "c"}) log.updateEntry(dmrCall(id));
  settle();
  const int frames = s->framesDrawn(), relayouts = s->relayouts();
  std::thread([&] { log.updateEntry(dmrCall("d")); }).join();
  settle();
  EXPECT_EQ(panel->shownId(), "d");
  EXPECT_EQ(list->childCount(), 4);
  EXPECT_EQ(s->framesDrawn() - frames, 1);
  EXPECT_EQ(s->relayouts() - relayouts, 1);
}

// The beat changes only the durations: with the panel and the log hidden,
// as on another tab, it draws nothing; with the panel shown it repaints the
// duration, not the window.
TEST_F(PanelGui, ABeatDrawsOnlyWhatItChangesOnScreen) {
  log.updateEntry(dmrCall("a"));
  settle();
  beat();
  box->setVisible(false);
  list->setVisible(false);
  s->relayout();
  settle();
  int frames = s->framesDrawn();
  for (int i = 0; i < 5; ++i) beat();
  EXPECT_EQ(s->framesDrawn(), frames);
  EXPECT_EQ(panel->duration->text(), "00:03.6s");

  box->setVisible(true);
  s->relayout();
  settle();
  frames = s->framesDrawn();
  beat();
  EXPECT_EQ(s->framesDrawn() - frames, 1);
  EXPECT_EQ(panel->duration->text(), "00:03.7s");
  const kit::Screen::Area a = s->lastRepaint();
  const nanogui::Vector2i at = panel->duration->absolutePosition();
  EXPECT_LE(a.y, at.y());
  EXPECT_GE(a.y + a.h, at.y() + panel->duration->height());
  EXPECT_LT(a.w * a.h, s->width() * s->height() / 20);
}

// The end of a call reaches the screen as one frame, though the duration
// task resets the hidden duration a moment later.
TEST_F(PanelGui, AnEndedCallCostsOneFrame) {
  log.updateEntry(dmrCall("a"));
  settle();
  beat();
  const int frames = s->framesDrawn();
  CallLogEntry ended = dmrCall("a");
  ended.Type.Ended = true;
  std::thread([&] { log.updateEntry(ended); }).join();
  s->processEvents(0);  // the panel's change, before the duration task's
  settle();
  EXPECT_FALSE(panel->container->visible());
  EXPECT_EQ(panel->duration->text(), "00:00.0s");
  EXPECT_EQ(s->framesDrawn() - frames, 1);
}

}  // namespace
}  // namespace kvn
