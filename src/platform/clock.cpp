/*
 * Implements the clock seam. The real clock waits on a WaitPoint's condition variable. The fake
 * clock keeps a list of sleepers with their deadlines and wakes those that come due as a test
 * advances it. It also marks which sleepers were woken, so a test can count idle waiters and jump
 * to the next deadline.
 */
#include "platform/clock.h"

#include <algorithm>

namespace kvn {

// A private WaitPoint that nothing else wakes, so only reaching t ends the sleep; the loop absorbs
// early returns.
void Clock::sleepUntil(TimePoint t) {
  auto wp = std::make_shared<WaitPoint>();
  MutexLock g(wp->mutex);
  while (now() < t) waitUntil(wp, t);
}

void Clock::sleepFor(Duration d) {
  sleepUntil(now() + d);
}

namespace {

class RealClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  void waitUntil(const std::shared_ptr<WaitPoint>& wp, TimePoint deadline) override
      REQUIRES(wp->mutex) {
    if (deadline == never()) {
      wp->cv.wait(wp->mutex);
    } else {
      wp->cv.waitUntil(wp->mutex, deadline);
    }
  }
};

}  // namespace

Clock& realClock() {
  // Never deleted, so the reference stays valid for code that runs during static destruction.
  static Clock* c = new RealClock;
  return *c;
}

// Starts far from the epoch, so code may subtract intervals from now().
FakeClock::FakeClock(WallTime wallStart)
    : now_(TimePoint(std::chrono::hours(1000))), wall_(wallStart) {}

Clock::TimePoint FakeClock::now() const {
  MutexLock g(mutex_);
  return now_;
}

Clock::WallTime FakeClock::wallNow() const {
  MutexLock g(mutex_);
  return wall_;
}

// Lock order: the waiter's wp->mutex, then mutex_. advance() never holds
// mutex_ while it takes a waiter's mutex.
void FakeClock::waitUntil(const std::shared_ptr<WaitPoint>& wp, TimePoint deadline) {
  uint64_t id;
  {
    MutexLock g(mutex_);
    // Already due: it returns without registering, so no advance is needed.
    if (now_ >= deadline) return;
    id = nextId_++;
    sleepers_.push_back({id, wp, deadline, false});
  }
  // Lets awaitSleepers see the new sleeper.
  changed_.notify_all();
  // The caller has held wp->mutex since before registration, and advance takes that mutex before
  // notifying, so a wake cannot fall between registering and waiting.
  wp->cv.wait(wp->mutex);
  MutexLock g(mutex_);
  // The sleeper is removed however the wait ended.
  std::erase_if(sleepers_, [id](const Sleeper& s) { return s.id == id; });
}

void FakeClock::wake(WaitPoint& wp) {
  {
    MutexLock g(mutex_);
    for (auto& s : sleepers_) {
      // Marked woken, so it no longer counts in sleepers() or nextDeadline().
      if (s.wp.get() == &wp) s.woken = true;
    }
  }
  wp.cv.notify_all();
}

void FakeClock::advance(Duration d) {
  std::vector<std::shared_ptr<WaitPoint>> due;
  {
    MutexLock g(mutex_);
    now_ += d;
    // Wall time moves by the same amount, converted to system_clock's units.
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    for (auto& s : sleepers_) {
      // Sleepers already woken are skipped, so none is signalled twice.
      if (!s.woken && s.deadline <= now_) {
        s.woken = true;
        due.push_back(s.wp);
      }
    }
  }
  // Taking the waiter's mutex orders this wake after its wait began.
  for (auto& wp : due) {
    MutexLock g(wp->mutex);
    wp->cv.notify_all();
  }
}

bool FakeClock::advanceToNextDeadline() {
  auto next = nextDeadline();
  if (!next) return false;
  // Only tests move the clock, so nothing else advances it meanwhile.
  advance(std::max(*next - now(), Duration::zero()));
  return true;
}

// The caller holds mutex_.
size_t FakeClock::sleepersInternal() const {
  return std::count_if(sleepers_.begin(), sleepers_.end(),
                       [](const Sleeper& s) { return !s.woken; });
}

size_t FakeClock::sleepers() const {
  MutexLock g(mutex_);
  return sleepersInternal();
}

bool FakeClock::awaitSleepers(size_t n, std::chrono::milliseconds limit) const {
  MutexLock g(mutex_);
  // changed_ is notified on each new sleeper. The result is false when `limit` passes first.
  return changed_.waitFor(mutex_, limit,
                          [&]() REQUIRES(mutex_) { return sleepersInternal() >= n; });
}

std::optional<Clock::TimePoint> FakeClock::nextDeadline() const {
  MutexLock g(mutex_);
  std::optional<TimePoint> next;
  for (auto& s : sleepers_) {
    // Waiters without a deadline are left out, since advancing to never() would be meaningless.
    if (!s.woken && s.deadline != never() && (!next || s.deadline < *next)) next = s.deadline;
  }
  return next;
}

}  // namespace kvn
