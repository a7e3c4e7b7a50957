#pragma once
// A SessionPort that records what the request pool and the pinger write,
// and a log sink that records lines.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "veru/session_port.h"

namespace kvn::test {

class FakeSessionPort : public SessionPort {
 public:
  struct Write {
    Clock::Duration at;  // when the write began, since the port was made
    std::string text;    // empty for pings
    bool written;        // false: failed (no connection or a set error)
  };

  explicit FakeSessionPort(Clock& clock);

  Error writeText(const std::string& msg) override;
  Error writePing() override;
  void reconnectIfNeeded() override;

  // The connection's mutex: every write holds it. A test may hold it to
  // keep the writer waiting.
  std::mutex mutex;

  void setConnected(bool connected);
  void setPingError(Error err);  // none: pings succeed
  // Runs inside reconnectIfNeeded, like the connection's deactivation.
  void setOnReconnect(std::function<void()> f);

  std::vector<Write> texts() const;
  std::vector<Write> pings() const;                // written and failed
  std::vector<Clock::Duration> pingTimes() const;  // written ones only
  int reconnects() const;
  // Writes begun so far, counted before the mutex is taken.
  int writesBegun() const;
  bool awaitWritesBegun(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  Error write(std::vector<Write>& into, const std::string& text, const Error& failure);

  Clock& clock_;
  Clock::TimePoint t0_;
  mutable std::mutex state_;
  mutable std::condition_variable changed_;
  bool connected_ = true;
  Error pingError_;
  std::function<void()> onReconnect_;
  std::vector<Write> texts_, pings_;
  int reconnects_ = 0;
  int begun_ = 0;
};

class RecordingLog {
 public:
  std::function<void(std::string_view)> sink();
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace kvn::test
