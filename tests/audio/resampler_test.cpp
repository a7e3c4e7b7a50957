/*
 * Tests the resampler's filter bit for bit: the exact float patterns of lpfCoeffs, silence staying
 * silent, step responses that truncate toward zero, saturation instead of wraparound, and golden
 * runs that pin each output together with the state words w[0] and w[1]. The fixed-seed generator
 * and the FNV-1a hash below feed and summarise those runs, and bits() turns float comparisons into
 * exact matches of their representation rather than tolerances.
 */
#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace kvn {
namespace {

// Fixed-seed LCG, so the input is the same with every standard library.
struct Lcg {
  // Generator state; each next() advances it once, so the same seed always replays the same input.
  std::uint32_t s;
  std::int16_t next() {
    s = s * 1664525u + 1013904223u;
    // The top 16 bits of the state become the sample, and the cast wraps values of 32768 and above
    // to negatives, so the noise spans full scale in both signs.
    return static_cast<std::int16_t>(s >> 16);
  }
};

// FNV-1a over each sample's two bytes, low byte first, so the hash does not depend on the host's
// byte order.
std::uint32_t fnv1a(const std::vector<std::int16_t>& samples) {
  std::uint32_t h = 2166136261u;
  for (std::int16_t v : samples) {
    const auto u = static_cast<std::uint16_t>(v);
    for (std::uint8_t b :
         {static_cast<std::uint8_t>(u & 0xff), static_cast<std::uint8_t>(u >> 8)}) {
      h ^= b;
      h *= 16777619u;
    }
  }
  return h;
}

// Compares floats by representation, so a result that differs only in its last rounding bit still
// fails.
std::uint32_t bits(float f) {
  return std::bit_cast<std::uint32_t>(f);
}

// Each upsample call yields six outputs, so four calls give the 24 samples that the saturation
// test lists.
std::vector<std::int16_t> heldUpsampled(std::int16_t value, int calls) {
  resampler r;
  std::vector<std::int16_t> out;
  for (int i = 0; i < calls; ++i)
    for (std::int16_t s : r.upsampleFrom8kTo48k(value)) out.push_back(s);
  return out;
}

TEST(LpfCoeffs, AreTheNearestFloatsOfTheDesignValues) {
  const std::uint32_t want[] = {0x3D02DADC, 0x3D82DB62, 0x3D02DADC, 0xBFC686D7, 0x3F2DC476};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bits(lpfCoeffs[i]), want[i]) << i;
}

TEST(Resampler, ZerosGiveZeros) {
  resampler up, down;
  for (int i = 0; i < 10; ++i) {
    for (std::int16_t s : up.upsampleFrom8kTo48k(0)) EXPECT_EQ(s, 0);
    EXPECT_EQ(down.downsampleLPF(0), 0);
  }
  // Silence must leave the state at exactly the all-zero bit pattern, not merely some value equal
  // to zero.
  EXPECT_EQ(bits(up.w[0]), 0u);
  EXPECT_EQ(bits(up.w[1]), 0u);
}

TEST(Resampler, UpsamplingAStepFromRest) {
  using Six = std::array<std::int16_t, 6>;
  resampler r;
  EXPECT_EQ(r.upsampleFrom8kTo48k(1000), (Six{31, 145, 331, 543, 745, 915}));
  // Truncation goes toward zero: flooring would give -32, -146, ...
  resampler n;
  EXPECT_EQ(n.upsampleFrom8kTo48k(-1000), (Six{-31, -145, -331, -543, -745, -915}));
  resampler tiny;  // filter values -0.03 .. -0.9 all truncate to 0
  for (std::int16_t s : tiny.upsampleFrom8kTo48k(-1)) EXPECT_EQ(s, 0);
}

TEST(Resampler, DownsamplingConstantGivesFirstTwoDecimatedSamples) {
  resampler r;
  std::vector<std::int16_t> out;
  // Outputs 0 and 6 are the first two that a one-in-six decimator keeps from a constant input.
  for (int i = 0; i < 7; ++i) out.push_back(r.downsampleLPF(1000));
  EXPECT_EQ(out[0], 31);
  EXPECT_EQ(out[6], 1041);
}

