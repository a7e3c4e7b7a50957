/*
 * Waker, Timer, Signal and Deadline all wait and wake through a Clock and a shared WaitPoint. A
 * Waker's notified flag and the due times of its Timers are guarded by its WaitPoint mutex. wait()
 * sleeps until it is notified or stopped, or until the earlier of its bound and the Timers' due
 * times, then clears the flag. Timers register with their Waker while they live; after waking, the
 * owner polls takeFire.
 */
#include "platform/concurrency.h"

#include <algorithm>
#include <utility>

namespace kvn {

Waker::Waker(Clock& clock) : clock_(clock), wp_(std::make_shared<WaitPoint>()) {}

void Waker::notify() {
  MutexLock g(wp_->mutex);
  notified_ = true;
  clock_.wake(*wp_);
}

Clock::TimePoint Waker::dueOf(const Timer& t) const {
  return t.due_;
}

void Waker::wait(Clock::TimePoint until, std::stop_token stop) {
  // Registered before the lock is taken: if stop was already requested, the callback runs right
  // here and notify() takes wp_->mutex itself.
  std::stop_callback onStop(stop, [this] { notify(); });
  MutexLock g(wp_->mutex);
  // A stopped timer's never() leaves `until` unchanged.
  for (auto* t : timers_) until = std::min(until, dueOf(*t));
  while (!notified_ && !stop.stop_requested() && clock_.now() < until) {
    clock_.waitUntil(wp_, until);
  }
  // A notify that arrived before wait began still ends this wait at once; clearing the flag makes
  // the next wait block again.
  notified_ = false;
}

Timer::Timer(Waker& waker) : waker_(waker) {
  MutexLock g(waker_.wp_->mutex);
  waker_.timers_.push_back(this);
}

Timer::~Timer() {
  MutexLock g(waker_.wp_->mutex);
  std::erase(waker_.timers_, this);
}

void Timer::startOnce(Clock::Duration after) {
  {
    MutexLock g(waker_.wp_->mutex);
    due_ = waker_.clock_.now() + after;
    interval_ = Clock::Duration::zero();
  }
  // A task waiting elsewhere must learn the new time to wake at.
  waker_.notify();
}

void Timer::startEvery(Clock::Duration interval) {
  {
    MutexLock g(waker_.wp_->mutex);
    // At least one tick, so that due_ always moves forward.
    interval_ = std::max(interval, Clock::Duration(1));
    due_ = waker_.clock_.now() + interval_;
  }
  waker_.notify();
}

void Timer::stop() {
  MutexLock g(waker_.wp_->mutex);
  due_ = Clock::never();
}

bool Timer::running() const {
  MutexLock g(waker_.wp_->mutex);
  return due_ != Clock::never();
}

Clock::TimePoint Timer::due() const {
  MutexLock g(waker_.wp_->mutex);
  return due_;
}

bool Timer::takeFire() {
  MutexLock g(waker_.wp_->mutex);
  auto now = waker_.clock_.now();
  if (due_ == Clock::never() || now < due_) return false;
  if (interval_ == Clock::Duration::zero()) {
    due_ = Clock::never();
  } else {
    // Skips missed periods and fires once: with interval 10 and due 100, a takeFire at 125 moves
    // due to 100 + 10·(2+1) = 130.
    due_ += interval_ * ((now - due_) / interval_ + 1);
  }
  return true;
}

void Signal::raise() {
  {
    MutexLock g(mutex_);
    raised_ = true;
  }
  // waker_ may be null. The notify runs after mutex_ is released.
  if (waker_) waker_->notify();
}

bool Signal::take() {
  MutexLock g(mutex_);
  // Several raises before one take count as one.
  return std::exchange(raised_, false);
}

bool Signal::raised() const {
  MutexLock g(mutex_);
  return raised_;
}

Deadline::Deadline(Clock& clock, Clock::Duration timeout)
    : clock_(clock), at_(clock.now() + timeout), wp_(std::make_shared<WaitPoint>()) {}

void Deadline::cancel() {
  MutexLock g(wp_->mutex);
  // Only a running deadline can be cancelled; an expired one stays Expired.
  if (stateInternal() != State::Running) return;
  cancelled_ = true;
  clock_.wake(*wp_);
}

Deadline::State Deadline::stateInternal() const {
  if (cancelled_) return State::Cancelled;
  // Expiry is read from the clock on each call.
  return clock_.now() >= at_ ? State::Expired : State::Running;
}

Deadline::State Deadline::state() const {
  MutexLock g(wp_->mutex);
  return stateInternal();
}

Clock::Duration Deadline::remaining() const {
  MutexLock g(wp_->mutex);
  if (stateInternal() != State::Running) return Clock::Duration::zero();
  return at_ - clock_.now();
}

Deadline::State Deadline::wait() {
  MutexLock g(wp_->mutex);
  while (stateInternal() == State::Running) clock_.waitUntil(wp_, at_);
  return stateInternal();
}

}  // namespace kvn
