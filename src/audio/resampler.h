#pragma once
#include <array>
#include <cstdint>

namespace kvn {

// Low-pass biquad (48 kHz, corner 3 kHz, Q 1), normalised to a0 = 1:
// b0, b1, b2, a1, a2. Shared by both directions; gain 1 at 0 Hz.
inline constexpr std::array<float, 5> lpfCoeffs{0.031947f, 0.063895f, 0.031947f, -1.55099f,
                                                0.678779f};

// Filter state of one 8 kHz <-> 48 kHz stream. A new stream gets a new
// record; there is no reset. Not thread-safe: one user per instance.
struct resampler {
  // Direct form II delay line: w[0] newest, w[1] the one before.
  std::array<float, 2> w{0.0f, 0.0f};

  // One 8 kHz sample held six times and filtered: the 48 kHz samples for
  // it, in output order.
  std::array<std::int16_t, 6> upsampleFrom8kTo48k(std::int16_t sample);

  // One filter step at 48 kHz; the caller keeps every sixth output.
  std::int16_t downsampleLPF(std::int16_t sample);
};

}  // namespace kvn
