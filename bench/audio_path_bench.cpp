// The CPU cost of one second of duplex voice through the whole path: 8 kHz
// downlink frames up-sampled and queued, the device callback draining the
// queue and taking a captured period, down-sampling and uplink framing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/audio.h"
#include "audio/resampler.h"

namespace {

using namespace kvn;

// A binding with no device under it: the benchmark plays the audio thread.
class NullBinding : public binding::Binding {
 public:
  binding::Result InitContext(std::span<const binding::Backend>, const binding::ContextConfig&,
                              binding::LogProc, binding::AllocatedContext& out) override {
    out.record = this;
    return {};
  }
  binding::Result Uninit(binding::Context) override { return {}; }
  void Free(binding::AllocatedContext& ctx) override { ctx.record = nullptr; }
  void SetLogProc(binding::Context, binding::LogProc) override {}
  binding::DeviceConfig DefaultDeviceConfig(binding::DeviceType type) override {
    binding::DeviceConfig c;
    c.DeviceType = type;
    return c;
  }
  binding::Result InitDevice(binding::Context, const binding::DeviceConfig&,
                             binding::DeviceCallbacks, binding::Device& out) override {
    out.record = this;
    return {};
  }
  binding::Result Start(binding::Device) override { return {}; }
  binding::Result Stop(binding::Device) override { return {}; }
  void Uninit(binding::Device& dev) override { dev.record = nullptr; }
};

class CountingSession : public AudioSessionPort {
 public:
  void sendMicData(bool, std::span<const std::uint8_t> payload) override {
    bytes += payload.size();
  }
  void reconnectIfNeeded() override {}
  std::size_t bytes = 0;
};

// One 20 ms downlink frame of 8 kHz speech-like samples, as the read loop
// hands it to the engine: up-sampled to 48 kHz stereo.
void upsampleFrame(resampler& r, const std::vector<std::int16_t>& in,
                   std::vector<std::uint8_t>& out) {
  out.resize(in.size() * 6 * 4);
  std::uint8_t* p = out.data();
  for (std::int16_t s : in) {
    for (std::int16_t y : r.upsampleFrom8kTo48k(s)) {
      std::memcpy(p, &y, 2);
      std::memcpy(p + 2, &y, 2);
      p += 4;
    }
  }
}

void BM_DuplexSecond(benchmark::State& state) {
  NullBinding nb;
  FakeClock clock;
  CountingSession session;
  pttState ptt{[] { return true; }, [] { return true; }, [] {}};
  audioType engine(audioDeps{&nb, &clock, nullptr, [] { return false; },
                             [] { return std::int64_t{3}; }, [](std::string_view) {}});
  engine.setSessionPort(&session);
  engine.setPTT(&ptt);
  engine.reinit(AudioModePlaybackAndCapture);
  ptt.Down = true;

  std::vector<std::int16_t> voice(160);
  for (std::size_t i = 0; i < voice.size(); ++i)
    voice[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.3) + 3000 * std::sin(i * 1.7));
  std::vector<std::uint8_t> mic(3840);
  for (std::size_t i = 0; i < mic.size() / 2; ++i) {
    const auto v = static_cast<std::int16_t>(6000 * std::sin(i * 0.13));
    std::memcpy(&mic[i * 2], &v, 2);
  }
  resampler down;
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> out(3840);

  // Half a second ahead, so the queue plays and never runs dry.
  for (int i = 0; i < 75; ++i) {
    upsampleFrame(down, voice, frame);
    engine.writeOutput(frame);
  }
  clock.advance(std::chrono::seconds(1));

  for (auto _ : state) {
    for (int period = 0; period < 50; ++period) {
      upsampleFrame(down, voice, frame);
      engine.writeOutput(frame);
      std::memset(out.data(), 0, out.size());  // the library's pre-zeroing
      engine.dataProc(out, mic);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["uplinkBytesPerSecond"] =
      benchmark::Counter(static_cast<double>(session.bytes) / state.iterations());
  // Share of one core: the time per iteration is one second of audio.
  state.SetLabel("one iteration = 1 s of duplex audio");
  engine.deinit();
}
BENCHMARK(BM_DuplexSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
