/*
 * Keeps the session's calls newest first and mirrors every change into a list display and an
 * ongoing-call panel, all under one mutex. Before init and setOngoingCallPort, the display and
 * panel are ones that do nothing. Each public operation takes the mutex and opens a Changes guard,
 * so its display calls are bracketed by beginChanges and endChanges. A change re-renders either
 * one entry through updateContainer, which makes widgets lazily and fills them from
 * callLogEntryTexts, or the whole list through updateInternal. While online, the front entry is
 * handed to the panel.
 */
#include "calls/call_log.h"

#include "calls/csd.h"

namespace kvn {

namespace {

// Makes empty widget objects and ignores every other call, so entries still get non-null widgets
// before init.
class NoDisplay : public CallLogDisplay {
 public:
  std::shared_ptr<CallLogEntryWidgets> newEntry() override {
    return std::make_shared<CallLogEntryWidgets>();
  }
  void setEntry(CallLogEntryWidgets&, const CallLogEntryTexts&, bool) override {}
  void setDurationBERLossRSSI(CallLogEntryWidgets&, const std::string&, const std::string&,
                              bool) override {}
  void removeAll() override {}
  void append(CallLogEntryWidgets&) override {}
  void remove(CallLogEntryWidgets&) override {}
};

// Allocated once and never freed, so the reference stays valid for as long as the program runs.
NoDisplay& noDisplay() {
  static NoDisplay* d = new NoDisplay;
  return *d;
}

// A panel whose methods all keep their do-nothing defaults.
OngoingCallPort& noPanel() {
  static OngoingCallPort* p = new OngoingCallPort;
  return *p;
}

// One operation's changes, shown together.
class Changes {
 public:
  // Declared after the MutexLock in each operation, so it is destroyed first and endChanges runs
  // with the mutex still held, early returns included.
  explicit Changes(CallLogDisplay& d) : d_(d) { d_.beginChanges(); }
  ~Changes() { d_.endChanges(); }
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

 private:
  CallLogDisplay& d_;
};

}  // namespace

callLogType::callLogType(csdType& csd, Clock& clock)
    : csd_(csd), clock_(clock), display_(&noDisplay()), ongoing_(&noPanel()) {}

void callLogType::init(CallLogDisplay& display) {
  MutexLock lock(mutex);
  // Nothing is rendered here: entries get widgets from the new display at their next
  // updateContainer, and enter its list only at the next full rebuild.
  display_ = &display;
  // Widgets of the display before belong to it alone.
  for (auto& e : entries) e.widgets.reset();
}

void callLogType::setOngoingCallPort(OngoingCallPort& port) {
  MutexLock lock(mutex);
  ongoing_ = &port;
}

// Exact ID match by linear scan over at most CallLogMaxLength entries; the first match wins.
CallLogGUIEntry* callLogType::findInternal(const std::string& id) {
  for (auto& e : entries) {
    if (e.entry.ID == id) return &e;
  }
  return nullptr;
}

// Only the front entry is handed on, and never while offline.
void callLogType::handOffNewestInternal() {
  if (online && !entries.empty()) ongoing_->updateOngoingCall(entries.front().entry);
}

// A default-constructed entry signals an unknown id.
CallLogEntry callLogType::getEntry(const std::string& id) {
  MutexLock lock(mutex);
  if (auto* e = findInternal(id)) return e->entry;
  return {};
}

// For a known ID, the record is replaced in place and only its widgets are refreshed. A new ID
// goes to the front, and an eleventh call drops the oldest entry and its widgets before the whole
// list is rebuilt.
void callLogType::updateEntry(CallLogEntry e) {
  MutexLock lock(mutex);
  Changes changes(*display_);
  if (auto* found = findInternal(e.ID)) {
    found->entry = std::move(e);
    handOffNewestInternal();
    updateContainer(*found);
    return;
  }
  CallLogGUIEntry added{std::move(e), nullptr};
  updateContainer(added);
  entries.insert(entries.begin(), std::move(added));
  if (entries.size() > CallLogMaxLength) {
    // Null when the entry was never rendered since init, so there is nothing to remove.
    if (entries.back().widgets) display_->remove(*entries.back().widgets);
    entries.pop_back();
  }
  updateInternal();
}

// An unknown id is ignored. The change runs synchronously under the lock, so lambdas may capture
// by reference.
template <class F>
void callLogType::updateRecord(const std::string& id, F&& change) {
  MutexLock lock(mutex);
  Changes changes(*display_);
  auto* e = findInternal(id);
  if (!e) return;
  change(e->entry);
  handOffNewestInternal();
  updateContainer(*e);
}

void callLogType::updateCurrentData(const std::string& id, CallLogEntryCurrentData d) {
  updateRecord(id, [&](CallLogEntry& r) { r.CurrentData = d; });
}

void callLogType::updateDstarMsg(const std::string& id, std::string msg) {
  updateRecord(id, [&](CallLogEntry& r) { r.DstarMsg = std::move(msg); });
}

void callLogType::updateTalkerAlias(const std::string& id, std::string ta) {
  updateRecord(id, [&](CallLogEntry& r) { r.TalkerAlias = std::move(ta); });
}

void callLogType::updateCrossModeCallInfo(const std::string& id, CrossModeCallInfo d) {
  updateRecord(id, [&](CallLogEntry& r) { r.CrossMode = std::move(d); });
}

// Full rebuild; the app's callsign database calls this when a network lookup finds a name.
void callLogType::update() {
  MutexLock lock(mutex);
  Changes changes(*display_);
  updateInternal();
}

void callLogType::updateInternal() {
  display_->removeAll();
  // Starts a new rendering pass in the database before any name is looked up, even when the list
  // is empty.
  csd_.beginLogRendering();
  if (entries.empty()) return;
  handOffNewestInternal();
  // Entries are appended newest first, matching their order in the vector.
  for (auto& e : entries) {
    updateContainer(e);
    display_->append(*e.widgets);
  }
}

void callLogType::updateFirstEntry() {
  MutexLock lock(mutex);
  Changes changes(*display_);
  if (!entries.empty()) updateContainerDurationBERLossRSSI(entries.front());
}

// Going online only hands the newest call to the panel; going offline discards every entry and
// clears the list.
void callLogType::setOnline(bool e) {
  MutexLock lock(mutex);
  Changes changes(*display_);
  online = e;
  if (e) {
    handOffNewestInternal();
    return;
  }
  entries.clear();
  display_->removeAll();
}

void callLogType::updateContainer(CallLogGUIEntry& e) {
  if (!e.widgets) e.widgets = display_->newEntry();
  // The texts use the current wall time for running durations, and setEntry's redraw flag is the
  // online state.
  CallLogEntryTexts t = callLogEntryTexts(e.entry, csd_, clock_.wallNow());
  display_->setEntry(*e.widgets, t, online);
}

void callLogType::updateContainerDurationBERLossRSSI(CallLogGUIEntry& e) {
  if (!e.widgets) return;
  display_->setDurationBERLossRSSI(*e.widgets, durationText(e.entry, clock_.wallNow()),
                                   berLossRSSIText(e.entry), online);
}

// Uses the real clock and is never freed.
callLogType& callLog() {
  static callLogType* g = new callLogType(csd());
  return *g;
}

}  // namespace kvn
