// The whole voice path against a real PulseAudio server: the simulated
// device in process, the session over loopback, the audio engine on the
// cubeb binding, and a private server per test with a null sink "spk" and,
// as the microphone, a 1 kHz tone recorded from the monitor of sink
// "micsink".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/binding/cubeb_binding.h"
#include "support/monitor_recorder.h"
#include "support/pulse_server.h"
#include "support/session_fixture.h"
#include "support/temp_dir.h"
#include "veru/audio_link.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using test::eventuallyHolds;

// Off the session bus (a second server there collides on its name), and a
// client that never starts a server of its own once this one is gone.
struct PrivateServer {
  test::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", "disabled:"};
  test::ScopedEnv noAutolaunch{"DISPLAY", ""};
  test::TempDir clientDir;
  test::ScopedEnv clientConf{"PULSE_CLIENTCONFIG", clientConfig(clientDir)};
  test::PulseServer server;
  bool ready = server.waitReady();
  test::ScopedEnv env{"PULSE_SERVER", server.address()};

  static std::string clientConfig(test::TempDir& dir) {
    const std::string path = dir.file("client.conf");
    test::writeFile(path, "autospawn = no\n");
    return path;
  }
};

// Forwards the downlink to the link and notes where the monitor stood at
// the first write that the engine could take.
class MarkingSink : public AudioSink {
 public:
  MarkingSink(AudioSink& next, audioType& engine, test::MonitorRecorder* rec)
      : next_(next), engine_(engine), rec_(rec) {}
  void writeOutput(std::span<const std::uint8_t> pcm) override {
    if (rec_ && mark_.load() < 0 && engine_.getAudioMode() != AudioModeUninitialized)
      mark_ = static_cast<long>(rec_->frames());
    next_.writeOutput(pcm);
  }
  long mark() const { return mark_.load(); }

 private:
  AudioSink& next_;
  audioType& engine_;
  test::MonitorRecorder* rec_;
  std::atomic<long> mark_{-1};
};

// A session with the app's voice wiring on an engine of its own. Like the
// session's objects, the engine is never destroyed: its tasks may outlive
// the test. The connection's teardown deinits it.
struct VoiceRig {
  explicit VoiceRig(bool micMode, test::MonitorRecorder* rec = nullptr)
      : engine(test::keptForever(new audioType(
            audioDeps{&binding::cubebBinding(), nullptr, nullptr, [] { return false; },
                      [] { return std::int64_t{3}; }, nullptr}))),
        link(linkAudio(*fx.conn, *engine)),
        sink(test::keptForever(new MarkingSink(link, *engine, rec))) {
    fx.conn->setAudioSink(sink);
    engine->setPTT(&ptt);
    fx.reg->setMicEnabled(fx.uid(), micMode);
  }

  bool start(AudioMode want) {
    fx.conn->activate(fx.uid(), false);
    return fx.connected() && eventuallyHolds([&] { return engine->getAudioMode() == want; });
  }

  std::vector<sim::UplinkFrame> uplink() { return fx.device->service().uplink(); }

  int deviceChangeNotices() const {
    int n = 0;
    for (const auto& r : fx.dialogs.records())
      if (r.title == "Playback device change") ++n;
    return n;
  }

  test::SessionFixture fx;
  audioType* engine;
  audioLink& link;
  MarkingSink* sink;
  // Hold-to-talk, as the connect page wires it with lock mode off.
  pttState ptt{[] { return true; }, [] { return true; }, [] {}};
};

std::vector<std::int16_t> samplesBE(const std::string& payload) {
  std::vector<std::int16_t> s;
  for (std::size_t j = 0; j + 1 < payload.size(); j += 2)
    s.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(payload[j]) << 8 |
                                          static_cast<std::uint8_t>(payload[j + 1])));
  return s;
}

TEST(VoiceEndToEnd, DeviceToneIsHeardOnTheSpeakerASecondLater) {
  PrivateServer pulse;
  ASSERT_TRUE(pulse.ready);
  test::MonitorRecorder rec;
  ASSERT_TRUE(rec.waitFrames(2400)) << "parec gives nothing";
  VoiceRig rig(false, &rec);
  ASSERT_TRUE(rig.start(AudioModePlaybackOnly)) << testing::PrintToString(rig.fx.infoLines());
  ASSERT_TRUE(eventuallyHolds([&] { return rig.sink->mark() >= 0; }));
  const auto writtenAt = static_cast<std::size_t>(rig.sink->mark());
  ASSERT_TRUE(rec.waitFrames(writtenAt + 3 * 48000));

  const auto left = rec.left();
  std::size_t onset = writtenAt;
  while (onset < left.size() && std::abs(left[onset]) < 2000) ++onset;
  ASSERT_LT(onset + 28800, left.size()) << "the tone never played";
  const double delay = static_cast<double>(onset - writtenAt) / 48000;
  EXPECT_GT(delay, 0.9);
  EXPECT_LT(delay, 2.0);
  const std::vector<std::int16_t> seg(left.begin() + static_cast<std::ptrdiff_t>(onset + 4800),
                                      left.begin() + static_cast<std::ptrdiff_t>(onset + 28800));
  EXPECT_NEAR(test::toneFrequency(seg, 48000), 440, 440 * 0.03);
  EXPECT_NEAR(test::toneRms(seg), 8000 / std::sqrt(2.0), 8000 * 0.15);
  EXPECT_TRUE(rig.fx.infoLines().empty()) << testing::PrintToString(rig.fx.infoLines());
}

