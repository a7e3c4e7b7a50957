#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "audio/binding/binding.h"

namespace kvn::test {

// Records what a device's callbacks were given; waits for it without
// fixed sleeps.
class DeviceRecorder {
 public:
  struct Stats {
    int dataCalls = 0;
    int outputCalls = 0;  // calls with output
    int inputCalls = 0;   // calls with input
    int mixedCalls = 0;   // calls with both
    int stops = 0;
    // Input calls whose frame count was not `frames`, or whose buffer does
    // not hold that count of 16-bit stereo frames.
    int wrongFrameCounts = 0;
    int dirtyOutputs = 0;         // output not silent on entry
    std::size_t outputBytes = 0;  // of the last call with output
    std::size_t inputBytes = 0;   // of the last call with input
    int maxInputSample = 0;       // largest |sample| seen, 16-bit input
  };

  explicit DeviceRecorder(std::uint32_t frames = 960) : frames_(frames) {}

  binding::DeviceCallbacks callbacks() {
    return {[this](std::span<std::uint8_t> out, std::span<const std::uint8_t> in,
                   std::uint32_t frames) { onData(out, in, frames); },
            [this] {
              std::lock_guard lock(m_);
              ++s_.stops;
              cv_.notify_all();
            }};
  }

  Stats stats() {
    std::lock_guard lock(m_);
    return s_;
  }

  bool waitFor(const std::function<bool(const Stats&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return pred(s_); });
  }

 private:
  void onData(std::span<std::uint8_t> out, std::span<const std::uint8_t> in, std::uint32_t frames) {
    const bool dirty = std::any_of(out.begin(), out.end(), [](std::uint8_t b) { return b != 0; });
    // Leaves a mark, so a buffer that is not cleared next time shows up.
    std::fill(out.begin(), out.end(), std::uint8_t{0x55});
    int peak = 0;
    for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
      std::int16_t v;
      std::memcpy(&v, in.data() + i, 2);
      peak = std::max(peak, std::abs(int{v}));
    }
    std::lock_guard lock(m_);
    ++s_.dataCalls;
    if (!out.empty()) {
      ++s_.outputCalls;
      s_.outputBytes = out.size();
      if (out.size() != frames * 4u) ++s_.wrongFrameCounts;
    }
    if (!in.empty()) {
      ++s_.inputCalls;
      s_.inputBytes = in.size();
      if (frames != frames_ || in.size() != frames * 4u) ++s_.wrongFrameCounts;
    }
    if (!out.empty() && !in.empty()) ++s_.mixedCalls;
    if (dirty) ++s_.dirtyOutputs;
    s_.maxInputSample = std::max(s_.maxInputSample, peak);
    cv_.notify_all();
  }

  const std::uint32_t frames_;
  std::mutex m_;
  std::condition_variable cv_;
  Stats s_;
};

// The device configuration the audio engine uses.
inline binding::DeviceConfig engineDeviceConfig(binding::Binding& b, binding::DeviceType type) {
  binding::DeviceConfig c = b.DefaultDeviceConfig(type);
  c.Playback.Format = binding::FormatS16;
  c.Playback.Channels = 2;
  c.Capture.Format = binding::FormatS16;
  c.Capture.Channels = 2;
  c.PeriodSizeInMilliseconds = 20;
  c.Periods = 50;
  c.SampleRate = 48000;
  c.Alsa.NoMMap = 1;
  c.OpenSL.StreamType = 4;
  c.OpenSL.RecordingPreset = 3;
  return c;
}

// The engine's back-end list: everything but AAudio, the sound servers
// (PulseAudio 7, JACK 9) and ALSA (8) first, OSS (6) after them.
inline constexpr binding::Backend engineBackends[] = {7, 9, 8, 0, 1, 2, 3, 4, 5, 6, 11, 12, 13};

}  // namespace kvn::test
