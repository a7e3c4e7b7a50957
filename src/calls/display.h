#pragma once
// The texts of one call, as the call log's entries and the ongoing-call
// panel show them. Pure functions; the widget layer only places them.
#include <chrono>
#include <string>
#include <string_view>

#include "calls/call_log_entry.h"

namespace kvn {

class csdType;

// How a text is drawn: a colour of the theme by name, a size (0: the
// theme's text size) and whether it is bold.
struct TextLook {
  const char* color;
  float size;
  bool bold;
};

inline constexpr TextLook callLogLabelLook{"disabled", 0, true};   // "To:", "From:"
inline constexpr TextLook callLogNameLook{"foreground", 0, true};  // dst, src
// dstInfo, srcInfo, the "Msg:" label, msg and the six lines below them.
inline constexpr TextLook callLogDetailLook{"disabled", 12, false};

// The theme colour that fills an entry's background.
const char* callLogBackgroundColor(bool ended);  // "disabledButton" / "selection"

// "MM:SS.Ts": minutes not wrapped at 60, every division truncated.
std::string printDuration(std::chrono::nanoseconds d);

// The destination info with the reroute wording.
std::string dstInfoWithReroute(const std::string& info, const CallLogEntryReroute& reroute);
// DstarMsg when set, else TalkerAlias.
std::string callMessage(const CallLogEntry& r);
std::string callTypeLine(const CallLogEntry& r);  // "Group DMR voice call"
std::string sourceLine(const CallLogEntry& r);    // "Source: net"
std::string tagsLine(const CallEntryType& t);     // "(late entry, muted)" or ""
std::string crossModeLine(const CrossModeCallInfo& c);
bool crossModeShown(const CrossModeCallInfo& c);
// An ongoing call's running time up to now, or "At: 3:04PM 01:23.4s" for an
// ended one (its start in the local time zone).
std::string durationText(const CallLogEntry& r, std::chrono::system_clock::time_point now);
// The error counters line; empty for sources other than net and modem and
// for an ended announcement.
std::string berLossRSSIText(const CallLogEntry& r);

// Every text of a call. Visibility: an info, the message row and the
// cross-mode line are shown when their text is non-empty (crossModeShown).
struct CallLogEntryTexts {
  std::string_view background;  // a theme colour name; compared by text
  std::string dst, dstInfo;
  std::string src, srcInfo;
  std::string msg;
  std::string callType;
  std::string sourceInfo;
  std::string sourceTags;
  std::string crossModeInfo;
  bool crossModeShown = false;
  std::string duration;
  std::string berLossRSSI;
  friend bool operator==(const CallLogEntryTexts&, const CallLogEntryTexts&) = default;
};

// Asks the callsign database for the destination and the source, which may
// queue lookups; call it holding the call log's mutex (taken before the
// database's).
CallLogEntryTexts callLogEntryTexts(const CallLogEntry& r, csdType& csd,
                                    std::chrono::system_clock::time_point now);

}  // namespace kvn