TEST(Resampler, OvershootSaturatesInsteadOfWrapping) {
  // Unclamped, the held full-scale step peaks at 38220 (-27316 wrapped).
  const std::vector<std::int16_t> pos{1046,  4764,  10865, 17806, 24428, 29989, 32767, 32767,
                                      32767, 32767, 32767, 32767, 32767, 32767, 32767, 32607,
                                      32128, 31884, 31831, 31915, 32080, 32280, 32478, 32650};
  EXPECT_EQ(heldUpsampled(32767, 4), pos);
  const std::vector<std::int16_t> neg{-1046,  -4764,  -10866, -17806, -24429, -29990,
                                      -32768, -32768, -32768, -32768, -32768, -32768,
                                      -32768, -32768, -32768, -32608, -32129, -31885,
                                      -31832, -31916, -32081, -32281, -32479, -32651};
  EXPECT_EQ(heldUpsampled(-32768, 4), neg);
}

// Each row: input, output, bit pattern of w[0] afterwards. The state bits
// differ from an unfused evaluation from the 7th step on.
TEST(Resampler, GoldenStepsPinTheRoundingOrder) {
  struct Row {
    std::int16_t in, out;
    std::uint32_t w0;
  };
  const Row rows[] = {
      {1337, 42, 0x44A72000u},      {1084, 186, 0x45455AC7u},     {-29940, -584, 0xC6CABC04u},
      {-23927, -3675, 0xC7818748u}, {-5897, -7978, 0xC7B2030Eu},  {7370, -10784, 0xC7ADC76Du},
      {32498, -9990, 0xC72A73C0u},  {-29600, -6808, 0xC7101459u}, {-26470, -5477, 0xC7532A38u},
      {-14192, -6964, 0xC78E93B8u}, {2611, -8752, 0xC7905E68u},   {-16791, -9671, 0xC79FEE60u},
      {-2241, -10119, 0xC79A6F20u}, {4827, -9656, 0xC7731484u},   {-19687, -8499, 0xC7744394u},
      {30165, -6768, 0xC6C00AE2u},  {25983, -2600, 0x46ECBD1Bu},  {-2653, 3100, 0x476E6753u},
      {26615, 8084, 0x47C4B09Fu},   {-3096, 11951, 0x47DA1B06u},  {-415, 13688, 0x47CBF5C3u},
      {-22040, 12288, 0x477A7EC3u}, {27714, 9231, 0x475BE2C2u},   {32763, 8090, 0x47957EC0u},
      {18827, 9862, 0x47C2028Eu},   {27741, 12940, 0x47FD9D72u},  {-21279, 15070, 0x47DC1A9Bu},
      {10177, 14442, 0x47BD1B7Fu},  {5817, 12326, 0x479B4359u},   {-9655, 9703, 0x473B2F10u},
      {20418, 6904, 0x471F4CA7u},   {463, 5132, 0x46F3A5DCu},
  };
  Lcg g{12345};
  resampler r;
  std::uint32_t prevW0 = 0;
  // Each row first checks the generated input against the table, so a generator change stops the
  // test instead of showing up as a filter mismatch.
  for (const Row& row : rows) {
    const std::int16_t in = g.next();
    ASSERT_EQ(in, row.in);
    EXPECT_EQ(r.downsampleLPF(in), row.out);
    EXPECT_EQ(bits(r.w[0]), row.w0);
    // The state shifts by one word per call: w[1] must hold the previous step's w[0], which is
    // zero on the first step.
    EXPECT_EQ(bits(r.w[1]), prevW0);
    prevW0 = row.w0;
  }
}

// One second of full-scale noise each way; with unfused arithmetic 65 (down)
// and 143 (up) of the outputs come out different.
TEST(Resampler, GoldenNoiseRuns) {
  {
    Lcg g{2024};
    resampler r;
    std::vector<std::int16_t> out;
    // 48000 calls is one second at 48 kHz.
    for (int i = 0; i < 48000; ++i) out.push_back(r.downsampleLPF(g.next()));
    EXPECT_EQ(fnv1a(out), 0x0880EC3Cu);
    EXPECT_EQ(bits(r.w[0]), 0x47D38389u);
    EXPECT_EQ(bits(r.w[1]), 0x4787BF19u);
  }
  {
    Lcg g{7};
    resampler r;
    std::vector<std::int16_t> out;
    // 8000 inputs at 8 kHz, six outputs each, also make one second at 48 kHz.
    for (int i = 0; i < 8000; ++i)
      for (std::int16_t s : r.upsampleFrom8kTo48k(g.next())) out.push_back(s);
    EXPECT_EQ(fnv1a(out), 0x80B3D708u);
    EXPECT_EQ(bits(r.w[0]), 0xC83361B6u);
    EXPECT_EQ(bits(r.w[1]), 0xC82714EEu);
  }
}

}  // namespace
}  // namespace kvn
