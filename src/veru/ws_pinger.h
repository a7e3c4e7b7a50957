#pragma once
// Keep-alive for the device's WebSocket: a ping every 5 s, and the
// connection's reconnect check when no pong comes within 10 s of the first
// unanswered ping or when a ping cannot be written.
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <stop_token>
#include <string_view>

#include "platform/clock.h"
#include "platform/concurrency.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "veru/session_port.h"

namespace kvn {

inline constexpr Clock::Duration pingInterval = std::chrono::seconds(5);
inline constexpr Clock::Duration pingTimeoutInterval = std::chrono::seconds(10);

struct wsPingerOptions {
  Clock* clock = &realClock();
  Clock::Duration pingInterval = kvn::pingInterval;
  Clock::Duration pingTimeoutInterval = kvn::pingTimeoutInterval;
  std::function<void(std::string_view)> log;  // default: logLine
};

// Thread safety: startMutex_, a leaf, guards only whether the task has
// started, and is never held over the restart's hand-over, which waits
// until the task takes it. The task's timers and flag are its own; a pong
// is a signal that never waits.
class wsPinger {
 public:
  explicit wsPinger(SessionPort& port, wsPingerOptions opts = {});
  // Stops the task (instances made by tests); the connection's never ends.
  ~wsPinger();
  wsPinger(const wsPinger&) = delete;
  wsPinger& operator=(const wsPinger&) = delete;

  // Each WebSocket connection's set-up: the first call starts the task,
  // later ones restart its timers and return once the task took the restart.
  void init();
  // Any pong of the current connection; never waits.
  void gotPong(std::string_view payload);

  // Restarts handed over but not yet taken.
  size_t waitingRestarts() const { return restartChan.waitingSenders(); }

 private:
  void run(std::stop_token stop);
  void ping();
  void reinitTimers();
  void handleError(const Error& err);

  SessionPort& port_;
  wsPingerOptions opts_;
  Waker waker_;
  HandoverQueue<bool> restartChan{&waker_};
  Signal gotPongChan{&waker_};
  Timer pingTicker{waker_};
  Timer timeoutTimer{waker_};
  bool timeoutTimerIsRunning = false;  // the task's alone

  Mutex startMutex_;
  bool started_ GUARDED_BY(startMutex_) = false;
  std::stop_source stop_;
  std::latch done_{1};
};

}  // namespace kvn
