/*
 * Records each text and ping written through the session port, with its time since construction
 * and whether it succeeded. write bumps begun_ and notifies before taking the public mutex. A test
 * holding that mutex can therefore use awaitWritesBegun to see that a writer is blocked on it. The
 * outcome is then chosen and recorded under state_: while disconnected every write fails, and
 * otherwise pings fail with the set ping error. RecordingLog collects lines passed to its sink.
 */
#include "support/fake_session_port.h"

namespace kvn::test {

FakeSessionPort::FakeSessionPort(Clock& clock) : clock_(clock), t0_(clock.now()) {}

Error FakeSessionPort::write(std::vector<Write>& into, const std::string& text,
                             const Error& failure) {
  // The time is taken when the write begins, before any wait on mutex, so a write held up by the
  // test records its start, not its finish.
  Clock::Duration at = clock_.now() - t0_;
  {
    std::lock_guard g(state_);
    ++begun_;
  }
  changed_.notify_all();
  std::lock_guard held(mutex);
  std::lock_guard g(state_);
  // Disconnection takes precedence: noConnectionErr replaces any failure passed in, including a
  // set ping error.
  Error err = connected_ ? failure : noConnectionErr();
  into.push_back({at, text, !err});
  return err;
}

Error FakeSessionPort::writeText(const std::string& msg) {
  return write(texts_, msg, Error());
}

Error FakeSessionPort::writePing() {
  Error failure;
  {
    std::lock_guard g(state_);
    failure = pingError_;
  }
  return write(pings_, "", failure);
}

void FakeSessionPort::reconnectIfNeeded() {
  std::function<void()> f;
  {
    std::lock_guard g(state_);
    ++reconnects_;
    f = onReconnect_;
  }
  // The hook runs outside state_, so it may call setConnected or other methods of this port
  // without deadlock.
  if (f) f();
}

void FakeSessionPort::setConnected(bool connected) {
  std::lock_guard g(state_);
  connected_ = connected;
}

void FakeSessionPort::setPingError(Error err) {
  std::lock_guard g(state_);
  pingError_ = std::move(err);
}

void FakeSessionPort::setOnReconnect(std::function<void()> f) {
  std::lock_guard g(state_);
  onReconnect_ = std::move(f);
}

std::vector<FakeSessionPort::Write> FakeSessionPort::texts() const {
  std::lock_guard g(state_);
  return texts_;
}

std::vector<FakeSessionPort::Write> FakeSessionPort::pings() const {
  std::lock_guard g(state_);
  return pings_;
}

std::vector<Clock::Duration> FakeSessionPort::pingTimes() const {
  std::lock_guard g(state_);
  std::vector<Clock::Duration> out;
  for (auto& p : pings_) {
    if (p.written) out.push_back(p.at);
  }
  return out;
}

int FakeSessionPort::reconnects() const {
  std::lock_guard g(state_);
  return reconnects_;
}

int FakeSessionPort::writesBegun() const {
  std::lock_guard g(state_);
  return begun_;
}

bool FakeSessionPort::awaitWritesBegun(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_);
  return changed_.wait_for(lock, limit, [&] { return begun_ >= n; });
}

std::function<void(std::string_view)> RecordingLog::sink() {
  // The sink captures this, so the RecordingLog must outlive every copy of the sink.
  return [this](std::string_view text) {
    std::lock_guard g(mutex_);
    lines_.emplace_back(text);
  };
}

std::vector<std::string> RecordingLog::lines() const {
  std::lock_guard g(mutex_);
  return lines_;
}

}  // namespace kvn::test
