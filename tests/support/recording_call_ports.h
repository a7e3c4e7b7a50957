#pragma once
// A call-log list display and an ongoing-call panel that record what the
// call log asks of them.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calls/call_log.h"

namespace kvn::test {

class RecordingCallLogDisplay : public CallLogDisplay {
 public:
  struct Widgets : CallLogEntryWidgets {
    explicit Widgets(int n) : number(n) {}
    int number;  // 1 for the first entry made, and so on
    CallLogEntryTexts texts;
    int renders = 0;
  };

  std::shared_ptr<CallLogEntryWidgets> newEntry() override;
  void setEntry(CallLogEntryWidgets& w, const CallLogEntryTexts& t, bool redraw) override;
  void setDurationBERLossRSSI(CallLogEntryWidgets& w, const std::string& duration,
                              const std::string& berLossRSSI, bool redraw) override;
  void removeAll() override;
  void append(CallLogEntryWidgets& w) override;
  void remove(CallLogEntryWidgets& w) override;

  // The entries' numbers in the list, top first.
  std::vector<int> list() const;
  // The texts of the entry numbered n, as last set.
  CallLogEntryTexts texts(int n) const;
  int made() const;
  // Every operation in order: "new 3", "set 3", "set 3 redraw", "tick 1",
  // "removeAll", "append 2", "remove 1".
  std::vector<std::string> events() const;
  void clearEvents();

 private:
  mutable std::mutex mutex_;
  std::map<int, std::shared_ptr<Widgets>> byNumber_;  // kept past their entries
  std::vector<int> list_;
  std::vector<std::string> events_;
  int made_ = 0;
};

class RecordingOngoingCall : public OngoingCallPort {
 public:
  void updateOngoingCall(const CallLogEntry& e) override;
  void hideCall() override;
  std::vector<CallLogEntry> handedOff() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CallLogEntry> handedOff_;
};

}  // namespace kvn::test
