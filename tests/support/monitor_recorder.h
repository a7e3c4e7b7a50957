#pragma once
// Records what a PulseAudio sink plays, through parec on its monitor, and
// measures tones in what was recorded.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvn::test {

// parec on "<sink>.monitor" of the server in PULSE_SERVER: 48 kHz stereo
// s16le, the left channel kept.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(const std::string& sink = "spk");
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  std::size_t frames();
  // Until n frames have been recorded (bounded).
  bool waitFrames(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30));
  std::vector<std::int16_t> left();

 private:
  void read();

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::int16_t> left_;
};

// Frequency by zero crossings, and RMS level.
double toneFrequency(const std::vector<std::int16_t>& s, double rate);
double toneRms(const std::vector<std::int16_t>& s);

}  // namespace kvn::test
