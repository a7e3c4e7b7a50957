// Built with -ffp-contract=off: the rounding steps below are the
// arithmetic, so the compiler must not fuse or reorder them.
#include "audio/resampler.h"

#include <bit>
#include <cmath>

namespace kvn {

namespace {

constexpr float kB0 = lpfCoeffs[0];
constexpr float kB1 = lpfCoeffs[1];
constexpr float kB2 = lpfCoeffs[2];
constexpr float kA1 = lpfCoeffs[3];
constexpr float kA2 = lpfCoeffs[4];

static_assert(std::bit_cast<std::uint32_t>(kB0) == 0x3D02DADCu);
static_assert(std::bit_cast<std::uint32_t>(kB1) == 0x3D82DB62u);
static_assert(std::bit_cast<std::uint32_t>(kB2) == 0x3D02DADCu);
static_assert(std::bit_cast<std::uint32_t>(kA1) == 0xBFC686D7u);
static_assert(std::bit_cast<std::uint32_t>(kA2) == 0x3F2DC476u);

// Truncates toward zero and saturates: a wrapped overshoot would be a
// full-scale click.
std::int16_t toSample(float y) {
  if (!(y < 32767.0f)) return 32767;
  if (!(y > -32768.0f)) return -32768;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(y));
}

// One direct form II step; each multiply-add is rounded once.
float step(std::array<float, 2>& w, std::int16_t sample) {
  const float x = static_cast<float>(sample);
  const float w0 = w[0];
  const float w1 = w[1];
  float d0 = std::fmaf(-w0, kA1, x);
  d0 = std::fmaf(-w1, kA2, d0);
  float y = kB0 * d0;
  y = std::fmaf(w0, kB1, y);
  y = std::fmaf(w1, kB2, y);
  w[1] = w0;
  w[0] = d0;
  return y;
}

}  // namespace

std::array<std::int16_t, 6> resampler::upsampleFrom8kTo48k(std::int16_t sample) {
  std::array<std::int16_t, 6> out;
  for (auto& o : out) o = toSample(step(w, sample));
  return out;
}

std::int16_t resampler::downsampleLPF(std::int16_t sample) {
  return toSample(step(w, sample));
}

}  // namespace kvn
