/*
 * Builds the texts the call log display shows for a CallLogEntry. callLogEntryTexts gathers all of
 * them and asks the callsign database for the destination and source names. durationText and
 * berLossRSSIText also serve alone for the 100 ms tick on the newest entry. A running call shows
 * elapsed time and live counters; an ended one shows its start time, total duration and overall
 * percentages.
 */
#include "calls/display.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "calls/csd.h"

namespace kvn {

namespace {

bool isC4FM(ModemMode m) {
  return m == ModemModeC4FM || m == ModemModeC4FMHalfDeviation;
}

// Output longer than 127 characters is cut to fit the buffer; an encoding error gives an empty
// string.
std::string format(const char* fmt, auto... args) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return n < 0 ? std::string() : std::string(buf, std::min<size_t>(n, sizeof buf - 1));
}

// 12-hour clock in the local zone: "3:04PM", "12:30AM".
std::string clockTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Hour 0 becomes 12, so 00:30 reads "12:30AM" and 12:30 reads "12:30PM".
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  return format("%d:%02d%s", hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace

const char* callLogBackgroundColor(bool ended) {
  return ended ? "disabledButton" : "selection";
}

// Each unit truncates: 75.46 s gives 1 min, 15 s, 460 ms, so 4 tenths and "01:15.4s".
std::string printDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::int64_t mins = d / 1min;
  nanoseconds rest = d - mins * 1min;
  std::int64_t secs = rest / 1s;
  rest -= secs * 1s;
  std::int64_t tenths = duration_cast<milliseconds>(rest).count() / 100;
  return format("%02" PRId64 ":%02" PRId64 ".%01" PRId64 "s", mins, secs, tenths);
}

std::string dstInfoWithReroute(const std::string& info, const CallLogEntryReroute& reroute) {
  if (!reroute.Rerouted) return info;
  if (info.empty()) return "Rerouted to " + reroute.OrigDst;
  return info + " (rerouted to " + reroute.OrigDst + ")";
}

std::string callMessage(const CallLogEntry& r) {
  // A D-STAR message takes precedence over the talker alias.
  return r.DstarMsg.empty() ? r.TalkerAlias : r.DstarMsg;
}

std::string callTypeLine(const CallLogEntry& r) {
  std::string kind = ToString(r.Type.GroupOrPrivateCall);
  // Capitalises an ASCII first letter, so a group C4FM voice call with DGID 5 reads "Group C4FM
  // (DN mode 1) voice call (DGID: 5)".
  if (!kind.empty() && kind[0] >= 'a' && kind[0] <= 'z') kind[0] = static_cast<char>(kind[0] - 32);
  std::string line = kind + " " + ToString(r.Type.ModemMode);
  bool c4fm = isC4FM(r.Type.ModemMode);
  if (c4fm) line += std::string(" (") + ToString(r.Type.C4FMMode) + ")";
  line += std::string(" ") + ToString(r.Type.Type) + " call";
  if (c4fm && r.C4FM.DGID != 0) line += format(" (DGID: %" PRId64 ")", r.C4FM.DGID);
  return line;
}

std::string sourceLine(const CallLogEntry& r) {
  return std::string("Source: ") + ToString(r.Type.Source);
}

// Tags appear in a fixed order, for example "(late entry, muted)"; with none set, the result is
// empty and has no parentheses.
std::string tagsLine(const CallEntryType& t) {
  std::string tags;
  auto add = [&](bool on, const char* tag) {
    if (!on) return;
    if (!tags.empty()) tags += ", ";
    tags += tag;
  };
  add(t.LateEntry, "late entry");
  add(t.Announcement, "announcement");
  add(t.EchoReply, "echo reply");
  add(t.Muted, "muted");
  return tags.empty() ? tags : "(" + tags + ")";
}

std::string crossModeLine(const CrossModeCallInfo& c) {
  return std::string("Sent as ") + ToString(c.ToModemMode) + " " + ToString(c.GroupOrPrivateCall) +
         " call dst " + c.Dst + " src " + c.Src;
}

// The cross-mode line is always built, but it is shown only when it names a destination or a
// source.
bool crossModeShown(const CrossModeCallInfo& c) {
  return !c.Dst.empty() || !c.Src.empty();
}

std::string durationText(const CallLogEntry& r, std::chrono::system_clock::time_point now) {
  if (!r.Type.Ended) {
    auto running = now - r.StartedTS;
    // A wall clock behind the start time shows zero rather than a negative time.
    if (running < running.zero()) running = running.zero();
    return printDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(running));
  }
  // For example, "At: 3:04PM 01:15.4s".
  return "At: " + clockTime(r.StartedTS) + " " + printDuration(r.Duration);
}

std::string berLossRSSIText(const CallLogEntry& r) {
  const auto& d = r.CurrentData;
  // Calls from the device source get no counters line, and neither do ended announcements.
  bool net = r.Type.Source == CallSourceNet, modem = r.Type.Source == CallSourceModem;
  if (!r.Type.Ended) {
    if (net) return format("Bit errors: %" PRId64 " Lost: %" PRId64, d.BitErrors, d.LostPackets);
    if (modem) return format("Bit errors: %" PRId64 " RSSI: %" PRId64 "dBm", d.BitErrors, d.RSSI);
    return "";
  }
  if (r.Type.Announcement) return "";
  double ber = r.TotalBERPercent, loss = r.TotalLossPercent;
  if (net) return format("Bit errors: %.1f%% Lost: %.1f%%", ber, loss);
  if (modem) return format("Bit errors: %.1f%% RSSI: %" PRId64 "dBm", ber, r.TotalRSSI);
  return "";
}

CallLogEntryTexts callLogEntryTexts(const CallLogEntry& r, csdType& csd,
                                    std::chrono::system_clock::time_point now) {
  CallLogEntryTexts t;
  t.background = callLogBackgroundColor(r.Type.Ended);
  // Only the destination lookup passes isDst, which decides the DMR talkgroup kind.
  auto dst = csd.printCallsignName(r.Dst, r.Type.ModemMode, r.Type.GroupOrPrivateCall, true);
  t.dst = dst.callsignName;
  t.dstInfo = dstInfoWithReroute(dst.info, r.Reroute);
  auto src = csd.printCallsignName(r.Src, r.Type.ModemMode, r.Type.GroupOrPrivateCall, false);
  t.src = src.callsignName;
  t.srcInfo = src.info;
  t.msg = callMessage(r);
  t.callType = callTypeLine(r);
  t.sourceInfo = sourceLine(r);
  t.sourceTags = tagsLine(r.Type);
  t.crossModeInfo = crossModeLine(r.CrossMode);
  t.crossModeShown = crossModeShown(r.CrossMode);
  t.duration = durationText(r, now);
  t.berLossRSSI = berLossRSSIText(r);
  return t;
}

}  // namespace kvn
