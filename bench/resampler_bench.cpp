/*
 * Times the resampler on pseudo-random input at voice level: one low-pass step per iteration, and
 * a whole 20 ms downlink frame upsampled one sample at a time into six outputs each. Both
 * benchmarks keep a single resampler object for all their iterations.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "audio/resampler.h"

namespace {

// A 20 ms downlink frame: 160 samples at 8 kHz.
std::array<std::int16_t, 160> voiceFrame() {
  std::array<std::int16_t, 160> f;
  std::uint32_t s = 1;
  for (auto& v : f) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<std::int16_t>(s >> 18);  // about a quarter of full scale
  }
  return f;
}

void BM_FilterStep(benchmark::State& state) {
  const auto frame = voiceFrame();
  kvn::resampler r;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.downsampleLPF(frame[i]));
    // Walks round the 160 samples so each step gets a different input from the last.
    i = (i + 1) % frame.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterStep);

// 160 samples in, 960 out: what the downlink does per 20 ms.
void BM_Upsample20msFrame(benchmark::State& state) {
  const auto frame = voiceFrame();
  kvn::resampler r;
  std::array<std::int16_t, 960> out;
  for (auto _ : state) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      const auto six = r.upsampleFrom8kTo48k(frame[i]);
      // Input sample i fills out[6i] to out[6i+5], so i = 159 fills 954 to 959.
      for (std::size_t k = 0; k < 6; ++k) out[6 * i + k] = six[k];
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * frame.size());
}
BENCHMARK(BM_Upsample20msFrame);

}  // namespace

BENCHMARK_MAIN();
