#pragma once
// Hand-overs between tasks, all on an injectable clock.
//
// A receiving task that waits for the first of several events owns one Waker.
// Its sources (hand-over queues, signals, mailboxes) notify the Waker, and its
// Timers give the Waker the time to wake up at. The task's loop polls its
// sources and waits when none is ready:
//
//   Waker w(clock);
//   Signal flush(&w);
//   HandoverQueue<Req> add(&w);
//   Timer retry(w);
//   for (;;) {
//     if (flush.take()) { ... }
//     else if (auto r = add.tryTake()) { ... }
//     else if (retry.takeFire()) { ... }
//     else w.wait();
//   }
//
// A notify that comes between the polls and wait() is kept, so none is lost.
#include <condition_variable>
#include <deque>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/clock.h"

namespace kvn {

class Timer;

// Wakes one receiving task (one task waits on it, many may notify it).
// Sources and timers attached to a Waker must not outlive it.
class Waker {
 public:
  explicit Waker(Clock& clock = realClock());
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  Clock& clock() const { return clock_; }
  // Any thread; never waits for the receiver. Kept until the next wait().
  void notify();
  // Returns once notified since the last return, when the earliest running
  // timer attached here is due, at `until`, or when stop is requested.
  void wait(Clock::TimePoint until = Clock::never(), std::stop_token stop = {});

 private:
  friend class Timer;
  // A timer attached here is guarded by this mutex, under another name.
  Clock::TimePoint dueOf(const Timer& t) const REQUIRES(wp_->mutex) NO_THREAD_SAFETY_ANALYSIS;
  Clock& clock_;
  const std::shared_ptr<WaitPoint> wp_;
  bool notified_ GUARDED_BY(wp_->mutex) = false;
  std::vector<Timer*> timers_ GUARDED_BY(wp_->mutex);
};

// A one-shot or periodic timer read by its Waker's task. Fires are computed
// from the clock, so stop() or a restart always drops a fire not yet taken.
class Timer {
 public:
  explicit Timer(Waker& waker);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void startOnce(Clock::Duration after);      // fires once, `after` from now
  void startEvery(Clock::Duration interval);  // fires every interval, first one interval from now
  void stop();
  bool running() const;
  // True once per due fire. A periodic timer then moves to its next tick
  // after now; ticks missed meanwhile merge into this one.
  bool takeFire();
  // When the next fire is due; never() when stopped.
  Clock::TimePoint due() const;

 private:
  friend class Waker;
  Waker& waker_;
  Clock::TimePoint due_ GUARDED_BY(waker_.wp_->mutex) = Clock::never();
  Clock::Duration interval_ GUARDED_BY(waker_.wp_->mutex){0};  // 0: one-shot
};

// A one-place flag: raise() never waits, and raises before a take() merge.
class Signal {
 public:
  explicit Signal(Waker* waker = nullptr) : waker_(waker) {}
  void raise();
  bool take();  // true, and cleared, when raised
  bool raised() const;

 private:
  mutable Mutex mutex_;
  bool raised_ GUARDED_BY(mutex_) = false;
  Waker* waker_;
};

// A one-slot mailbox: put() never waits and replaces an item not yet taken.
template <class T>
class Mailbox {
 public:
  explicit Mailbox(Waker* waker = nullptr) : waker_(waker) {}

  void put(T item) {
    {
      MutexLock g(mutex_);
      item_ = std::move(item);
    }
    cv_.notify_all();
    if (waker_) waker_->notify();
  }
  std::optional<T> tryTake() {
    MutexLock g(mutex_);
    return takeInternal();
  }
  // Waits for an item; none when stop is requested first.
  std::optional<T> take(std::stop_token stop = {}) {
    MutexLock g(mutex_);
    // The wait releases and retakes mutex_ itself; it stays held around it.
    cv_.wait(mutex_, stop, [&]() REQUIRES(mutex_) { return item_.has_value(); });
    return takeInternal();
  }

