#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/audio_session_port.h"
#include "audio/ptt_state.h"
#include "audio/resampler.h"
#include "platform/clock.h"

namespace kvn {

enum class byteOrder { little, big };

// 20 ms of captured audio: 960 frames of two 16-bit samples.
inline constexpr std::size_t one20msFrameBytesCount = 3840;
inline constexpr std::size_t maxBytes = one20msFrameBytesCount;
// One uplink payload: 480 samples at 8 kHz, 60 ms.
inline constexpr std::size_t micPayloadBytes = 960;
inline constexpr std::size_t micDecimation = 6;

// The lock-mode time-out: minutes × 60 s, saturating at the clock's range.
Clock::Duration lockModeTimeout(std::int64_t minutes);

struct micCaptureDeps {
  Clock* clock = nullptr;  // null: the real clock
  // Read on the audio thread at every period of a transmission: they must
  // not wait for anything (the settings store's read atomics).
  std::function<bool()> getPTTLockMode;
  std::function<std::int64_t()> getPTTLockModeTimeoutMin;
  std::function<void(std::string_view)> log;  // null: logLine
};

// Push-to-talk capture: 48 kHz stereo periods in, 960-byte 8 kHz uplink
// frames out, the last frame of each transmission marked as its end.
//
// Everything but makeBuffers/dropBuffers runs on the audio thread, without
// the engine's mutex: the engine calls those two only while no device runs.
class micCapture {
 public:
  explicit micCapture(micCaptureDeps deps);

  // Not owned; may be set or cleared at any time.
  void setPTT(pttState* p) { ptt.store(p); }
  void setSessionPort(AudioSessionPort* p) { session.store(p); }

  // A new set-up: empty buffers, sized so the audio thread never allocates.
  void makeBuffers(byteOrder order);
  // A teardown: buffers gone, and no transmission carries over to the next
  // set-up (it would send audio captured without push-to-talk).
  void dropBuffers();

  // One captured period, by the button's Down flag and capturing.
  void processMicData(std::span<const std::uint8_t> d);
  void captureMicData(std::span<const std::uint8_t> d);
  void flushCapturedMicData(bool callEnd);
  void flushMicData(bool callEnd);
  void endCapture();

  bool capturing = false;
  Clock::TimePoint captureStartedAt{};
  std::optional<std::vector<std::uint8_t>> captureBuf;      // 48 kHz stereo, host order
  std::optional<std::vector<std::uint8_t>> downsampledBuf;  // 8 kHz mono, big-endian
  kvn::resampler resampler;
  byteOrder endianness = byteOrder::little;

 private:
  bool lockModeTimedOut();
  void log(std::string_view line) const;

  micCaptureDeps deps;
  Clock& clock;
  std::atomic<pttState*> ptt{nullptr};
  std::atomic<AudioSessionPort*> session{nullptr};
};

}  // namespace kvn
