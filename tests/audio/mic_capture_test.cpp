// Push-to-talk capture driven with synthetic 48 kHz stereo periods.
#include "audio/mic_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/fake_audio_session.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using Frame = test::FakeAudioSession::Frame;

// Frames of `frames` stereo samples; left from f(index), right a constant
// that must never reach the output.
std::vector<std::uint8_t> period(std::size_t bytes, std::int16_t (*f)(std::size_t) = nullptr,
                                 std::size_t first = 0) {
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i * 4 + 3 < bytes; ++i) {
    const std::int16_t l = f ? f(first + i) : static_cast<std::int16_t>(1000);
    const std::int16_t r = -20000;
    std::memcpy(&out[i * 4], &l, 2);
    std::memcpy(&out[i * 4 + 2], &r, 2);
  }
  return out;
}

std::vector<std::int16_t> samples(const std::vector<std::uint8_t>& be) {
  std::vector<std::int16_t> s;
  for (std::size_t i = 0; i + 1 < be.size(); i += 2)
    s.push_back(static_cast<std::int16_t>(be[i] << 8 | be[i + 1]));
  return s;
}

struct Rig {
  FakeClock clock;
  test::FakeAudioSession session;
  bool lockMode = false;
  std::int64_t timeoutMin = 3;
  std::vector<std::string> logs;
  // The connect page's callbacks: hold-to-talk, or latching in lock mode.
  pttState ptt{[this] { return lockMode ? !ptt.Down.load() : true; }, [this] { return !lockMode; },
               [] {}};
  micCapture cap{micCaptureDeps{&clock, [this] { return lockMode; }, [this] { return timeoutMin; },
                                [this](std::string_view l) { logs.emplace_back(l); }}};

  Rig() {
    cap.setPTT(&ptt);
    cap.setSessionPort(&session);
    cap.makeBuffers(byteOrder::little);
  }
  // One 20 ms device period.
  void tick(std::size_t bytes = one20msFrameBytesCount) {
    cap.processMicData(period(bytes));
    clock.advance(20ms);
  }
};

// What each frame was: its type and payload size.
std::vector<std::pair<bool, std::size_t>> shape(const std::vector<Frame>& frames) {
  std::vector<std::pair<bool, std::size_t>> s;
  for (const auto& f : frames) s.emplace_back(f.end, f.payload.size());
  return s;
}

// Audio frames and end frames.
constexpr bool A = false;
constexpr bool E = true;

struct PressCase {
  const char* name;
  std::vector<bool> down;  // Down during each period
  std::vector<std::pair<bool, std::size_t>> frames;
};

class PressPatterns : public ::testing::TestWithParam<PressCase> {};

