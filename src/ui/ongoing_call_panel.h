// The connect page's "Active call" content: "No call ongoing." or the block
// of the call going on, with its destination and source in large type and a
// duration that a task of its own advances while the call is shown.
#pragma once

#include <nanogui/widget.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "calls/call_log.h"
#include "platform/clock.h"
#include "platform/concurrency.h"
#include "platform/mutex.h"

namespace kvn {

class csdType;

namespace kit {
class Screen;
class Text;
}  // namespace kit

struct durationUpdateStartStop {
  bool start = false;
  Clock::WallTime startAt;  // the call's start; a stop ignores it
};

// The call-duration task. While a call is shown it beats every interval:
// the time since the call's start, then the call log's newest entry. Between
// calls it only waits on its mailbox, with the ticker stopped.
class callDurationTask {
 public:
  // On the task. beat: a tick (the caller then refreshes the newest log
  // entry); false for the "00:00.0s" of a stop.
  using showFunc = std::function<void(const std::string& duration, bool beat)>;

  callDurationTask(Clock& clock, showFunc show, Clock::Duration interval);
  // Tests' instances: ends the task. The app's lives for the whole run.
  ~callDurationTask();
  callDurationTask(const callDurationTask&) = delete;
  callDurationTask& operator=(const callDurationTask&) = delete;

  // Once; messages posted before wait for it.
  void start();
  // Any thread, any lock held: never waits, and replaces a message that the
  // task has not taken yet.
  void post(const durationUpdateStartStop& m) { durationUpdateStartStopChan.put(m); }

 private:
  void run(std::stop_token stop);

  Clock& clock_;
  showFunc show_;
  Clock::Duration interval_;
  Waker waker_;
  Mailbox<durationUpdateStartStop> durationUpdateStartStopChan{&waker_};
  Timer durationUpdateTicker{waker_};
  std::jthread task_;
};

struct ongoingCallPanelOptions {
  csdType* csd = nullptr;          // names in the texts: the call log's database
  callLogType* callLog = nullptr;  // its newest entry is refreshed on each beat
  Clock* clock = &realClock();
  Clock::Duration beat = std::chrono::milliseconds(100);
  // Where the widgets live; the changes are posted to its loop.
  kit::Screen* window = nullptr;
  // Instead of the window's loop (tests without one).
  std::function<void(std::function<void()>)> post;
};

// The panel: the call log hands it the newest call with its mutex held;
// the session clears it with the connection's mutex held. Neither ever
// waits here: the panel's own lock, always taken last, covers only the
// compare, the change of the shown ID and the posts.
class ongoingCallPanel : public OngoingCallPort {
 public:
  explicit ongoingCallPanel(ongoingCallPanelOptions o);

  // Once: the duration task.
  void start();
  // Event loop thread: the widgets, "No call ongoing." then the call block,
  // appended to parent; the panel starts hidden. Again after a rebuild.
  void build(nanogui::Widget* parent);

  void updateOngoingCall(const CallLogEntry& e) override;
  void hideCall() override;

  std::string shownId();

  // Event loop thread only.
  nanogui::Widget* container = nullptr;  // the call block
  kit::Text* noCallOngoing = nullptr;
  kit::Text* dst = nullptr;
  kit::Text* dstInfo = nullptr;
  kit::Text* src = nullptr;
  kit::Text* srcInfo = nullptr;
  kit::Text* msg = nullptr;
  nanogui::Widget* msgContainer = nullptr;
  kit::Text* callType = nullptr;
  kit::Text* sourceInfo = nullptr;
  kit::Text* sourceTags = nullptr;
  kit::Text* crossModeInfo = nullptr;
  kit::Text* BERLossRSSI = nullptr;
  kit::Text* duration = nullptr;

 private:
  // The change's place in line, and its post.
  void postInternal(std::optional<CallLogEntryTexts> shown) REQUIRES(mutex_);
  void apply(std::uint64_t seq, const std::optional<CallLogEntryTexts>& shown);
  void showDuration(const std::string& text, bool beat);
  void post(std::function<void()> work);

  ongoingCallPanelOptions opts_;
  Mutex mutex_;
  std::string id_ GUARDED_BY(mutex_);  // the shown call; empty while none
  std::uint64_t seq_ GUARDED_BY(mutex_) = 0;
  // Loop thread: the newest change applied; an older one that arrives late
  // (a batch held by another task) is dropped.
  std::uint64_t appliedSeq_ = 0;
  callDurationTask durationTask_;
};

}  // namespace kvn
