#pragma once
// The calls of the current device session, newest first, with one display
// entry each, and the hand-off of the newest call to the ongoing-call panel.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "calls/call_log_entry.h"
#include "calls/csd.h"
#include "calls/display.h"
#include "platform/clock.h"
#include "platform/mutex.h"

namespace kvn {

// The widgets of one entry, made by the list display; opaque to the log.
class CallLogEntryWidgets {
 public:
  virtual ~CallLogEntryWidgets() = default;
};

// The list display of the call log ("Log" tab). Called with the log's mutex
// held: every operation posts its widget changes to the event loop's thread
// without waiting, in call order, and never calls back into the log.
// redraw is false while the log is offline.
class CallLogDisplay {
 public:
  virtual ~CallLogDisplay() = default;
  // The widget tree of a new entry; not yet in the list.
  virtual std::shared_ptr<CallLogEntryWidgets> newEntry() = 0;
  // Every text, colour and visibility of the entry.
  virtual void setEntry(CallLogEntryWidgets& w, const CallLogEntryTexts& t, bool redraw) = 0;
  // The duration text and the counters line only.
  virtual void setDurationBERLossRSSI(CallLogEntryWidgets& w, const std::string& duration,
                                      const std::string& berLossRSSI, bool redraw) = 0;
  virtual void removeAll() = 0;
  virtual void append(CallLogEntryWidgets& w) = 0;
  virtual void remove(CallLogEntryWidgets& w) = 0;
  // Around every operation of the log, on its task with the mutex held:
  // what the operation changes, here and in the ongoing-call panel, may be
  // shown together.
  virtual void beginChanges() {}
  virtual void endChanges() {}
};

// The connect page's ongoing-call panel. updateOngoingCall is called with the
// log's mutex held: it must not wait for anything nor call into the log.
class OngoingCallPort {
 public:
  virtual ~OngoingCallPort() = default;
  // Shows the call, or hides the panel when it has ended.
  virtual void updateOngoingCall(const CallLogEntry& /*e*/) {}
  // Hides the panel and stops the running duration.
  virtual void hideCall() {}
};

struct CallLogGUIEntry {
  CallLogEntry entry;
  std::shared_ptr<CallLogEntryWidgets> widgets;  // made at the first rendering
};

// Thread safety: `mutex` guards the entries, their displays, the online
// flag and the two ports, and serialises every operation. It is taken
// before the callsign database's mutex (rendering names stations) and is
// not re-entrant: nothing called under it calls back into the log. Under
// it the display and the ongoing-call panel only post their work without
// waiting, and nothing waits for the event loop or the call-duration task,
// which takes it at every tick.
class callLogType {
 public:
  static constexpr size_t CallLogMaxLength = 10;

  // Until init and setOngoingCallPort, the display and the panel do nothing.
  explicit callLogType(csdType& csd, Clock& clock = realClock());

  // Installs the list display (the UI's, at start-up).
  void init(CallLogDisplay& display);
  void setOngoingCallPort(OngoingCallPort& port);

  // A copy; every field zero or empty when the id is not in the log.
  CallLogEntry getEntry(const std::string& id);
  void updateEntry(CallLogEntry e);
  void updateCurrentData(const std::string& id, CallLogEntryCurrentData d);
  void updateDstarMsg(const std::string& id, std::string msg);
  void updateTalkerAlias(const std::string& id, std::string ta);
  void updateCrossModeCallInfo(const std::string& id, CrossModeCallInfo d);
  void update();
  // The 100 ms tick: the newest entry's duration and counters only.
  void updateFirstEntry();
  void setOnline(bool e);

 private:
  friend struct callLogTestAccess;  // tests: the entries and the online flag

  void updateInternal() REQUIRES(mutex);
  void updateContainer(CallLogGUIEntry& e) REQUIRES(mutex);
  void updateContainerDurationBERLossRSSI(CallLogGUIEntry& e) REQUIRES(mutex);
  void handOffNewestInternal() REQUIRES(mutex);
  CallLogGUIEntry* findInternal(const std::string& id) REQUIRES(mutex);
  template <class F>
  void updateRecord(const std::string& id, F&& change);

  csdType& csd_;
  Clock& clock_;
  // Taken before the callsign database's mutex, never after it.
  Mutex mutex ACQUIRED_BEFORE(csd_.mutex);
  std::vector<CallLogGUIEntry> entries GUARDED_BY(mutex);  // newest first
  bool online GUARDED_BY(mutex) = false;
  CallLogDisplay* display_ GUARDED_BY(mutex);
  OngoingCallPort* ongoing_ GUARDED_BY(mutex);
};

// The app's call log, naming stations through csd(). Never destroyed.
callLogType& callLog();

}  // namespace kvn
