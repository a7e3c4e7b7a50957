#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kvn::test {

// Counts who arrives and holds them until the test releases it.
class Gate {
 public:
  // The number of arrivals, this one included.
  int arrive() {
    std::lock_guard lock(m_);
    cv_.notify_all();
    return ++arrivals_;
  }
  // Waits while closed, for at most bound.
  void hold(std::chrono::milliseconds bound = std::chrono::hours(1)) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, bound, [&] { return open_; });
  }
  void waitArrivals(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return arrivals_ >= n; });
  }
  int arrivals() {
    std::lock_guard lock(m_);
    return arrivals_;
  }
  bool released() {
    std::lock_guard lock(m_);
    return open_;
  }
  void release() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int arrivals_ = 0;
  bool open_ = false;
};

}  // namespace kvn::test
