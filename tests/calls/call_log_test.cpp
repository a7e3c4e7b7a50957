/*
 * Exercises callLogType, the bounded list of recent calls, through a recording display and a
 * recording ongoing-call panel. Each test drives updateEntry and the per-field update methods,
 * switches the online state or advances a FakeClock. It then checks the stored IDs, the widget
 * event sequence and the entries handed to the panel. The callsign database points at an
 * unreachable port, so names come only from entries added directly. The fixture inits the log with
 * the display and attaches the panel before any call is recorded.
 */
#include "calls/call_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calls/csd.h"
#include "platform/clock.h"
#include "support/calls_access.h"
#include "support/recording_call_ports.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;

// Builds a D-STAR call whose source text comes from its ID, e.g. "c3" gives "src-c3", so widgets
// can be told apart.
CallLogEntry call(const std::string& id, bool ended = false) {
  CallLogEntry e;
  e.ID = id;
  e.Dst = "91";
  e.Src = "src-" + id;
  e.Type.ModemMode = ModemModeDSTAR;
  e.Type.Ended = ended;
  return e;
}

class CallLog : public ::testing::Test {
 protected:
  CallLog() {
    log.init(display);
    log.setOngoingCallPort(panel);
  }
  // IDs newest first, read through the test access helper.
  std::vector<std::string> ids() { return callLogTestAccess::ids(log); }
  std::vector<std::string> handedOffIDs() {
    std::vector<std::string> out;
    for (const auto& e : panel.handedOff()) out.push_back(e.ID);
    return out;
  }
  // Adds c1 to cn in order, so cn is the newest.
  void fill(int n) {
    for (int i = 1; i <= n; ++i) log.updateEntry(call("c" + std::to_string(i)));
  }

  FakeClock clock;
  csdType db{[] {
    csdOptions o;
    o.baseUrl = "http://127.0.0.1:9";  // lookups stay queued
    return o;
  }()};
  test::RecordingCallLogDisplay display;
  test::RecordingOngoingCall panel;
  // Declared after clock and db, since members are initialised in declaration order and the log
  // takes both.
  callLogType log{db, clock};
};

// Eleven calls into a log that keeps ten: the oldest, c1, is dropped and its widget removed.
TEST_F(CallLog, ElevenCallsKeepTheTenNewest) {
  fill(11);
  EXPECT_EQ(ids(), (std::vector<std::string>{"c11", "c10", "c9", "c8", "c7", "c6", "c5", "c4", "c3",
                                             "c2"}));
  // Widgets numbered in the order the calls came: c1's (1) is gone.
  EXPECT_EQ(display.list(), (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
  auto ev = display.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "remove 1"), ev.end());
  EXPECT_TRUE(panel.handedOff().empty());  // offline
}

TEST_F(CallLog, AnUpdateOfTheThirdCallStaysInPlace) {
  fill(5);
  log.setOnline(true);
  display.clearEvents();
  panel.clear();
  // getEntry returns an entry by value; the changed one is fed back as a second record with the
  // same ID.
  CallLogEntry third = log.getEntry("c3");
  third.Src = "new source";
  log.updateEntry(third);
  EXPECT_EQ(ids(), (std::vector<std::string>{"c5", "c4", "c3", "c2", "c1"}));
  EXPECT_EQ(handedOffIDs(), std::vector<std::string>{"c5"});  // always the newest
  // Only its own widgets are set again; no new widgets, no rebuild.
  EXPECT_EQ(display.events(), std::vector<std::string>{"set 3 redraw"});
  EXPECT_EQ(display.texts(3).src, "new source");
  EXPECT_EQ(display.list(), (std::vector<int>{5, 4, 3, 2, 1}));
}

