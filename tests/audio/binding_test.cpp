#include "audio/binding/binding.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <portaudio.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio/binding/portaudio_binding.h"
#include "support/device_recorder.h"
#include "support/temp_dir.h"

namespace kvn::binding {
namespace {

// ALSA's null device (opens anywhere, no audio server needed, not clocked)
// and one broken entry that PortAudio probes while it starts, so start-up
// messages are predictable. Set before anything in the process uses ALSA.
const bool alsaConfigured = [] {
  static test::TempDir* dir = new test::TempDir;
  const std::string conf = dir->file("asound.conf");
  test::writeFile(conf,
                  "pcm.!default { type null }\n"
                  "pcm.kvnbroken { type kvn_no_such_type }\n");
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  return true;
}();

class LogRecorder {
 public:
  LogProc proc() {
    return [this](std::string_view m) {
      std::lock_guard lock(m_);
      lines_.emplace_back(m);
    };
  }
  bool contains(std::string_view part) {
    std::lock_guard lock(m_);
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(m_);
    lines_.clear();
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Makes ALSA report an error through its handler.
void provokeAlsaError(const char* name) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, 0) == 0) snd_pcm_close(pcm);
}

TEST(BindingResult, TextsNameTheLibrary) {
  struct Case {
    Result r;
    const char* text;
  } cases[] = {
      {ErrOutOfMemory, "PortAudio: Insufficient memory"},
      {Result{paHostApiNotFound}, "PortAudio: Host API not found"},
      {Result{paInvalidDevice}, "PortAudio: Invalid device"},
      {Result{paUnanticipatedHostError}, "PortAudio: Unanticipated host error"},
  };
  for (auto& c : cases) {
    EXPECT_TRUE(c.r) << c.text;
    EXPECT_EQ(c.r.Error(), c.text);
  }
  EXPECT_FALSE(errorFromResult(0));
  EXPECT_EQ(errorFromResult(paInvalidDevice), Result{paInvalidDevice});
}

TEST(BindingContext, NoListedBackEndThatExistsFailsAndLeavesNothing) {
  Binding& b = portAudioBinding();
  // None of these has a PortAudio host API here.
  const Backend list[] = {BackendWasapi, BackendDsound,   BackendWinmm,      BackendCoreaudio,
                          BackendSndio,  BackendAudio4,   BackendPulseaudio, BackendAaudio,
                          BackendOpensl, BackendWebaudio, BackendNull};
  LogRecorder log;
  AllocatedContext ctx;
  const Result r = b.InitContext(list, ContextConfig{}, log.proc(), ctx);
  EXPECT_EQ(r.Error(), "PortAudio: Host API not found");
  EXPECT_FALSE(ctx);
  EXPECT_EQ(registrySizes().log, 0u);
}

TEST(BindingContext, LogProcGetsStartUpAndAlsaMessagesUntilRemoved) {
  Binding& b = portAudioBinding();
  LogRecorder log;
  AllocatedContext ctx;
  ASSERT_FALSE(b.InitContext(test::engineBackends, ContextConfig{}, log.proc(), ctx));
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(log.contains("kvn_no_such_type")) << "start-up message lost";

  provokeAlsaError("kvn-missing-pcm");
  EXPECT_TRUE(log.contains("ALSA lib "));
  EXPECT_TRUE(log.contains("Unknown PCM kvn-missing-pcm"));

  b.SetLogProc(ctx, nullptr);
  log.clear();
  provokeAlsaError("kvn-missing-pcm");
  EXPECT_FALSE(log.contains("kvn-missing-pcm"));

  LogRecorder again;
  b.SetLogProc(ctx, again.proc());
  provokeAlsaError("kvn-other-pcm");
  EXPECT_TRUE(again.contains("Unknown PCM kvn-other-pcm"));

  EXPECT_FALSE(b.Uninit(ctx));
  b.Free(ctx);
  EXPECT_FALSE(ctx);
  EXPECT_EQ(registrySizes().log, 0u);
  again.clear();
  provokeAlsaError("kvn-other-pcm");
  EXPECT_FALSE(again.contains("kvn-other-pcm"));
}

class BindingDevice : public ::testing::TestWithParam<DeviceType> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(b.InitContext(test::engineBackends, ContextConfig{}, nullptr, ctx));
  }
  void TearDown() override {
    b.Uninit(ctx);
    b.Free(ctx);
    EXPECT_EQ(registrySizes().data, 0u);
    EXPECT_EQ(registrySizes().stop, 0u);
  }
  Binding& b = portAudioBinding();
  AllocatedContext ctx;
};

