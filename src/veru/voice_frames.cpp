/*
 * Converts voice frames. Downlink frames become 48 kHz stereo playback bytes through the caller's
 * resampler. Uplink microphone payloads get a three-byte header; encodeMicFrame sizes a buffer and
 * leaves the writing to encodeMicFrameInto.
 */
#include "veru/voice_frames.h"

#include <algorithm>

namespace kvn {

std::optional<std::vector<std::uint8_t>> convertDownlinkFrame(std::span<const std::uint8_t> frame,
                                                              resampler& rs) {
  if (frame.size() < 2) return std::nullopt;
  auto samples = frame.subspan(2);
  // Rounds up so an odd trailing byte counts: 5 sample bytes give 3 samples, and the last one is
  // 0.
  const size_t count = (samples.size() + 1) / 2;
  std::vector<std::uint8_t> out;
  // 8 to 48 kHz gives six outputs per sample, each written as 2 channels of 2 bytes: 6 × 2 × 2 =
  // 24.
  out.reserve(count * 24);
  for (size_t i = 0; i < count; ++i) {
    const std::uint8_t hi = samples[2 * i];
    const std::uint8_t lo = 2 * i + 1 < samples.size() ? samples[2 * i + 1] : 0;
    // An odd last byte stands alone: a sample of its own with value 0.
    const auto s =
        2 * i + 1 < samples.size() ? static_cast<std::int16_t>((hi << 8) | lo) : std::int16_t{0};
    for (std::int16_t v : rs.upsampleFrom8kTo48k(s)) {
      // The cast keeps the two's-complement bits, so the shifts yield the low byte, then the high
      // byte.
      const auto u = static_cast<std::uint16_t>(v);
      for (int ch = 0; ch < 2; ++ch) {
        out.push_back(static_cast<std::uint8_t>(u & 0xff));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> encodeMicFrame(micDataType type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(3 + std::min<size_t>(payload.size(), 0xffff));
  encodeMicFrameInto(type, payload, out);
  return out;
}

size_t encodeMicFrameInto(micDataType type, std::span<const std::uint8_t> payload,
                          std::span<std::uint8_t> out) {
  // A buffer too small for the header gets nothing written, and 0 is returned.
  if (out.size() < 3) return 0;
  // n fits in 16 bits, so the two length bytes carry it exactly: 300 bytes give 0x01 then 0x2C.
  const size_t n = std::min<size_t>({payload.size(), 0xffff, out.size() - 3});
  out[0] = static_cast<std::uint8_t>(type);
  out[1] = static_cast<std::uint8_t>(n >> 8);
  out[2] = static_cast<std::uint8_t>(n & 0xff);
  std::copy_n(payload.begin(), n, out.begin() + 3);
  return 3 + n;
}

}  // namespace kvn