TEST_F(CallLog, RecordUpdatesReplaceTheirField) {
  fill(2);
  log.setOnline(true);
  panel.clear();
  log.updateCurrentData("c1", {12, 3, -80});
  log.updateDstarMsg("c1", "hello");
  log.updateTalkerAlias("c1", "alias");
  CrossModeCallInfo x{"91", "3100", GroupCall, ModemModeDMR};
  log.updateCrossModeCallInfo("c1", x);
  CallLogEntry e = log.getEntry("c1");
  EXPECT_EQ(e.CurrentData, (CallLogEntryCurrentData{12, 3, -80}));
  EXPECT_EQ(e.DstarMsg, "hello");
  EXPECT_EQ(e.TalkerAlias, "alias");
  EXPECT_EQ(e.CrossMode, x);
  // Each of the four field updates hands off the newest call, c2, even though c1 was the one
  // changed.
  EXPECT_EQ(handedOffIDs(), (std::vector<std::string>{"c2", "c2", "c2", "c2"}));
  auto t = display.texts(1);
  EXPECT_EQ(t.msg, "hello");
  EXPECT_EQ(t.crossModeInfo, "Sent as DMR group call dst 91 src 3100");
  EXPECT_EQ(t.berLossRSSI, "Bit errors: 12 Lost: 3");
  // A second record for the call keeps what the updates gave it.
  CallLogEntry again = call("c1");
  again.CurrentData = e.CurrentData;
  again.TalkerAlias = e.TalkerAlias;
  log.updateEntry(again);
  EXPECT_EQ(log.getEntry("c1").TalkerAlias, "alias");
}

TEST_F(CallLog, UnknownIDsChangeNothing) {
  fill(3);
  log.setOnline(true);
  display.clearEvents();
  panel.clear();
  log.updateCurrentData("nope", {1, 2, 3});
  log.updateDstarMsg("nope", "m");
  log.updateTalkerAlias("nope", "t");
  log.updateCrossModeCallInfo("nope", {"a", "b", GroupCall, ModemModeDMR});
  EXPECT_TRUE(display.events().empty());
  EXPECT_TRUE(panel.handedOff().empty());
  // An unknown ID reads back as a default-constructed entry.
  EXPECT_EQ(log.getEntry("nope"), CallLogEntry{});
  EXPECT_EQ(ids(), (std::vector<std::string>{"c3", "c2", "c1"}));
}

// Offline, the alias is stored and widgets are still set, but no event carries a redraw and
// nothing reaches the panel.
TEST_F(CallLog, OfflineRecordsButHandsNothingOffAndRedrawsNothing) {
  fill(2);
  log.updateTalkerAlias("c2", "x");
  log.update();
  EXPECT_TRUE(panel.handedOff().empty());
  for (const auto& ev : display.events()) EXPECT_EQ(ev.find("redraw"), std::string::npos) << ev;
  EXPECT_EQ(display.list(), (std::vector<int>{2, 1}));
}

TEST_F(CallLog, GoingOnline) {
  log.setOnline(true);  // empty: nothing handed off
  EXPECT_TRUE(panel.handedOff().empty());
  log.setOnline(false);

  log.updateEntry(call("old", true));
  log.updateEntry(call("new", true));
  EXPECT_TRUE(panel.handedOff().empty());
  // Going online hands off the newest entry once, even when it has ended.
  log.setOnline(true);
  auto h = panel.handedOff();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].ID, "new");
  EXPECT_TRUE(h[0].Type.Ended);  // the panel hides itself for it
  // Online, a new call rebuilds the list with redraws and is handed off.
  display.clearEvents();
  log.updateEntry(call("newest"));
  EXPECT_EQ(handedOffIDs(), (std::vector<std::string>{"new", "newest"}));
  // A new call while online gets its widget created and set. The whole list is then rebuilt newest
  // first, each widget set with a redraw before it is appended.
  EXPECT_EQ(display.events(), (std::vector<std::string>{"new 3", "set 3 redraw", "removeAll",
                                                        "set 3 redraw", "append 3", "set 2 redraw",
                                                        "append 2", "set 1 redraw", "append 1"}));
}

