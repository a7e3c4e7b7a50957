#pragma once
// A WebSocket whose incoming messages the test scripts; what the session
// writes is kept.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/websocket.h"

namespace kvn::test {

class ScriptedWs : public WebSocket {
 public:
  void push(WsReadResult r) {
    {
      std::lock_guard g(m_);
      q_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  void pushText(std::string t) { push(message(false, std::move(t))); }
  void pushBinary(std::vector<std::uint8_t> b) {
    push(message(true, std::string(b.begin(), b.end())));
  }
  static WsReadResult message(bool binary, std::string data) {
    WsReadResult r;
    r.message = {binary, std::move(data)};
    return r;
  }

  WsReadResult read() override {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return closed_ || !q_.empty(); });
    if (closed_) {
      WsReadResult r;
      r.error = Error("connection closed");
      return r;
    }
    auto r = std::move(q_.front());
    q_.pop_front();
    return r;
  }
  Error writeText(std::string_view t) override {
    std::unique_lock l(m_);
    if (holding_) {
      ++heldWrites_;
      cv_.notify_all();
      cv_.wait(l, [&] { return closed_ || !holding_; });
    }
    texts_.emplace_back(t);
    return {};
  }
  // While held, text writes wait, as on a network that takes nothing; a
  // close lets them go. waitHeld: until one has waited (bounded, real time).
  void holdWrites(bool on) {
    {
      std::lock_guard g(m_);
      holding_ = on;
    }
    cv_.notify_all();
  }
  bool waitHeld() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return heldWrites_ > 0; });
  }
  Error writeBinary(std::span<const uint8_t>) override { return {}; }
  Error ping(std::string_view) override { return {}; }
  void setPongHandler(std::function<void(std::string_view)>) override {}
  void close() override {
    {
      std::lock_guard g(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard g(m_);
    return closed_;
  }
  // Every message pushed so far has been taken by the read loop.
  bool drained() const {
    std::lock_guard g(m_);
    return q_.empty();
  }
  std::vector<std::string> texts() const {
    std::lock_guard g(m_);
    return texts_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<WsReadResult> q_;
  std::vector<std::string> texts_;
  bool closed_ = false;
  bool holding_ = false;
  int heldWrites_ = 0;
};

}  // namespace kvn::test
