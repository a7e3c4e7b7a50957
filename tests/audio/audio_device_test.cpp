// The engine against a real PulseAudio server, through cubeb's PulseAudio
// back end: a private server per test, null sink "spk" and a 1 kHz tone
// recorded from the monitor of sink "micsink", so that other audio tests running at the same time are not
// heard on the sink's monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/binding/cubeb_binding.h"
#include "audio/resampler.h"
#include "support/fake_audio_session.h"
#include "support/monitor_recorder.h"
#include "support/pulse_server.h"
#include "support/recording_dialogs.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
constexpr double kRate = 48000;

using test::MonitorRecorder;
const auto frequency = test::toneFrequency;
const auto rms = test::toneRms;

// An 8 kHz tone as the read loop hands it in: up-sampled, left = right.
std::vector<std::uint8_t> tone48k(double hz, double amplitude, double seconds) {
  resampler r;
  std::vector<std::uint8_t> out;
  for (int i = 0; i < static_cast<int>(8000 * seconds); ++i) {
    const auto v = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * i / 8000));
    for (std::int16_t y : r.upsampleFrom8kTo48k(v)) {
      std::uint8_t b[2];
      std::memcpy(b, &y, 2);
      out.insert(out.end(), {b[0], b[1], b[0], b[1]});
    }
  }
  return out;
}

struct Rig {
  explicit Rig(Clock* clock = nullptr)
      : engine(audioDeps{&binding::cubebBinding(), clock, &dialogs, [] { return false; },
                         [] { return std::int64_t{3}; }, nullptr}) {
    engine.setSessionPort(&session);
    engine.setPTT(&ptt);
  }
  ~Rig() { engine.deinit(); }

  test::RecordingDialogs dialogs;
  test::FakeAudioSession session;
  pttState ptt{[] { return true; }, [] { return true; }, [] {}};
  audioType engine;
};

// A private server, the default for this process and its children. It keeps
// off the session bus: there a second server's name is taken and it exits.
struct PrivateServer {
  test::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  test::ScopedEnv noAutolaunch{"DISPLAY", ""};
  test::PulseServer server;
  bool ready = server.waitReady();
  test::ScopedEnv env{"PULSE_SERVER", server.address()};
};

TEST(AudioEngineReal, PlaysWrittenAudioASecondLater) {
  PrivateServer pulse;
  ASSERT_TRUE(pulse.ready);
  MonitorRecorder rec;
  ASSERT_TRUE(rec.waitFrames(2400)) << "parec gives nothing";
  Rig rig;
  rig.engine.reinit(AudioModePlaybackOnly);
  ASSERT_EQ(rig.engine.getAudioMode(), AudioModePlaybackOnly)
      << testing::PrintToString(rig.dialogs.lines());
  const std::size_t writtenAt = rec.frames();
  rig.engine.writeOutput(tone48k(600, 8000, 1.0));
  ASSERT_TRUE(rec.waitFrames(writtenAt + 3 * 48000));
  const auto left = rec.left();
  std::size_t onset = writtenAt;
  while (onset < left.size() && std::abs(left[onset]) < 2000) ++onset;
  ASSERT_LT(onset, left.size()) << "the tone never played";
  const double delay = (onset - writtenAt) / kRate;
  EXPECT_GT(delay, 0.9);
  EXPECT_LT(delay, 2.5);
  const std::vector<std::int16_t> seg(left.begin() + onset + 4800, left.begin() + onset + 28800);
  EXPECT_NEAR(frequency(seg, kRate), 600, 600 * 0.03);
  EXPECT_NEAR(rms(seg), 8000 / std::sqrt(2.0), 8000 * 0.15);
  EXPECT_TRUE(rig.dialogs.lines().empty());
}

TEST(AudioEngineReal, CapturesTheMicrophoneWhilePushToTalkIsHeld) {
  PrivateServer pulse;
  ASSERT_TRUE(pulse.ready);
  Rig rig;
  rig.ptt.Down = true;
  rig.engine.reinit(AudioModePlaybackAndCapture);
  ASSERT_EQ(rig.engine.getAudioMode(), AudioModePlaybackAndCapture)
      << testing::PrintToString(rig.dialogs.lines());
  ASSERT_TRUE(rig.session.waitFrames([](const auto& f) { return f.size() >= 12; }));
  rig.ptt.Down = false;
  ASSERT_TRUE(rig.session.waitFrames([](const auto& f) { return !f.empty() && f.back().end; }));
  rig.engine.deinit();
  const auto frames = rig.session.frames();
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_FALSE(frames[i].end) << i;
    EXPECT_EQ(frames[i].payload.size(), 960u) << i;
  }
  const std::size_t endBytes = frames.back().payload.size();
  EXPECT_TRUE(endBytes == 0 || endBytes == 320 || endBytes == 640) << endBytes;

  std::vector<std::int16_t> s;  // 8 kHz, the first frame left out (filter start)
  for (std::size_t i = 1; i + 1 < frames.size(); ++i)
    for (std::size_t j = 0; j < 960; j += 2)
      s.push_back(static_cast<std::int16_t>(frames[i].payload[j] << 8 | frames[i].payload[j + 1]));
  EXPECT_NEAR(frequency(s, 8000), 1000, 1000 * 0.03);
  EXPECT_GT(rms(s), 300);
}

TEST(AudioEngineReal, ServerLossGivesOneNoticeAndOneReconnect) {
  PrivateServer pulse;
  ASSERT_TRUE(pulse.ready);
  FakeClock clock;
  Rig rig(&clock);
  rig.ptt.Down = true;  // the frames show that the device runs
  rig.engine.reinit(AudioModePlaybackAndCapture);
  ASSERT_EQ(rig.engine.getAudioMode(), AudioModePlaybackAndCapture);
  ASSERT_TRUE(rig.session.waitFrames([](const auto& f) { return f.size() >= 2; }));
  pulse.server.kill();
  ASSERT_TRUE(rig.dialogs.waitFor(1));
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(1s);
  ASSERT_TRUE(rig.session.waitReconnects(1));
  rig.engine.deinit();  // what the reconnect does
  EXPECT_EQ(rig.dialogs.lines(),
            std::vector<std::string>{
                "Playback device change|Audio playback device changed, reconnecting..."});
  EXPECT_EQ(rig.session.reconnects(), 1);
}

}  // namespace
}  // namespace kvn