 private:
  std::optional<T> takeInternal() REQUIRES(mutex_) {
    auto out = std::move(item_);
    item_.reset();
    return out;
  }
  Mutex mutex_;
  std::condition_variable_any cv_;  // for its waits that a stop token ends
  std::optional<T> item_ GUARDED_BY(mutex_);
  Waker* waker_;
};

// An unbuffered queue: send() returns only once a receiver has taken the
// item. Items from several senders are taken in the order they were offered.
template <class T>
class HandoverQueue {
 public:
  explicit HandoverQueue(Waker* waker = nullptr) : waker_(waker) {}

  // False when stop was requested or the queue closed before the item was
  // taken; the item is then withdrawn, never delivered later.
  bool send(T item, std::stop_token stop = {}) {
    const std::optional<uint64_t> seq = offer(std::move(item));
    if (!seq) return false;
    // With mutex_ released: the Waker's mutex is never taken under it.
    if (waker_) waker_->notify();
    MutexLock g(mutex_);
    // The wait releases and retakes mutex_ itself; it stays held around it.
    cv_.wait(mutex_, stop, [&]() REQUIRES(mutex_) { return takenInternal(*seq) || closed_; });
    if (takenInternal(*seq)) return true;
    std::erase_if(offered_, [&](const Slot& s) { return s.seq == *seq; });
    return false;
  }
  std::optional<T> tryTake() {
    MutexLock g(mutex_);
    return takeInternal();
  }
  // Waits for an item; none when stop is requested first or the queue closes.
  std::optional<T> take(std::stop_token stop = {}) {
    MutexLock g(mutex_);
    cv_.wait(mutex_, stop, [&]() REQUIRES(mutex_) { return !offered_.empty() || closed_; });
    return takeInternal();
  }
  // Senders waiting now and later give up; nothing more is taken.
  void close() {
    {
      MutexLock g(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    if (waker_) waker_->notify();
  }
  size_t waitingSenders() const {
    MutexLock g(mutex_);
    return offered_.size();
  }

 private:
  struct Slot {
    uint64_t seq;
    T item;
  };
  // The item's place in line; none when the queue is closed.
  std::optional<uint64_t> offer(T item) {
    MutexLock g(mutex_);
    if (closed_) return std::nullopt;
    const uint64_t seq = nextSeq_++;
    offered_.push_back({seq, std::move(item)});
    cv_.notify_all();
    return seq;
  }
  bool takenInternal(uint64_t seq) const REQUIRES(mutex_) {
    return offered_.empty() || offered_.front().seq > seq;
  }
  std::optional<T> takeInternal() REQUIRES(mutex_) {
    if (closed_ || offered_.empty()) return std::nullopt;
    std::optional<T> out(std::move(offered_.front().item));
    offered_.pop_front();
    cv_.notify_all();
    return out;
  }
  mutable Mutex mutex_;
  std::condition_variable_any cv_;  // for its waits that a stop token ends
  std::deque<Slot> offered_ GUARDED_BY(mutex_);
  uint64_t nextSeq_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  Waker* waker_;
};

// A deadline that can also be cancelled. The first of expiry and cancel
// decides its outcome for good.
class Deadline {
 public:
  enum class State { Running, Expired, Cancelled };

  Deadline(Clock& clock, Clock::Duration timeout);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void cancel();  // any thread; no effect once expired
  State state() const;
  bool done() const { return state() != State::Running; }
  Clock::TimePoint at() const { return at_; }
  Clock::Duration remaining() const;  // zero once over
  State wait();                       // until expired or cancelled

 private:
  State stateInternal() const REQUIRES(wp_->mutex);
  Clock& clock_;
  Clock::TimePoint at_;
  const std::shared_ptr<WaitPoint> wp_;
  bool cancelled_ GUARDED_BY(wp_->mutex) = false;
};

}  // namespace kvn
