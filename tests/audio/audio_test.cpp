// The audio engine over a fake binding: what it asks the library for, its
// failures, device loss, and the data procedure's two halves.
#include "audio/audio.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/device_recorder.h"
#include "support/fake_audio_session.h"
#include "support/fake_binding.h"
#include "support/recording_dialogs.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using binding::Result;
using Step = test::FakeBinding::Step;

struct Rig {
  test::FakeBinding fake;
  FakeClock clock;
  test::RecordingDialogs dialogs;
  test::FakeAudioSession session{&clock};
  std::mutex logMutex;
  std::vector<std::string> logs;
  pttState ptt{[] { return true; }, [] { return true; }, [] {}};
  audioType engine{audioDeps{&fake, &clock, &dialogs, [] { return false; },
                             [] { return std::int64_t{3}; },
                             [this](std::string_view l) {
                               std::lock_guard lock(logMutex);
                               logs.emplace_back(l);
                             }}};

  Rig() {
    engine.setSessionPort(&session);
    engine.setPTT(&ptt);
  }
  ~Rig() { engine.deinit(); }

  // One device period: what the output was filled with.
  std::vector<std::uint8_t> period(bool withInput = true) {
    std::vector<std::uint8_t> out(3840, 0);
    std::vector<std::uint8_t> in(withInput ? 3840 : 0, 0);
    fake.fireData(out, in, 960);
    return out;
  }
};

// The fields the engine leaves to the binding's defaults.
void expectDefaultsKept(const binding::DeviceConfig& got, const binding::DeviceConfig& want) {
  EXPECT_EQ(got.DeviceType, want.DeviceType);
  EXPECT_EQ(got.PeriodSizeInFrames, want.PeriodSizeInFrames);
  EXPECT_EQ(got.PerformanceProfile, want.PerformanceProfile);
  for (auto [g, w] : {std::pair{got.Playback, want.Playback}, {got.Capture, want.Capture}}) {
    EXPECT_EQ(g.DeviceID, nullptr);
    EXPECT_EQ(g.ShareMode, w.ShareMode);
  }
  EXPECT_EQ(got.Resampling.Algorithm, want.Resampling.Algorithm);
}

class EngineModes : public ::testing::TestWithParam<AudioMode> {};

TEST_P(EngineModes, AsksForTheBackEndsAndTheDeviceFormat) {
  Rig rig;
  rig.engine.reinit(GetParam());
  EXPECT_EQ(rig.engine.getAudioMode(), GetParam());
  EXPECT_EQ(rig.fake.backends(), std::vector<binding::Backend>(std::begin(test::engineBackends),
                                                               std::end(test::engineBackends)));
  // A playback device, and with the microphone a capture device of its own.
  std::vector<binding::DeviceType> types{binding::Playback};
  if (GetParam() == AudioModePlaybackAndCapture) types.push_back(binding::Capture);
  const auto configs = rig.fake.deviceConfigs();
  ASSERT_EQ(configs.size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i)
    expectDefaultsKept(configs[i], rig.fake.DefaultDeviceConfig(types[i]));
  const int devices = static_cast<int>(types.size());
  EXPECT_EQ(rig.fake.liveContexts(), 1);
  EXPECT_EQ(rig.fake.startedDevices(), devices);
  EXPECT_TRUE(rig.dialogs.lines().empty());

  // Every reinit is a full rebuild, also for the same mode.
  rig.engine.reinit(GetParam());
  EXPECT_EQ(rig.fake.liveContexts(), 1);
  EXPECT_EQ(rig.fake.liveDevices(), devices);
  rig.engine.reinit(AudioModeUninitialized);
  EXPECT_EQ(rig.engine.getAudioMode(), AudioModeUninitialized);
  EXPECT_EQ(rig.fake.liveContexts(), 0);
  EXPECT_EQ(rig.fake.liveDevices(), 0);
  rig.engine.deinit();  // on an uninitialised engine: nothing
}

