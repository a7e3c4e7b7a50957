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
#include <mutex>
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
  Clock& clock_;
  std::shared_ptr<WaitPoint> wp_;
  bool notified_ = false;
  std::vector<Timer*> timers_;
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
  Clock::TimePoint due_ = Clock::never();  // guarded by the waker's mutex
  Clock::Duration interval_{0};            // 0: one-shot
};

// A one-place flag: raise() never waits, and raises before a take() merge.
class Signal {
 public:
  explicit Signal(Waker* waker = nullptr) : waker_(waker) {}
  void raise();
  bool take();  // true, and cleared, when raised
  bool raised() const;

 private:
  mutable std::mutex mutex_;
  bool raised_ = false;
  Waker* waker_;
};

// A one-slot mailbox: put() never waits and replaces an item not yet taken.
template <class T>
class Mailbox {
 public:
  explicit Mailbox(Waker* waker = nullptr) : waker_(waker) {}

  void put(T item) {
    {
      std::lock_guard g(mutex_);
      item_ = std::move(item);
    }
    cv_.notify_all();
    if (waker_) waker_->notify();
  }
  std::optional<T> tryTake() {
    std::lock_guard g(mutex_);
    return takeInternal();
  }
  // Waits for an item; none when stop is requested first.
  std::optional<T> take(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, stop, [&] { return item_.has_value(); });
    return takeInternal();
  }

 private:
  std::optional<T> takeInternal() {
    auto out = std::move(item_);
    item_.reset();
    return out;
  }
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::optional<T> item_;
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
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    uint64_t seq = nextSeq_++;
    offered_.push_back({seq, std::move(item)});
    cv_.notify_all();
    if (waker_) {
      lock.unlock();
      waker_->notify();
      lock.lock();
    }
    auto taken = [&] { return offered_.empty() || offered_.front().seq > seq; };
    cv_.wait(lock, stop, [&] { return taken() || closed_; });
    if (taken()) return true;
    std::erase_if(offered_, [seq](const Slot& s) { return s.seq == seq; });
    return false;
  }
  std::optional<T> tryTake() {
    std::lock_guard g(mutex_);
    return takeInternal();
  }
  // Waits for an item; none when stop is requested first or the queue closes.
  std::optional<T> take(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, stop, [&] { return !offered_.empty() || closed_; });
    return takeInternal();
  }
  // Senders waiting now and later give up; nothing more is taken.
  void close() {
    {
      std::lock_guard g(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    if (waker_) waker_->notify();
  }
  size_t waitingSenders() const {
    std::lock_guard g(mutex_);
    return offered_.size();
  }

 private:
  struct Slot {
    uint64_t seq;
    T item;
  };
  std::optional<T> takeInternal() {
    if (closed_ || offered_.empty()) return std::nullopt;
    std::optional<T> out(std::move(offered_.front().item));
    offered_.pop_front();
    cv_.notify_all();
    return out;
  }
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Slot> offered_;
  uint64_t nextSeq_ = 0;
  bool closed_ = false;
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
  State stateInternal() const;
  Clock& clock_;
  Clock::TimePoint at_;
  std::shared_ptr<WaitPoint> wp_;
  bool cancelled_ = false;  // guarded by wp_->mutex
};

}  // namespace kvn
