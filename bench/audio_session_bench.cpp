// What the voice path costs the whole process, per mode of a session, with
// the real audio engine on cubeb against a private PulseAudio server (as
// the tests run it); and how soon the microphone delivers.
//
//   bench_audio_session [--seconds=N] [--windows=N] [--presses=N]
//                       [--microphone=running|alone|sine]
//
// The microphone is the monitor of a null sink fed with a 1 kHz tone:
//   running (the default): a recorder of its own keeps the sink at 20 ms
//     blocks, as a sound card that another program also records from; it
//     starts at once and hands over every 20 ms.
//   alone: only the engine records; the sink follows the engine's 60 ms
//     fragments, but its first block after start-up lasts two seconds.
//   sine: the tests' sine source, whose fixed two-second latency holds the
//     captured audio back by about as much.
//
// The session's WebSocket is a write to /dev/null on the microphone
// writer's task; the read loop is a thread that hands the engine one
// up-sampled 20 ms frame every 20 ms while voice plays.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/binding/cubeb_binding.h"
#include "audio/resampler.h"
#include "support/pulse_server.h"
#include "veru/mic_writer.h"

namespace {

using namespace kvn;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Options {
  double seconds = 10;
  int windows = 3;
  int presses = 20;
  std::string microphone = "running";
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (auto v = value("--seconds=")) {
      o.seconds = std::atof(v);
    } else if (auto v = value("--windows=")) {
      o.windows = std::atoi(v);
    } else if (auto v = value("--presses=")) {
      o.presses = std::atoi(v);
    } else if (auto v = value("--microphone=")) {
      o.microphone = v;
      if (o.microphone != "running" && o.microphone != "alone" && o.microphone != "sine") {
        std::fprintf(stderr, "--microphone: running, alone or sine\n");
        std::exit(2);
      }
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      std::exit(2);
    }
  }
  return o;
}

// The real binding, noting when a device first delivers captured audio.
class TimingBinding : public binding::Binding {
 public:
  explicit TimingBinding(binding::Binding& inner) : b_(inner) {}
  void armFirstInput() { firstInput_ = Steady::time_point{}, armedAt_ = Steady::now(); }
  // Since armFirstInput; negative while nothing came.
  double firstInputMs() const {
    const auto t = firstInput_.load();
    if (t == Steady::time_point{}) return -1;
    return std::chrono::duration<double, std::milli>(t - armedAt_).count();
  }

  binding::Result InitContext(std::span<const binding::Backend> backends,
                              const binding::ContextConfig& config, binding::LogProc logProc,
                              binding::AllocatedContext& out) override {
    return b_.InitContext(backends, config, std::move(logProc), out);
  }
  binding::Result Uninit(binding::Context ctx) override { return b_.Uninit(ctx); }
  void Free(binding::AllocatedContext& ctx) override { b_.Free(ctx); }
  void SetLogProc(binding::Context ctx, binding::LogProc proc) override {
    b_.SetLogProc(ctx, std::move(proc));
  }
  binding::DeviceConfig DefaultDeviceConfig(binding::DeviceType type) override {
    return b_.DefaultDeviceConfig(type);
  }
  binding::Result InitDevice(binding::Context ctx, const binding::DeviceConfig& config,
                             binding::DeviceCallbacks callbacks, binding::Device& out) override {
    auto data = std::move(callbacks.Data);
    callbacks.Data = [this, data](std::span<std::uint8_t> o, std::span<const std::uint8_t> i,
                                  std::uint32_t n) {
      if (!i.empty() && firstInput_.load() == Steady::time_point{}) firstInput_ = Steady::now();
      data(o, i, n);
    };
    return b_.InitDevice(ctx, config, std::move(callbacks), out);
  }
  binding::Result Start(binding::Device dev) override { return b_.Start(dev); }
  binding::Result Stop(binding::Device dev) override { return b_.Stop(dev); }
  void Uninit(binding::Device& dev) override { b_.Uninit(dev); }

 private:
  binding::Binding& b_;
  std::atomic<Steady::time_point> firstInput_{};
  Steady::time_point armedAt_;
};

// The session: frames through the real uplink writer to /dev/null.
class NullSession : public AudioSessionPort {
 public:
  NullSession()
      : fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)),
        writer_(
            64,
            [this](std::uint64_t, std::span<const std::uint8_t> f) {
              if (write(fd_, f.data(), f.size()) < 0) std::perror("write");
              ++written_;
            },
            [](std::string_view line) {
              std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
            }) {}
  ~NullSession() override { close(fd_); }
  void sendMicData(bool callEnd, std::span<const std::uint8_t> payload) override {
    long long e = 0;
    firstFrameNs_.compare_exchange_strong(e, Steady::now().time_since_epoch().count());
    writer_.push(0, callEnd ? micDataTypeAudioEnd : micDataTypeAudio, payload);
  }
  void reconnectIfNeeded() override { std::fprintf(stderr, "the audio device stopped\n"); }
  void armFirstFrame() { firstFrameNs_ = 0; }
  // When the first frame since armFirstFrame came; epoch when none did.
  Steady::time_point firstFrame() const {
    return Steady::time_point(Steady::duration(firstFrameNs_.load()));
  }
  long written() const { return written_.load(); }

 private:
  int fd_;
  std::atomic<long> written_{0};
  std::atomic<long long> firstFrameNs_{0};
  micFrameWriter writer_;
};

