/*
 * Runs parec as a child process that writes raw 48 kHz stereo 16-bit audio from a sink's monitor
 * into a pipe. A reader thread keeps the left sample of each frame in a vector guarded by a mutex.
 * Callers can poll frames(), block in waitFrames() until enough has arrived, or copy left() and
 * pass it to toneFrequency() and toneRms(). The destructor kills parec, which ends the pipe and so
 * the reader thread.
 */
#include "support/monitor_recorder.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

extern char** environ;

namespace kvn::test {

MonitorRecorder::MonitorRecorder(const std::string& sink) {
  int fds[2];
  if (pipe(fds)) return;
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_adddup2(&a, fds[1], 1);
  posix_spawn_file_actions_addclose(&a, fds[0]);
  const std::string device = sink + ".monitor";
  const char* argv[] = {"parec",          "-d",           device.c_str(), "--raw",
                        "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20",
                        nullptr};
  if (posix_spawnp(&pid_, "parec", &a, nullptr, const_cast<char**>(argv), environ)) pid_ = -1;
  posix_spawn_file_actions_destroy(&a);
  // Closing the write end here leaves parec as the pipe's only writer, so the reader sees end of
  // file once parec exits or if it was never spawned.
  close(fds[1]);
  fd_ = fds[0];
  reader_ = std::thread([this] { read(); });
}

MonitorRecorder::~MonitorRecorder() {
  // Killing parec before the join is needed: the reader blocks in read() until the pipe's writer
  // is gone.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

std::size_t MonitorRecorder::frames() {
  std::lock_guard lock(m_);
  return left_.size();
}

bool MonitorRecorder::waitFrames(std::size_t n, std::chrono::seconds limit) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, limit, [&] { return left_.size() >= n; });
}

std::vector<std::int16_t> MonitorRecorder::left() {
  std::lock_guard lock(m_);
  return left_;
}

void MonitorRecorder::read() {
  std::uint8_t buf[4096];
  std::vector<std::uint8_t> rest;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return;
    rest.insert(rest.end(), buf, buf + n);
    std::lock_guard lock(m_);
    std::size_t i = 0;
    // Each frame is four bytes, left then right. A partial frame stays in rest for the next read:
    // 4098 bytes give 1024 samples and keep 2 bytes.
    for (; i + 4 <= rest.size(); i += 4) {
      std::int16_t l;
      std::memcpy(&l, &rest[i], 2);
      left_.push_back(l);
    }
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(i));
    cv_.notify_all();
  }
}

double toneFrequency(const std::vector<std::int16_t>& s, double rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  // A tone crosses zero twice per cycle: 2000 crossings over 48000 samples at rate 48000 give 2000
  // / 2 / 1 s = 1000 Hz.
  return crossings / 2.0 / (static_cast<double>(s.size()) / rate);
}

double toneRms(const std::vector<std::int16_t>& s) {
  double sum = 0;
  for (std::int16_t v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

}  // namespace kvn::test
