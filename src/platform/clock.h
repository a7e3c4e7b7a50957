#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/mutex.h"

namespace kvn {

// A mutex and condition that a clock wakes. Shared, so that a fake clock may
// still hold one for a moment while its owner goes away.
struct WaitPoint {
  Mutex mutex;
  CondVar cv;
};

// Everything that waits or times out asks a Clock, so tests can swap in a
// FakeClock and step through seconds in microseconds.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  static constexpr TimePoint never() { return TimePoint::max(); }

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;     // monotonic; use for intervals
  virtual WallTime wallNow() const = 0;  // calendar time
  // Returns when wp->cv is woken through wake(), or once now() has reached
  // deadline (never(): no deadline). It may return early, so callers loop
  // on their own condition.
  virtual void waitUntil(const std::shared_ptr<WaitPoint>& wp, TimePoint deadline)
      REQUIRES(wp->mutex) = 0;
  // Wakes the waiter of wp.
  virtual void wake(WaitPoint& wp) REQUIRES(wp.mutex) { wp.cv.notify_all(); }

  void sleepUntil(TimePoint t);
  void sleepFor(Duration d);
};

// The process's real clock (steady_clock and system_clock).
Clock& realClock();

// A clock that moves only when a test advances it. Waiters registered through
// waitUntil are woken when their deadline is reached.
class FakeClock : public Clock {
 public:
  // Wall time starts at 2024-01-01T00:00:00Z unless given.
  explicit FakeClock(WallTime wallStart = WallTime(std::chrono::seconds(1704067200)));

  TimePoint now() const override;
  WallTime wallNow() const override;
  void waitUntil(const std::shared_ptr<WaitPoint>& wp, TimePoint deadline) override
      REQUIRES(wp->mutex);
  void wake(WaitPoint& wp) override REQUIRES(wp.mutex);

  // Moves both clocks on and wakes every waiter whose deadline has come.
  void advance(Duration d);
  // Advances to the earliest deadline of a sleeping waiter; false when none
  // sleeps with a deadline.
  bool advanceToNextDeadline();

  // Waiters blocked in waitUntil that have not been woken since.
  size_t sleepers() const;
  // Blocks (in real time, at most `limit`) until at least n waiters sleep:
  // the way a test knows a task has finished its work and gone idle.
  bool awaitSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The earliest deadline among sleeping waiters, if any has one.
  std::optional<TimePoint> nextDeadline() const;

 private:
  struct Sleeper {
    uint64_t id;
    std::shared_ptr<WaitPoint> wp;
    TimePoint deadline;
    bool woken;
  };
  size_t sleepersInternal() const REQUIRES(mutex_);

  // Taken after a waiter's wp->mutex, never before it.
  mutable Mutex mutex_;
  mutable CondVar changed_;
  TimePoint now_ GUARDED_BY(mutex_);
  WallTime wall_ GUARDED_BY(mutex_);
  uint64_t nextId_ GUARDED_BY(mutex_) = 0;
  std::vector<Sleeper> sleepers_ GUARDED_BY(mutex_);
};

}  // namespace kvn