TEST_P(PressPatterns, SendTheFramesOfEachTransmission) {
  Rig rig;
  for (bool d : GetParam().down) {
    rig.ptt.Down = d;
    rig.tick();
  }
  EXPECT_EQ(shape(rig.session.frames()), GetParam().frames);
  EXPECT_FALSE(rig.cap.capturing);
  EXPECT_TRUE(rig.cap.captureBuf->empty());
  EXPECT_TRUE(rig.cap.downsampledBuf->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PressPatterns,
    ::testing::Values(
        PressCase{"Idle", {false, false, false}, {}},
        PressCase{"TwoPeriodsThenRelease", {true, true, false}, {{A, 960}, {E, 0}}},
        PressCase{"OnePeriodThenRelease", {true, false}, {{E, 640}}},
        PressCase{"ThreeThenRelease", {true, true, true, false}, {{A, 960}, {E, 320}}},
        PressCase{
            "FiveThenRelease", {true, true, true, true, true, false}, {{A, 960}, {A, 960}, {E, 0}}},
        PressCase{"TwoTransmissions",
                  {false, true, false, false, true, true, false, false},
                  {{E, 640}, {A, 960}, {E, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MicCapture, LongPeriodIsTruncatedWithALogLine) {
  Rig rig;
  rig.ptt.Down = true;
  rig.tick(4096);
  rig.ptt.Down = false;
  rig.tick();
  EXPECT_EQ(rig.logs, std::vector<std::string>{"truncating frame from mic from 4096 to 3840"});
  // 160 samples from each period.
  EXPECT_EQ(shape(rig.session.frames()), (std::vector<std::pair<bool, std::size_t>>{{E, 640}}));
}

TEST(MicCapture, ShortPeriodsAreDecimatedOnceTheBufferHoldsTwenty) {
  Rig rig;
  rig.ptt.Down = true;
  rig.tick(2048);
  EXPECT_EQ(rig.cap.captureBuf->size(), 2048u);
  EXPECT_TRUE(rig.cap.downsampledBuf->empty());
  rig.tick(2048);
  // 1024 frames: 170 full groups of six and one of four.
  EXPECT_TRUE(rig.cap.captureBuf->empty());
  EXPECT_EQ(rig.cap.downsampledBuf->size(), 171u * 2);
  EXPECT_TRUE(rig.session.frames().empty());
  EXPECT_TRUE(rig.logs.empty());
}

struct CallEndCase {
  const char* name;
  std::size_t captured;  // bytes in captureBuf
  std::vector<std::pair<bool, std::size_t>> frames;
};

class CallEnd : public ::testing::TestWithParam<CallEndCase> {};

// downsampledBuf holds 900 bytes; the 30th new sample fills a frame.
TEST_P(CallEnd, MarksOnlyTheLastFrameOfTheCall) {
  Rig rig;
  rig.cap.downsampledBuf->assign(900, 0);
  const auto p = period(GetParam().captured);
  rig.cap.captureBuf->assign(p.begin(), p.end());
  rig.cap.flushCapturedMicData(true);
  EXPECT_EQ(shape(rig.session.frames()), GetParam().frames);
  EXPECT_TRUE(rig.cap.captureBuf->empty());
  EXPECT_TRUE(rig.cap.downsampledBuf->empty());
}

INSTANTIATE_TEST_SUITE_P(Table, CallEnd,
                         ::testing::Values(CallEndCase{"MoreFollows", 2400, {{A, 960}, {E, 140}}},
                                           CallEndCase{"FrameIsLast", 720, {{E, 960}}},
                                           CallEndCase{
                                               "TrailingPartialGroup", 728, {{A, 960}, {E, 2}}},
                                           CallEndCase{"NothingCaptured", 0, {{E, 900}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MicCapture, LockModeTimesOutAtTheFirstPeriodAtTheLimit) {
  Rig rig;
  rig.lockMode = true;
  rig.timeoutMin = 3;
  rig.ptt.MouseDown();
  ASSERT_TRUE(rig.ptt.Down);
  rig.ptt.MouseUp();  // latched: the release changes nothing
  ASSERT_TRUE(rig.ptt.Down);
  const auto start = rig.clock.now();
  rig.tick();
  rig.tick();
  rig.clock.advance(start + 180s - 1ms - rig.clock.now());
  rig.cap.processMicData(period(one20msFrameBytesCount));  // at 179.999 s: captured
  EXPECT_TRUE(rig.cap.capturing);
  rig.clock.advance(1ms);
  rig.cap.processMicData(period(one20msFrameBytesCount));  // at 180 s: not captured
  EXPECT_FALSE(rig.cap.capturing);
  EXPECT_FALSE(rig.ptt.Down);
  // Three captured periods: 480 samples.
  EXPECT_EQ(shape(rig.session.frames()),
            (std::vector<std::pair<bool, std::size_t>>{{A, 960}, {E, 0}}));
  rig.tick();
  EXPECT_EQ(rig.session.frames().size(), 2u);
}

TEST(MicCapture, HoldModeNeverTimesOut) {
  Rig rig;
  rig.timeoutMin = 1;
  rig.ptt.MouseDown();
  rig.tick();
  rig.clock.advance(10min);
  rig.tick();
  rig.tick();
  EXPECT_TRUE(rig.cap.capturing);
  EXPECT_TRUE(rig.ptt.Down);
  EXPECT_EQ(shape(rig.session.frames()), (std::vector<std::pair<bool, std::size_t>>{{A, 960}}));
}

// The device switching the microphone off disables the button. Whatever the
// mode, the transmission in progress ends with its end frame and nothing
// follows: neither the later release nor the lock-mode time-out sends more.
TEST(MicCapture, DisablingTheButtonEndsTheTransmission) {
  for (bool lockMode : {false, true}) {
    SCOPED_TRACE(lockMode ? "lock mode" : "hold mode");
    Rig rig;
    rig.lockMode = lockMode;
    rig.timeoutMin = 1;
    rig.ptt.MouseDown();
    rig.tick();
    rig.tick();
    rig.ptt.Disable();
    EXPECT_FALSE(rig.ptt.Down);
    rig.tick();
    EXPECT_FALSE(rig.cap.capturing);
    EXPECT_EQ(shape(rig.session.frames()),
              (std::vector<std::pair<bool, std::size_t>>{{A, 960}, {E, 0}}));
    rig.ptt.MouseUp();  // the release while disabled: only OnDisabledTap
    rig.tick();
    rig.clock.advance(2min);
    rig.tick();
    rig.tick();
    EXPECT_EQ(rig.session.frames().size(), 2u);
    rig.ptt.Enable();
    rig.tick();
    EXPECT_FALSE(rig.ptt.Down) << "enabling again must not resume it";
    EXPECT_EQ(rig.session.frames().size(), 2u);
  }
}

// Disabled between two reads of the flags: the transmission still ends.
TEST(MicCapture, ADisabledButtonThatStillSaysDownDoesNotTransmit) {
  Rig rig;
  rig.ptt.MouseDown();
  rig.tick();
  rig.ptt.disabled = true;  // Down not yet cleared
  rig.tick();
  EXPECT_FALSE(rig.cap.capturing);
  EXPECT_EQ(shape(rig.session.frames()), (std::vector<std::pair<bool, std::size_t>>{{E, 640}}));
}

TEST(MicCapture, HugeTimeOutSaturates) {
  EXPECT_EQ(lockModeTimeout(3), 180s);
  EXPECT_EQ(lockModeTimeout(std::numeric_limits<std::int64_t>::max()), Clock::Duration::max());
  EXPECT_EQ(lockModeTimeout(std::numeric_limits<std::int64_t>::max() / 60), Clock::Duration::max());
  Rig rig;
  rig.lockMode = true;
  rig.timeoutMin = std::numeric_limits<std::int64_t>::max() / 60 + 1;  // × 60 wraps negative
  rig.ptt.MouseDown();
  rig.tick();
  rig.clock.advance(24h * 365);
  rig.tick();
  EXPECT_TRUE(rig.cap.capturing);
  EXPECT_TRUE(rig.ptt.Down);
}

// Left channel only, every sixth filter output, big-endian.
TEST(MicCapture, SampleValues) {
  Rig rig;
  auto ramp = [](std::size_t i) { return static_cast<std::int16_t>((i * 37) % 4001 - 2000); };
  rig.ptt.Down = true;
  for (std::size_t p = 0; p < 3; ++p) rig.cap.processMicData(period(3840, ramp, p * 960));
  const auto frames = rig.session.frames();
  ASSERT_EQ(frames.size(), 1u);
  resampler ref;
  std::vector<std::int16_t> want;
  for (std::size_t i = 0; i < 3 * 960; ++i) {
    const std::int16_t y = ref.downsampleLPF(ramp(i));
    if (i % 6 == 0) want.push_back(y);
  }
  EXPECT_EQ(samples(frames[0].payload), want);

  Rig dc;
  dc.ptt.Down = true;
  dc.tick();
  dc.ptt.Down = false;
  dc.tick();
  const auto s = samples(dc.session.frames().at(0).payload);
  ASSERT_EQ(s.size(), 320u);
  EXPECT_EQ(s[0], 31);  // the filter's first step on 1000
  EXPECT_NEAR(s.back(), 1000, 3);
}

TEST(MicCapture, EveryTransmissionStartsWithAFreshFilter) {
  Rig rig;
  for (int t = 0; t < 2; ++t) {
    rig.ptt.Down = true;
    rig.tick();
    rig.ptt.Down = false;
    rig.tick();
  }
  const auto frames = rig.session.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, frames[1].payload);
  EXPECT_EQ(samples(frames[1].payload).at(0), 31);
}

// A teardown cuts a transmission without an end frame (there is no device
// to send it from), and the next set-up neither resumes it nor sends that
// end frame late.
TEST(MicCapture, ATransmissionCutByATeardownSendsNoLateEndFrame) {
  Rig rig;
  rig.ptt.Down = true;
  rig.tick();
  rig.cap.dropBuffers();
  rig.cap.makeBuffers(byteOrder::little);
  rig.ptt.Down = false;
  rig.tick();
  EXPECT_TRUE(rig.session.frames().empty());
  EXPECT_FALSE(rig.cap.capturing);
}

TEST(MicCapture, BigEndianHostOrderIsRead) {
  Rig rig;
  rig.cap.makeBuffers(byteOrder::big);
  std::vector<std::uint8_t> p(720);
  for (std::size_t i = 0; i < p.size(); i += 4) p[i] = 0x03, p[i + 1] = 0xE8;  // 1000 big-endian
  rig.cap.captureBuf->assign(p.begin(), p.end());
  rig.cap.flushCapturedMicData(true);
  EXPECT_EQ(samples(rig.session.frames().at(0).payload).at(0), 31);
}

}  // namespace
}  // namespace kvn
