/*
 * Test doubles for the call log's ports. The display hands out numbered widget objects, keeps the
 * visible list as their numbers and logs every call as a short event string. The ongoing-call port
 * keeps every entry passed to it. Each method takes its object's mutex, so calls from several
 * threads do not race on the records.
 */
#include "support/recording_call_ports.h"

#include <algorithm>

namespace kvn::test {

namespace {
std::string redrawn(std::string what, bool redraw) {
  return redraw ? what + " redraw" : what;
}
}  // namespace

std::shared_ptr<CallLogEntryWidgets> RecordingCallLogDisplay::newEntry() {
  std::lock_guard g(mutex_);
  // Numbers start at 1 and are never reused; byNumber_ keeps each widget so texts() still works
  // after its entry is removed.
  auto w = std::make_shared<Widgets>(++made_);
  byNumber_[w->number] = w;
  events_.push_back("new " + std::to_string(w->number));
  return w;
}

void RecordingCallLogDisplay::setEntry(CallLogEntryWidgets& w, const CallLogEntryTexts& t,
                                       bool redraw) {
  std::lock_guard g(mutex_);
  // The cast holds only for widgets made by this class's newEntry.
  auto& r = static_cast<Widgets&>(w);
  r.texts = t;
  ++r.renders;
  // renders counts full sets only; the duration tick below changes two fields without counting.
  events_.push_back(redrawn("set " + std::to_string(r.number), redraw));
}

void RecordingCallLogDisplay::setDurationBERLossRSSI(CallLogEntryWidgets& w,
                                                     const std::string& duration,
                                                     const std::string& berLossRSSI, bool redraw) {
  std::lock_guard g(mutex_);
  auto& r = static_cast<Widgets&>(w);
  r.texts.duration = duration;
  r.texts.berLossRSSI = berLossRSSI;
  events_.push_back(redrawn("tick " + std::to_string(r.number), redraw));
}

void RecordingCallLogDisplay::removeAll() {
  std::lock_guard g(mutex_);
  // Only the visible list is cleared; widgets and their texts stay in byNumber_.
  list_.clear();
  events_.push_back("removeAll");
}

void RecordingCallLogDisplay::append(CallLogEntryWidgets& w) {
  std::lock_guard g(mutex_);
  int n = static_cast<Widgets&>(w).number;
  list_.push_back(n);
  events_.push_back("append " + std::to_string(n));
}

void RecordingCallLogDisplay::remove(CallLogEntryWidgets& w) {
  std::lock_guard g(mutex_);
  int n = static_cast<Widgets&>(w).number;
  // std::erase drops every occurrence of n, so an entry appended twice leaves the list in one
  // call.
  std::erase(list_, n);
  events_.push_back("remove " + std::to_string(n));
}

std::vector<int> RecordingCallLogDisplay::list() const {
  std::lock_guard g(mutex_);
  return list_;
}

CallLogEntryTexts RecordingCallLogDisplay::texts(int n) const {
  std::lock_guard g(mutex_);
  auto it = byNumber_.find(n);
  // An unknown number gives default-constructed texts.
  return it == byNumber_.end() ? CallLogEntryTexts{} : it->second->texts;
}

int RecordingCallLogDisplay::made() const {
  std::lock_guard g(mutex_);
  return made_;
}

std::vector<std::string> RecordingCallLogDisplay::events() const {
  std::lock_guard g(mutex_);
  return events_;
}

void RecordingCallLogDisplay::clearEvents() {
  std::lock_guard g(mutex_);
  events_.clear();
}

void RecordingOngoingCall::updateOngoingCall(const CallLogEntry& e) {
  std::lock_guard g(mutex_);
  handedOff_.push_back(e);
}

// Hiding is neither recorded nor clears handedOff_.
void RecordingOngoingCall::hideCall() {}

std::vector<CallLogEntry> RecordingOngoingCall::handedOff() const {
  std::lock_guard g(mutex_);
  return handedOff_;
}

void RecordingOngoingCall::clear() {
  std::lock_guard g(mutex_);
  handedOff_.clear();
}

}  // namespace kvn::test