TEST_F(CallLog, GoingOfflineEmptiesTheLog) {
  fill(3);
  log.setOnline(true);
  panel.clear();
  // Going offline clears both the entries and the shown list. Later updates for a former ID are
  // ignored, and neither a render nor a tick hands anything off.
  log.setOnline(false);
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(display.list().empty());
  log.updateTalkerAlias("c3", "late");
  log.update();
  log.updateFirstEntry();
  EXPECT_TRUE(panel.handedOff().empty());
  EXPECT_EQ(log.getEntry("c3"), CallLogEntry{});
}

TEST_F(CallLog, TheTickRendersTheNewestDurationOnly) {
  log.updateFirstEntry();  // empty: nothing
  EXPECT_TRUE(display.events().empty());
  CallLogEntry first = call("a");
  // Start stamps come from the fake clock, so the duration can be advanced exactly.
  first.StartedTS = clock.wallNow();
  log.updateEntry(first);
  CallLogEntry second = call("b");
  second.StartedTS = clock.wallNow();
  second.Type.Source = CallSourceModem;
  // A modem source makes the counter line show RSSI instead of lost frames.
  second.CurrentData = {0, 0, -87};
  log.updateEntry(second);
  log.setOnline(true);
  display.clearEvents();
  // After 5 s the tick re-renders only the newest widget, 2. Widget 1 keeps the text it got when
  // added at time zero.
  clock.advance(5s);
  log.updateFirstEntry();
  EXPECT_EQ(display.events(), std::vector<std::string>{"tick 2 redraw"});
  EXPECT_EQ(display.texts(2).duration, "00:05.0s");
  EXPECT_EQ(display.texts(2).berLossRSSI, "Bit errors: 0 RSSI: -87dBm");
  EXPECT_EQ(display.texts(1).duration, "00:00.0s");
}

TEST_F(CallLog, NamesComeFromTheCallsignDatabase) {
  // The DMR group destination "91" is looked up as a talkgroup, so this DMRTG entry supplies its
  // name.
  db.addOrUpdate({csdIDTypeDMRTG, 91, "", "World"});
  CallLogEntry e = call("a");
  e.Type.ModemMode = ModemModeDMR;
  // The reroute target is appended to the destination info line.
  e.Reroute = {true, "9"};
  log.updateEntry(e);
  auto t = display.texts(1);
  EXPECT_EQ(t.dst, "World");
  EXPECT_EQ(t.dstInfo, "ID: 91 (rerouted to 9)");
  EXPECT_EQ(t.src, "src-a");  // not a number: no lookup
  // An ongoing call gets the "selection" background.
  EXPECT_EQ(t.background, std::string("selection"));
}

// Each of the 2000 calls brings a new DMR source ID. The lookup queue is capped at 256, and
// trimming keeps the IDs of the ten calls still in the log.
TEST_F(CallLog, AFloodOfNewIDsKeepsTheLookupsOfTheCallsInTheLog) {
  // The database is never started here: every lookup stays queued.
  std::vector<std::string> inLog;
  for (int i = 0; i < 2000; ++i) {
    CallLogEntry e = call("f" + std::to_string(i));
    e.Type.ModemMode = ModemModeDMR;
    e.Src = std::to_string(3100000 + i);
    log.updateEntry(e);
    if (i >= 1990) inLog.push_back("/api/v2/dmrid/" + e.Src);
  }
  const std::vector<csdNetDBQueryEntry> waiting = csdTestAccess::queued(db);
  EXPECT_EQ(waiting.size(), 256u);
  for (const auto& want : inLog) {
    bool queued = false;
    for (const auto& q : waiting) queued |= q.url.ends_with(want);
    EXPECT_TRUE(queued) << want;
  }
  // The one being carried out is never dropped.
  EXPECT_TRUE(waiting.front().url.ends_with("/api/v2/dmrid/3100000"));
}

}  // namespace
}  // namespace kvn
