/*
 * Records the uplink frames and reconnect calls made through the audio session port under one
 * mutex. Whenever either list grows, it wakes any test thread blocked in waitFrames or
 * waitReconnects. Reads return copies, so a test can inspect them while the code under test keeps
 * sending. take also empties the frame list, so a later waitFrames sees only frames sent after it.
 */
#include "support/fake_audio_session.h"

namespace kvn::test {

void FakeAudioSession::sendMicData(bool end, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(m_);
  frames_.push_back({end, {payload.begin(), payload.end()}});
  cv_.notify_all();
}

void FakeAudioSession::reconnectIfNeeded() {
  // The clock is read before the lock is taken. Without a clock, each recorded time is the
  // default-constructed time point, so only the count means anything.
  const Clock::TimePoint at = clock_ ? clock_->now() : Clock::TimePoint{};
  std::lock_guard lock(m_);
  reconnects_.push_back(at);
  cv_.notify_all();
}

std::vector<FakeAudioSession::Frame> FakeAudioSession::frames() const {
  std::lock_guard lock(m_);
  return frames_;
}

std::vector<FakeAudioSession::Frame> FakeAudioSession::take() {
  std::lock_guard lock(m_);
  return std::exchange(frames_, {});
}

int FakeAudioSession::reconnects() const {
  std::lock_guard lock(m_);
  return static_cast<int>(reconnects_.size());
}

std::vector<Clock::TimePoint> FakeAudioSession::reconnectTimes() const {
  std::lock_guard lock(m_);
  return reconnects_;
}

bool FakeAudioSession::waitFrames(const std::function<bool(const std::vector<Frame>&)>& pred,
                                  std::chrono::seconds limit) const {
  std::unique_lock lock(m_);
  // The predicate runs under the lock on the live list, so it must not call back into this object.
  return cv_.wait_for(lock, limit, [&] { return pred(frames_); });
}

bool FakeAudioSession::waitReconnects(int n, std::chrono::seconds limit) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(reconnects_.size()) >= n; });
}

}  // namespace kvn::test