// The read loop's share: a 20 ms downlink frame every 20 ms while on.
class Downlink {
 public:
  explicit Downlink(audioType& engine) : engine_(engine) { frame_.resize(160 * 6 * 4); }
  ~Downlink() { stop(); }
  void start() {
    on_ = true;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    on_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    resampler r;
    std::size_t phase = 0;
    auto next = Steady::now();
    while (on_) {
      std::uint8_t* p = frame_.data();
      for (int i = 0; i < 160; ++i, ++phase) {
        const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * phase / 8000.0));
        for (std::int16_t y : r.upsampleFrom8kTo48k(s)) {
          std::memcpy(p, &y, 2);
          std::memcpy(p + 2, &y, 2);
          p += 4;
        }
      }
      engine_.writeOutput(frame_);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }
  audioType& engine_;
  std::vector<std::uint8_t> frame_;
  std::atomic<bool> on_{false};
  std::thread thread_;
};

double cpuSeconds() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

long contextSwitches() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return r.ru_nvcsw + r.ru_nivcsw;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void measure(const char* mode, const Options& o) {
  std::this_thread::sleep_for(2s);  // settle: start-up, the idle stop
  std::vector<double> cpu, wakes;
  for (int w = 0; w < o.windows; ++w) {
    const double c0 = cpuSeconds();
    const long s0 = contextSwitches();
    const auto t0 = Steady::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    cpu.push_back(100 * (cpuSeconds() - c0) / wall);
    wakes.push_back((contextSwitches() - s0) / wall);
  }
  std::printf(
      "%-40s CPU %5.2f %% of one core (median of %d x %.0f s; max %.2f)  wake-ups %4.0f/s\n", mode,
      median(cpu), o.windows, o.seconds, *std::max_element(cpu.begin(), cpu.end()), median(wakes));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  test::PulseServer server(o.microphone == "sine" ? test::pulseMicrophone::sine
                                                  : test::pulseMicrophone::monitor);
  if (!server.waitReady()) {
    std::fprintf(stderr, "pulseaudio did not start\n");
    return 1;
  }
  setenv("PULSE_SERVER", server.address().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  if (o.microphone == "running") {
    // Another program recording keeps the microphone at 20 ms blocks.
    server.runClient({"parec", "-d", "micsink.monitor", "--latency-msec=20", "--raw"});
    std::this_thread::sleep_for(3s);  // past the sink's first, long block
  }

  TimingBinding timing(binding::cubebBinding());
  NullSession session;
  pttState ptt{[] { return true; }, [] { return true; }, [] {}};
  audioType engine(audioDeps{&timing, nullptr, nullptr, [] { return false; },
                             [] { return std::int64_t{3}; }, nullptr});
  engine.setSessionPort(&session);
  engine.setPTT(&ptt);
  Downlink downlink(engine);

  std::printf("microphone: %s\n", o.microphone.c_str());
  engine.reinit(AudioModePlaybackOnly);
  if (engine.getAudioMode() != AudioModePlaybackOnly) return 1;
  measure("connected, no voice", o);
  downlink.start();
  measure("downlink voice playing", o);
  downlink.stop();

  // Microphone mode switched on: the engine is set up again with capture.
  timing.armFirstInput();
  const auto switched = Steady::now();
  engine.reinit(AudioModePlaybackAndCapture);
  const double setUpMs =
      std::chrono::duration<double, std::milli>(Steady::now() - switched).count();
  if (engine.getAudioMode() != AudioModePlaybackAndCapture) return 1;
  while (timing.firstInputMs() < 0 && Steady::now() - switched < 5s)
    std::this_thread::sleep_for(1ms);
  std::printf("%-40s %.1f ms (set-up %.1f ms)\n", "mic mode on -> first captured period",
              timing.firstInputMs(), setUpMs);
  measure("mic mode on, push-to-talk released", o);

  // Presses at varying points of the capture cycle: press to first frame.
  std::vector<double> latencies;
  for (int i = 0; i < o.presses; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * (i % 7)));
    session.armFirstFrame();
    const auto pressed = Steady::now();
    ptt.Down = true;
    while (session.firstFrame() == Steady::time_point{} && Steady::now() - pressed < 2s)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    latencies.push_back(
        std::chrono::duration<double, std::milli>(session.firstFrame() - pressed).count());
    std::this_thread::sleep_for(100ms);
    ptt.Down = false;
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("%-40s median %.1f ms, max %.1f ms (%d presses)\n", "press -> first uplink frame",
              median(latencies), latencies.back(), o.presses);

  ptt.Down = true;
  measure("push-to-talk held", o);
  ptt.Down = false;
  const long frames = session.written();
  engine.deinit();
  std::printf("uplink frames written: %ld\n", frames);
  return 0;
}