// The null device calls back as fast as it can, so this is quick; what is
// checked is the shape of each period and the teardown rule.
TEST_P(BindingDevice, PeriodsAreClearedAndOwnStopIsSilent) {
  const DeviceType type = GetParam();
  test::DeviceRecorder rec;
  Device dev;
  ASSERT_FALSE(b.InitDevice(ctx, test::engineDeviceConfig(b, type), rec.callbacks(), dev));
  EXPECT_EQ(registrySizes().data, 1u);
  EXPECT_EQ(registrySizes().stop, 1u);

  // Fifty periods asked for, at most two kept (plus what the host adds for
  // duplex): never a second of buffer.
  const DeviceLatency lat = deviceLatency(dev);
  EXPECT_LE(lat.output, 0.061);
  EXPECT_LE(lat.input, 0.061);

  ASSERT_FALSE(b.Start(dev));
  ASSERT_TRUE(rec.waitFor([](auto& s) { return s.dataCalls >= 50; }));
  b.Uninit(dev);
  EXPECT_FALSE(dev);
  const auto s = rec.stats();
  EXPECT_EQ(s.stops, 0) << "the program's own stop reached StopProc";
  EXPECT_EQ(s.wrongFrameCounts, 0);
  EXPECT_EQ(s.dirtyOutputs, 0) << "output not pre-zeroed";
  EXPECT_EQ(s.outputBytes, 960u * 2 * 2);
  EXPECT_EQ(s.inputBytes, type == Duplex ? 960u * 2 * 2 : 0u);
  EXPECT_EQ(registrySizes().data, 0u);
  EXPECT_EQ(rec.stats().dataCalls, s.dataCalls) << "called after Uninit returned";
}

INSTANTIATE_TEST_SUITE_P(Types, BindingDevice, ::testing::Values(Playback, Duplex));

TEST(BindingDeviceInit, FailureRegistersNothing) {
  Binding& b = portAudioBinding();
  AllocatedContext ctx;
  ASSERT_FALSE(b.InitContext(test::engineBackends, ContextConfig{}, nullptr, ctx));
  const DeviceID noSuchDevice = 9999;
  struct Case {
    const char* name;
    std::function<void(DeviceConfig&)> change;
    const char* text;
  } cases[] = {
      {"device id", [&](DeviceConfig& c) { c.Playback.DeviceID = &noSuchDevice; },
       "PortAudio: Invalid device"},
      {"format", [](DeviceConfig& c) { c.Playback.Format = static_cast<FormatType>(77); },
       "PortAudio: Sample format not supported"},
      {"loopback", [](DeviceConfig& c) { c.DeviceType = Loopback; },
       "PortAudio: Illegal combination of I/O devices"},
      {"channels", [](DeviceConfig& c) { c.Capture.Channels = 4096; },
       "PortAudio: Invalid number of channels"},
  };
  for (auto& c : cases) {
    DeviceConfig config = test::engineDeviceConfig(b, Duplex);
    c.change(config);
    test::DeviceRecorder rec;
    Device dev;
    EXPECT_EQ(b.InitDevice(ctx, config, rec.callbacks(), dev).Error(), c.text) << c.name;
    EXPECT_FALSE(dev) << c.name;
    EXPECT_EQ(registrySizes().data, 0u) << c.name;
    EXPECT_EQ(registrySizes().stop, 0u) << c.name;
  }
  b.Uninit(ctx);
  b.Free(ctx);
}

TEST(BindingDeviceInit, NeedsAnInitialisedContext) {
  Binding& b = portAudioBinding();
  test::DeviceRecorder rec;
  Device dev;
  EXPECT_EQ(
      b.InitDevice(Context{}, test::engineDeviceConfig(b, Playback), rec.callbacks(), dev).Error(),
      "PortAudio: PortAudio not initialized");
  EXPECT_FALSE(dev);
}

}  // namespace
}  // namespace kvn::binding