// The fields of each device's configuration that the binding acts on (the
// rest it accepts and ignores), for each device of the mode.
TEST_P(EngineModes, ConfigurationTheBindingActsOn) {
  Rig rig;
  rig.engine.reinit(GetParam());
  struct Row {
    const char* field;
    std::int64_t got, want;
  };
  const auto configs = rig.fake.deviceConfigs();
  ASSERT_EQ(configs.size(), GetParam() == AudioModePlaybackAndCapture ? 2u : 1u);
  for (const binding::DeviceConfig& c : configs) {
    SCOPED_TRACE(c.DeviceType);
    const Row device[] = {
        {"SampleRate", c.SampleRate, 48000},
        {"PeriodSizeInMilliseconds", c.PeriodSizeInMilliseconds, 20},
        {"NoPreZeroedOutputBuffer", c.NoPreZeroedOutputBuffer, 0},
        {"Playback.Format", c.Playback.Format, binding::FormatS16},
        {"Playback.Channels", c.Playback.Channels, 2},
        {"Capture.Format", c.Capture.Format, binding::FormatS16},
        {"Capture.Channels", c.Capture.Channels, 2},
    };
    for (const Row& r : device) EXPECT_EQ(r.got, r.want) << r.field;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineModes,
                         ::testing::Values(AudioModePlaybackOnly, AudioModePlaybackAndCapture));

struct FailCase {
  Step step;
  const char* text;
  int after = 0;  // 1: the capture device's step
};

class EngineFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(EngineFailures, OneDialogAndNothingLeftAlive) {
  Rig rig;
  const Result err{-5};
  rig.fake.failAt(GetParam().step, err, GetParam().after);
  rig.engine.reinit(AudioModePlaybackAndCapture);
  EXPECT_EQ(rig.dialogs.lines(),
            std::vector<std::string>{"Error|" + std::string(GetParam().text) + err.Error()});
  EXPECT_EQ(rig.engine.getAudioMode(), AudioModeUninitialized);
  EXPECT_EQ(rig.fake.liveContexts(), 0);
  EXPECT_EQ(rig.fake.liveDevices(), 0);
  EXPECT_FALSE(rig.fake.fireData({}, {}, 0));
  rig.engine.writeOutput(std::vector<std::uint8_t>(100, 1));  // dropped

  // The next report tries again.
  rig.fake.failAt(Step::None);
  rig.engine.reinit(AudioModePlaybackOnly);
  EXPECT_EQ(rig.engine.getAudioMode(), AudioModePlaybackOnly);
  EXPECT_EQ(rig.dialogs.lines().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EngineFailures,
    ::testing::Values(FailCase{Step::InitContext, "Can't initialize audio context:\n\n"},
                      FailCase{Step::InitDevice, "Can't initialize audio playback device:\n\n"},
                      FailCase{Step::Start, "Playback error, can't initialize audio device:\n\n"},
                      FailCase{Step::InitDevice, "Can't initialize audio playback device:\n\n", 1},
                      FailCase{Step::Start, "Playback error, can't initialize audio device:\n\n",
                               1}));

TEST(Engine, ErrorsNameTheLibrary) {
  EXPECT_EQ(Result{-5}.Error(), "cubeb: Device unavailable");
}

TEST(Engine, DeviceStopGivesOneNoticeAndOneReconnectAfterASecond) {
  Rig rig;
  rig.engine.reinit(AudioModePlaybackOnly);
  const auto t0 = rig.clock.now();
  ASSERT_TRUE(rig.fake.fireStop());
  ASSERT_TRUE(rig.fake.fireStop());  // the same device again: no second notice
  ASSERT_TRUE(rig.dialogs.waitFor(1));
  ASSERT_TRUE(rig.clock.awaitSleepers(1));
  rig.clock.advance(999ms);
  ASSERT_TRUE(rig.clock.awaitSleepers(1));
  EXPECT_EQ(rig.session.reconnects(), 0);
  rig.clock.advance(1ms);
  ASSERT_TRUE(rig.session.waitReconnects(1));
  EXPECT_EQ(rig.session.reconnectTimes(), std::vector<Clock::TimePoint>{t0 + 1s});
  EXPECT_EQ(rig.dialogs.lines(),
            std::vector<std::string>{
                "Playback device change|Audio playback device changed, reconnecting..."});
  EXPECT_EQ(rig.session.reconnects(), 1);
  // The engine keeps its mode until the reconnect tears it down.
  EXPECT_EQ(rig.engine.getAudioMode(), AudioModePlaybackOnly);
}

TEST(Engine, TeardownGivesNoNotice) {
  Rig rig;
  rig.engine.reinit(AudioModePlaybackAndCapture);
  rig.engine.reinit(AudioModePlaybackOnly);
  rig.engine.deinit();
  EXPECT_FALSE(rig.fake.fireStop());
  EXPECT_EQ(rig.clock.sleepers(), 0u);
  EXPECT_TRUE(rig.dialogs.lines().empty());
  EXPECT_EQ(rig.session.reconnects(), 0);
}

// A device that hangs while it opens (a stuck sound server) holds up no
// downlink audio: the read loop's writes return meanwhile.
TEST(Engine, WritesDoNotWaitForADeviceThatHangsOpening) {
  Rig rig;
  rig.engine.reinit(AudioModePlaybackOnly);
  rig.fake.closeGate();
  std::thread rebuild([&] { rig.engine.reinit(AudioModePlaybackAndCapture); });
  ASSERT_TRUE(rig.fake.waitAtGate());
  auto write = std::async(std::launch::async,
                          [&] { rig.engine.writeOutput(std::vector<std::uint8_t>(3840, 1)); });
  const bool returned = write.wait_for(10s) == std::future_status::ready;
  rig.fake.openGate();
  rebuild.join();
  EXPECT_TRUE(returned) << "writeOutput waited for the device to open";
  EXPECT_EQ(rig.engine.getAudioMode(), AudioModePlaybackAndCapture);
  EXPECT_EQ(rig.fake.startedDevices(), 2);
}

// A sound server that stops answering (stopped by a signal) holds the
// playback device's stop after an idle second, and its start for the next
// voice, for as long as it does not answer. The read loop's writes and its
// mode question go on meanwhile; the device gets where it should once the
// server answers again.
struct HangCase {
  const char* name;
  Step at;
};

class EngineDeviceHangs : public ::testing::TestWithParam<HangCase> {};

TEST_P(EngineDeviceHangs, TheReadLoopDoesNotWaitForTheDevice) {
  Rig rig;
  rig.engine.reinit(AudioModePlaybackOnly);
  const bool starting = GetParam().at == Step::Start;
  auto idleSecond = [&] {
    for (int i = 0; i < playbackIdlePeriods; ++i) rig.period(false);
  };
  if (starting) {
    idleSecond();
    ASSERT_TRUE(rig.fake.waitStops(1));
  }
  rig.fake.closeGate(GetParam().at);
  const std::vector<std::uint8_t> voice(3840, 7);
  auto first = std::async(std::launch::async, [&] {
    if (starting)
      rig.engine.writeOutput(voice);
    else
      idleSecond();
  });
  ASSERT_TRUE(rig.fake.waitAtGate());
  auto write = std::async(std::launch::async, [&] { rig.engine.writeOutput(voice); });
  auto mode = std::async(std::launch::async, [&] { return rig.engine.getAudioMode(); });
  const auto bound = std::chrono::steady_clock::now() + 10s;
  const bool firstReturned = first.wait_until(bound) == std::future_status::ready;
  const bool writeReturned = write.wait_until(bound) == std::future_status::ready;
  const bool modeReturned = mode.wait_until(bound) == std::future_status::ready;
  rig.fake.openGate();
  EXPECT_TRUE(firstReturned && writeReturned) << "writeOutput waited for the device";
  EXPECT_TRUE(modeReturned) << "getAudioMode waited for the device";
  EXPECT_EQ(mode.get(), AudioModePlaybackOnly);

  // Voice came during the stop, so either way the device plays it.
  ASSERT_TRUE(rig.fake.waitStartedDevices(1));
  EXPECT_TRUE(rig.engine.playbackRunning());
  rig.clock.advance(1s);
  EXPECT_EQ(rig.period(false), voice);
  EXPECT_TRUE(rig.dialogs.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, EngineDeviceHangs,
                         ::testing::Values(HangCase{"Start", Step::Start},
                                           HangCase{"Stop", Step::Stop}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Engine, PlaysQueuedOutputAfterTheDelay) {
  Rig rig;
  std::vector<std::uint8_t> tone(3840);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::uint8_t>(i * 7 + 1);
  rig.engine.writeOutput(tone);  // uninitialised: dropped
  rig.engine.reinit(AudioModePlaybackOnly);
  rig.engine.writeOutput(tone);
  rig.clock.advance(999ms);
  EXPECT_EQ(rig.period(false), std::vector<std::uint8_t>(3840, 0));
  rig.clock.advance(1ms);
  EXPECT_EQ(rig.period(false), tone);
  EXPECT_EQ(rig.period(false), std::vector<std::uint8_t>(3840, 0));

  // A rebuild drops what was queued.
  rig.engine.writeOutput(tone);
  rig.engine.reinit(AudioModePlaybackOnly);
  rig.clock.advance(2s);
  EXPECT_EQ(rig.period(false), std::vector<std::uint8_t>(3840, 0));
}

// An idle session does not keep the playback device waking: it stops after
// a second with nothing to play, and the next downlink audio starts it
// again, well before the queue's opening delay is over. The microphone
// goes on meanwhile.
TEST(Engine, PlaybackStopsWhenIdleAndStartsForTheNextVoice) {
  Rig rig;
  rig.engine.reinit(AudioModePlaybackAndCapture);
  EXPECT_TRUE(rig.engine.playbackRunning());
  for (int i = 0; i < playbackIdlePeriods - 1; ++i) rig.period(false);
  EXPECT_EQ(rig.fake.stops(), 0);
  rig.period(false);
  ASSERT_TRUE(rig.fake.waitStops(1));
  EXPECT_FALSE(rig.engine.playbackRunning());
  EXPECT_EQ(rig.fake.startedDevices(), 1);  // the capture device

  rig.ptt.Down = true;
  rig.period();
  rig.ptt.Down = false;
  rig.period();
  EXPECT_EQ(rig.session.frames().size(), 1u) << "capture stopped with playback";

  std::vector<std::uint8_t> tone(3840, 9);
  rig.engine.writeOutput(tone);  // the device task starts it
  ASSERT_TRUE(rig.fake.waitStartedDevices(2));
  EXPECT_TRUE(rig.engine.playbackRunning());
  rig.clock.advance(1s);
  EXPECT_EQ(rig.period(false), tone);
  EXPECT_EQ(rig.fake.stops(), 1);
}

// Voice keeps the device running, however long it lasts.
TEST(Engine, PlaybackRunsWhileThereIsVoice) {
  Rig rig;
  rig.engine.reinit(AudioModePlaybackOnly);
  std::vector<std::uint8_t> frame(3840, 5);
  rig.engine.writeOutput(frame);
  rig.clock.advance(1s);
  for (int i = 0; i < 3 * playbackIdlePeriods; ++i) {
    rig.engine.writeOutput(frame);
    EXPECT_EQ(rig.period(false), frame) << i;
  }
  EXPECT_EQ(rig.fake.stops(), 0);
  EXPECT_TRUE(rig.engine.playbackRunning());
}

// A playback device that cannot start again is lost: the notice and the
// reconnect of a device that stopped by itself.
TEST(Engine, PlaybackThatCannotStartAgainIsADeviceLoss) {
  Rig rig;
  rig.fake.failAt(Step::Start, Result{-5}, 1);
  rig.engine.reinit(AudioModePlaybackOnly);
  ASSERT_EQ(rig.engine.getAudioMode(), AudioModePlaybackOnly);
  for (int i = 0; i < playbackIdlePeriods; ++i) rig.period(false);
  ASSERT_TRUE(rig.fake.waitStops(1));
  rig.engine.writeOutput(std::vector<std::uint8_t>(3840, 1));
  rig.engine.writeOutput(std::vector<std::uint8_t>(3840, 1));
  ASSERT_TRUE(rig.dialogs.waitFor(1));
  ASSERT_TRUE(rig.clock.awaitSleepers(1));
  rig.clock.advance(1s);
  ASSERT_TRUE(rig.session.waitReconnects(1));
  EXPECT_EQ(rig.dialogs.lines(),
            std::vector<std::string>{
                "Playback device change|Audio playback device changed, reconnecting..."});
  std::lock_guard lock(rig.logMutex);
  const std::string line = "audio: can't restart playback: cubeb: Device unavailable";
  EXPECT_EQ(rig.logs, std::vector<std::string>{line}) << "tried once";
}

// The microphone switched off keeps the mode but not the microphone open: a
// transmission in progress ends with its end frame, nothing is captured,
// and switched on again the capture goes on; playback is not touched.
TEST(Engine, MicrophoneOffStopsTheCaptureDevice) {
  Rig rig;
  rig.engine.setCapture(false);  // uninitialised: nothing
  rig.engine.reinit(AudioModePlaybackAndCapture);
  ASSERT_TRUE(rig.engine.captureRunning());
  rig.ptt.Down = true;
  rig.period();
  rig.engine.setCapture(false);
  EXPECT_FALSE(rig.engine.captureRunning());
  EXPECT_TRUE(rig.engine.playbackRunning());
  EXPECT_EQ(rig.engine.getAudioMode(), AudioModePlaybackAndCapture);
  auto frames = rig.session.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].end);
  EXPECT_EQ(frames[0].payload.size(), 320u);
  rig.period();
  rig.period();
  EXPECT_TRUE(rig.session.frames().empty()) << "captured while off";

  rig.engine.setCapture(true);
  EXPECT_TRUE(rig.engine.captureRunning());
  rig.period();
  rig.ptt.Down = false;
  rig.period();
  ASSERT_EQ(rig.session.frames().size(), 1u);
  EXPECT_EQ(rig.session.frames()[0].payload.size(), 640u);
}

TEST(Engine, DuplexPeriodsReachTheCapture) {
  Rig rig;
  rig.engine.reinit(AudioModePlaybackAndCapture);
  rig.ptt.Down = true;
  rig.period();
  rig.ptt.Down = false;
  rig.period();
  const auto frames = rig.session.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].end);
  EXPECT_EQ(frames[0].payload.size(), 640u);

  // Pressed when the engine went down: the next set-up does not go on with it.
  rig.ptt.Down = true;
  rig.period();
  rig.engine.reinit(AudioModePlaybackAndCapture);
  rig.ptt.Down = false;
  rig.period();
  EXPECT_EQ(rig.session.frames().size(), 1u);
}

// A message through the binding's log procedure is logged with its prefix.
// The cubeb binding sends none (its library's log stays off); a binding that
// does gets this.
TEST(Engine, LogProcMessagesAreLoggedWithTheirPrefix) {
  Rig rig;
  rig.engine.reinit(AudioModePlaybackOnly);
  ASSERT_TRUE(rig.fake.fireLog("underrun"));
  std::lock_guard lock(rig.logMutex);
  EXPECT_EQ(rig.logs, std::vector<std::string>{"msg: underrun"});
}

TEST(Engine, HostByteOrder) {
  EXPECT_EQ(nativeByteOrder(),
            std::endian::native == std::endian::little ? byteOrder::little : byteOrder::big);
}

}  // namespace
}  // namespace kvn
