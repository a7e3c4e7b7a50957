// Stands in for the connect page's ongoing-call panel until the panel is
// built: it logs one line whenever the call shown changes.
#pragma once

#include <mutex>
#include <string>

#include "calls/call_log.h"

namespace kvn {

// The line for the newest call: "Ongoing call: Group DMR voice call to 91
// from 3100", or empty when the call has ended.
std::string ongoingCallLine(const CallLogEntry& e);

class ongoingCallStandIn : public OngoingCallPort {
 public:
  // With the log's mutex held: records and logs, never waits.
  void updateOngoingCall(const CallLogEntry& e) override;
  void hideCall() override;
  // What the panel would show now; empty while hidden.
  std::string line() const;

 private:
  void show(std::string line);

  mutable std::mutex mutex_;
  std::string line_;
};

}  // namespace kvn
