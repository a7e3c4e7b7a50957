/*
 * Turns a call-log entry into one text line and stores it under a mutex that line() also takes,
 * logging only when the line differs from the last one.
 */
#include "ui/ongoing_call_standin.h"

#include "platform/log.h"

namespace kvn {

std::string ongoingCallLine(const CallLogEntry& e) {
  // An ended call gives the empty line, so it reads as hidden, the same as hideCall.
  if (e.Type.Ended) return {};
  return "Ongoing call: " + callTypeLine(e) + " to " + e.Dst + " from " + e.Src;
}

void ongoingCallStandIn::updateOngoingCall(const CallLogEntry& e) {
  show(ongoingCallLine(e));
}

void ongoingCallStandIn::hideCall() {
  show({});
}

void ongoingCallStandIn::show(std::string line) {
  std::lock_guard lock(mutex_);
  // Counter updates come many times a second: log changes only.
  if (line == line_) return;
  line_ = std::move(line);
  logLine(line_.empty() ? "Ongoing call: none" : line_);
}

std::string ongoingCallStandIn::line() const {
  std::lock_guard lock(mutex_);
  return line_;
}

}  // namespace kvn
