#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kvn {

// A mutex and condition that a clock wakes. Shared, so that a fake clock may
// still hold one for a moment while its owner goes away.
struct WaitPoint {
  std::mutex mutex;
  std::condition_variable cv;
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
  // `lock` holds wp->mutex. Returns when wp->cv is woken through wake(), or
  // once now() has reached deadline (never(): no deadline). It may return
  // early, so callers loop on their own condition.
  virtual void waitUntil(const std::shared_ptr<WaitPoint>& wp, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;
  // Wakes the waiter of wp. Call with wp.mutex held.
  virtual void wake(WaitPoint& wp) { wp.cv.notify_all(); }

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
  void waitUntil(const std::shared_ptr<WaitPoint>& wp, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override;
  void wake(WaitPoint& wp) override;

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
  size_t sleepersInternal() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  WallTime wall_;
  uint64_t nextId_ = 0;
  std::vector<Sleeper> sleepers_;
};

}  // namespace kvn