TEST(VoiceEndToEnd, PushToTalkSendsTheMicrophoneToTheDevice) {
  PrivateServer pulse;
  ASSERT_TRUE(pulse.ready);
  VoiceRig rig(true);
  ASSERT_TRUE(rig.start(AudioModePlaybackAndCapture)) << testing::PrintToString(rig.fx.infoLines());
  EXPECT_TRUE(rig.uplink().empty()) << "frames without push-to-talk";

  rig.ptt.MouseDown();
  ASSERT_TRUE(eventuallyHolds([&] { return rig.uplink().size() >= 12; }, 20s));
  rig.ptt.MouseUp();
  ASSERT_TRUE(eventuallyHolds(
      [&] {
        auto u = rig.uplink();
        return !u.empty() && u.back().type == 1;
      },
      20s));

  const auto frames = rig.uplink();
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].type, 0) << i;
    EXPECT_EQ(frames[i].length, 960) << i;
    EXPECT_EQ(frames[i].payload.size(), 960u) << i;
  }
  const auto& end = frames.back();
  EXPECT_EQ(end.length, static_cast<int>(end.payload.size()));
  EXPECT_TRUE(end.payload.empty() || end.payload.size() == 320 || end.payload.size() == 640)
      << end.payload.size();

  std::vector<std::int16_t> s;  // 8 kHz; the first frame left out (filter start)
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    auto f = samplesBE(frames[i].payload);
    s.insert(s.end(), f.begin(), f.end());
  }
  EXPECT_NEAR(test::toneFrequency(s, 8000), 1000, 1000 * 0.03);
  EXPECT_GT(test::toneRms(s), 300);
  EXPECT_TRUE(rig.fx.infoLines().empty()) << testing::PrintToString(rig.fx.infoLines());
}

// A microphone that follows the latency its recorder asks for, kept running
// by a recorder of its own as a sound card is: each press is followed by
// its first frame within a fraction of the two seconds that a source of
// fixed two-second blocks held it back. The bound leaves room for a loaded
// machine and the sanitizers; the frame itself carries 60 ms.
TEST(VoiceEndToEnd, FirstUplinkFrameSoonAfterEachPress) {
  PrivateServer pulse;
  ASSERT_TRUE(pulse.ready);
  // Past the sink's first block, which lasts two seconds whoever records.
  test::MonitorRecorder mic("micsink");
  ASSERT_TRUE(mic.waitFrames(2400)) << "parec gives nothing";
  VoiceRig rig(true);
  ASSERT_TRUE(rig.start(AudioModePlaybackAndCapture)) << testing::PrintToString(rig.fx.infoLines());

  for (int press = 0; press < 3; ++press) {
    const std::size_t before = rig.uplink().size();
    const auto pressed = std::chrono::steady_clock::now();
    rig.ptt.MouseDown();
    ASSERT_TRUE(eventuallyHolds([&] { return rig.uplink().size() > before; }, 20s));
    const auto took = std::chrono::steady_clock::now() - pressed;
    EXPECT_LT(took, 600ms) << "press " << press << ": "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
    rig.ptt.MouseUp();
    ASSERT_TRUE(eventuallyHolds(
        [&] {
          auto u = rig.uplink();
          return u.size() > before && u.back().type == 1;
        },
        20s));
  }
  EXPECT_TRUE(rig.fx.infoLines().empty()) << testing::PrintToString(rig.fx.infoLines());
}

TEST(VoiceEndToEnd, LosingTheAudioServerGivesOneNoticeAndAReconnect) {
  PrivateServer pulse;
  ASSERT_TRUE(pulse.ready);
  test::MonitorRecorder rec;
  ASSERT_TRUE(rec.waitFrames(2400)) << "parec gives nothing";
  VoiceRig rig(false, &rec);
  ASSERT_TRUE(rig.start(AudioModePlaybackOnly)) << testing::PrintToString(rig.fx.infoLines());
  // The device runs: its tone is on the sink.
  ASSERT_TRUE(eventuallyHolds([&] { return rig.sink->mark() >= 0; }));
  ASSERT_TRUE(eventuallyHolds(
      [&] {
        const auto left = rec.left();
        for (std::size_t i = static_cast<std::size_t>(rig.sink->mark()); i < left.size(); ++i)
          if (std::abs(left[i]) > 2000) return true;
        return false;
      },
      20s));
  const size_t hits = rig.fx.locatorHits();
  pulse.server.kill();

  ASSERT_TRUE(rig.fx.device->service().waitSessions(2, 20s));
  ASSERT_TRUE(rig.fx.connected());
  EXPECT_EQ(rig.deviceChangeNotices(), 1) << testing::PrintToString(rig.fx.infoLines());
  EXPECT_EQ(rig.fx.locatorHits(), hits + 1);
  const auto pages = rig.fx.ui->pages();
  ASSERT_GE(pages.size(), 3u);
  EXPECT_EQ(pages[pages.size() - 2], "main");
  EXPECT_EQ(pages.back(), "connect");
}

}  // namespace
}  // namespace kvn
