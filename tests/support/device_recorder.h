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
    int stops = 0;
    int wrongFrameCounts = 0;     // calls whose frame count was not `frames`
    int dirtyOutputs = 0;         // output not silent on entry
    std::size_t outputBytes = 0;  // of the last call
    std::size_t inputBytes = 0;
    int maxInputSample = 0;  // largest |sample| seen, 16-bit input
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
    if (frames != frames_) ++s_.wrongFrameCounts;
    if (dirty) ++s_.dirtyOutputs;
    s_.outputBytes = out.size();
    s_.inputBytes = in.size();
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

// The engine's back-end list: everything but AAudio.
inline constexpr binding::Backend engineBackends[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13};

}  // namespace kvn::test
