/*
 * Tests the free functions that turn a CallLogEntry into the text lines of its widget: duration,
 * reroute, message, call type, source, tags, cross-mode and counters. It also tests
 * callLogEntryTexts, which gathers all of them together with names from the callsign database.
 * Ended calls show their local start time, so ZoneGuard fixes the process time zone around those
 * checks.
 */
#include "calls/display.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "calls/csd.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

// 2024-01-01T00:00:00Z
const Time kMidnight{std::chrono::seconds(1704067200)};

// Sets TZ and calls tzset so local time conversions use the given POSIX zone. The destructor
// always restores UTC0.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
};

// Builds an ended call from the given source, with every other field left at its default.
CallLogEntry ended(CallSource source) {
  CallLogEntry e;
  e.Type.Ended = true;
  e.Type.Source = source;
  return e;
}

TEST(CallTexts, PrintDuration) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Tenths are truncated, not rounded: 59999 ms gives 59.9 and 99 ms gives 0.0. Minutes go past 99
  // without wrapping.
  const Case cases[] = {
      {0ns, "00:00.0s"},     {65432ms, "01:05.4s"},
      {59999ms, "00:59.9s"}, {nanoseconds(59999999999), "00:59.9s"},
      {100min, "100:00.0s"}, {61min + 1s + 100ms, "61:01.1s"},
      {99ms, "00:00.0s"},    {nanoseconds(12300000256), "00:12.3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(printDuration(c.d), c.want) << c.d.count();
}

TEST(CallTexts, Reroute) {
  // With empty info the reroute alone is shown, capitalised; otherwise it is appended in
  // parentheses.
  EXPECT_EQ(dstInfoWithReroute("", {true, "9"}), "Rerouted to 9");
  EXPECT_EQ(dstInfoWithReroute("ID: 91", {true, "9"}), "ID: 91 (rerouted to 9)");
  EXPECT_EQ(dstInfoWithReroute("ID: 91", {false, "9"}), "ID: 91");
}

TEST(CallTexts, Message) {
  CallLogEntry e;
  e.TalkerAlias = "ta";
  EXPECT_EQ(callMessage(e), "ta");
  e.DstarMsg = "msg";
  // A D-STAR message takes precedence over the talker alias.
  EXPECT_EQ(callMessage(e), "msg");
}

TEST(CallTexts, CallTypeLine) {
  struct Case {
    ModemMode mode;
    GroupOrPrivateCall kind;
    CallType type;
    C4FMMode c4fm;
    std::int64_t dgid;
    const char* want;
  };
  // Lines read "Group|Private, mode, optional (C4FM mode), voice|data call, optional (DGID: n)".
  // The C4FM part appears only for the C4FM modes, and the DGID only where it is nonzero in those
  // rows. Unknown values fall back to "Unknown", "N/A" and "unknown".
  const Case cases[] = {
      {ModemModeDMR, GroupCall, CallTypeVoice, C4FMModeVD2, 12, "Group DMR voice call"},
      {ModemModeDSTAR, PrivateCall, CallTypeVoice, C4FMModeVW, 0, "Private D-STAR voice call"},
      {ModemModeC4FM, GroupCall, CallTypeVoice, C4FMModeVD2, 12,
       "Group C4FM (DN mode 2) voice call (DGID: 12)"},
      {ModemModeC4FM, GroupCall, CallTypeData, C4FMModeFRWiresX, 0,
       "Group C4FM (Wires-X) data call"},
      {ModemModeC4FMHalfDeviation, PrivateCall, CallTypeVoice, C4FMModeVD1, 3,
       "Private C4FM/Half (DN mode 1) voice call (DGID: 3)"},
      {static_cast<ModemMode>(9), static_cast<GroupOrPrivateCall>(5), static_cast<CallType>(2),
       static_cast<C4FMMode>(9), 4, "Unknown N/A unknown call"},
      {ModemModeC4FM, GroupCall, CallTypeVoice, static_cast<C4FMMode>(7), 0,
       "Group C4FM (unknown) voice call"},
  };
  for (const auto& c : cases) {
    CallLogEntry e;
    e.Type.ModemMode = c.mode;
    e.Type.GroupOrPrivateCall = c.kind;
    e.Type.Type = c.type;
    e.Type.C4FMMode = c.c4fm;
    e.C4FM.DGID = c.dgid;
    EXPECT_EQ(callTypeLine(e), c.want);
  }
}

TEST(CallTexts, SourceAndTags) {
  CallLogEntry e;
  EXPECT_EQ(sourceLine(e), "Source: net");
  e.Type.Source = static_cast<CallSource>(7);
  EXPECT_EQ(sourceLine(e), "Source: unknown");
  CallEntryType t;
  EXPECT_EQ(tagsLine(t), "");
  t.LateEntry = t.Muted = true;
  // Tags keep the fixed order late entry, announcement, echo reply, muted, joined by ", " inside
  // parentheses.
  EXPECT_EQ(tagsLine(t), "(late entry, muted)");
  t.Announcement = t.EchoReply = true;
  EXPECT_EQ(tagsLine(t), "(late entry, announcement, echo reply, muted)");
  t.LateEntry = t.Muted = t.Announcement = false;
  t.Timeout = true;  // not a tag
  EXPECT_EQ(tagsLine(t), "(echo reply)");
}

TEST(CallTexts, CrossModeLine) {
  CrossModeCallInfo c{"91", "3100", GroupCall, ModemModeDMR};
  EXPECT_EQ(crossModeLine(c), "Sent as DMR group call dst 91 src 3100");
  EXPECT_TRUE(crossModeShown(c));
  c.ToModemMode = static_cast<ModemMode>(9);
  c.GroupOrPrivateCall = PrivateCall;
  EXPECT_EQ(crossModeLine(c), "Sent as N/A private call dst 91 src 3100");
  // Shown when dst or src is non-empty; hidden only when both are empty.
  EXPECT_FALSE(crossModeShown({"", "", GroupCall, ModemModeDMR}));
  EXPECT_TRUE(crossModeShown({"", "x", GroupCall, ModemModeDMR}));
}

TEST(CallTexts, DurationOfOngoingAndEndedCalls) {
  ZoneGuard zone("UTC0");
  CallLogEntry e;
  e.StartedTS = kMidnight;
  // An ongoing call shows now minus start: 83.4 s gives "01:23.4s".
  EXPECT_EQ(durationText(e, kMidnight + 83400ms), "01:23.4s");
  e.StartedTS = kMidnight + 5s;  // in the future: counts as now
  EXPECT_EQ(durationText(e, kMidnight), "00:00.0s");

  e.Type.Ended = true;
  e.Duration = 83400ms;
  struct Case {
    Time start;
    const char* want;
  };
  // An ended call shows "At: ", then its local start in 12-hour form without seconds or a leading
  // zero, then the stored Duration. For example, 21:05:59 gives "9:05PM" and 00:30 gives
  // "12:30AM".
  const Case cases[] = {
      {kMidnight + 21h + 5min + 59s, "At: 9:05PM 01:23.4s"},
      {kMidnight + 30min, "At: 12:30AM 01:23.4s"},
      {kMidnight + 12h + 1min, "At: 12:01PM 01:23.4s"},
      {kMidnight + 11h + 59min, "At: 11:59AM 01:23.4s"},
      {kMidnight + 15h + 4min, "At: 3:04PM 01:23.4s"},
  };
  for (const auto& c : cases) {
    e.StartedTS = c.start;
    EXPECT_EQ(durationText(e, kMidnight), c.want);
  }
  // The start shown in the local zone.
  ZoneGuard east("XST-2");
  // XST-2 is a POSIX zone two hours east of UTC, so 19:05 UTC reads as 21:05, shown as "9:05PM".
  e.StartedTS = kMidnight + 19h + 5min;
  EXPECT_EQ(durationText(e, kMidnight), "At: 9:05PM 01:23.4s");
}

TEST(CallTexts, CountersBySource) {
  CallLogEntry e;
  e.CurrentData = {12, 3, -87};
  // Ongoing calls show the raw CurrentData counters: lost frames for net, RSSI for modem, nothing
  // for device.
  EXPECT_EQ(berLossRSSIText(e), "Bit errors: 12 Lost: 3");
  e.Type.Source = CallSourceModem;
  EXPECT_EQ(berLossRSSIText(e), "Bit errors: 12 RSSI: -87dBm");
  e.Type.Source = CallSourceDevice;
  EXPECT_EQ(berLossRSSIText(e), "");
  e.Type.Source = CallSourceNet;
  e.Type.Announcement = true;  // ongoing: counted like any call
  EXPECT_EQ(berLossRSSIText(e), "Bit errors: 12 Lost: 3");

  CallLogEntry net = ended(CallSourceNet);
  net.TotalBERPercent = 0.3f;
  net.TotalLossPercent = 1.0f;
  // Ended calls show the total percentages with one decimal.
  EXPECT_EQ(berLossRSSIText(net), "Bit errors: 0.3% Lost: 1.0%");
  CallLogEntry modem = ended(CallSourceModem);
  modem.TotalBERPercent = 2.45f;  // 2.4500000476...: rounds up
  modem.TotalRSSI = -95;
  EXPECT_EQ(berLossRSSIText(modem), "Bit errors: 2.5% RSSI: -95dBm");
  EXPECT_EQ(berLossRSSIText(ended(CallSourceDevice)), "");
  EXPECT_EQ(berLossRSSIText(ended(static_cast<CallSource>(9))), "");
  net.Type.Announcement = true;
  // An ended announcement shows no counters, unlike an ongoing one.
  EXPECT_EQ(berLossRSSIText(net), "");
}

TEST(CallTexts, AllTextsOfACall) {
  ZoneGuard zone("UTC0");
  csdOptions o;
  o.baseUrl = "http://127.0.0.1:9";  // lookups stay queued
  csdType db(o);
  db.addOrUpdate({csdIDTypeDMR, 3100, "N0CALL", "Nina"});
  CallLogEntry e;
  e.Dst = "3101";
  e.Src = "3100";
  e.Type.ModemMode = ModemModeDMR;
  e.Type.GroupOrPrivateCall = PrivateCall;
  e.Type.Ended = true;
  e.Type.LateEntry = true;
  e.StartedTS = kMidnight + 13h;
  e.Duration = 2s;
  e.TalkerAlias = "Nina";
  // Destination 3101 has no entry and its lookup only queues, so it stays bare.
  CallLogEntryTexts t = callLogEntryTexts(e, db, kMidnight);
  CallLogEntryTexts want;
  // An ended call gets the "disabledButton" background.
  want.background = "disabledButton";
  want.dst = "3101";
  want.src = "N0CALL (Nina)";
  want.srcInfo = "ID: 3100";
  want.msg = "Nina";
  want.callType = "Private DMR voice call";
  want.sourceInfo = "Source: net";
  want.sourceTags = "(late entry)";
  // A default cross-mode record still yields a line in the gathered texts.
  want.crossModeInfo = "Sent as Idle group call dst  src ";
  want.duration = "At: 1:00PM 00:02.0s";
  want.berLossRSSI = "Bit errors: 0.0% Lost: 0.0%";
  EXPECT_EQ(t, want);
}

}  // namespace
}  // namespace kvn
