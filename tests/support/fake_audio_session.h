#pragma once
// An AudioSessionPort that records the uplink frames and reconnects.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "audio/audio_session_port.h"
#include "platform/clock.h"

namespace kvn::test {

class FakeAudioSession : public AudioSessionPort {
 public:
  struct Frame {
    bool end;  // the last frame of a transmission
    std::vector<std::uint8_t> payload;
  };

  // With a clock, each reconnect records when it came.
  explicit FakeAudioSession(Clock* clock = nullptr) : clock_(clock) {}

  void sendMicData(bool end, std::span<const std::uint8_t> payload) override;
  void reconnectIfNeeded() override;

  std::vector<Frame> frames() const;
  std::vector<Frame> take();  // frames(), and forget them
  int reconnects() const;
  std::vector<Clock::TimePoint> reconnectTimes() const;
  // Real time, bounded: until pred holds over the frames so far.
  bool waitFrames(const std::function<bool(const std::vector<Frame>&)>& pred,
                  std::chrono::seconds limit = std::chrono::seconds(20)) const;
  bool waitReconnects(int n, std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  Clock* clock_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::vector<Clock::TimePoint> reconnects_;
};

}  // namespace kvn::test
