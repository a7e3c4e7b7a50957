// Against a real PulseAudio server, through cubeb's PulseAudio back end: the
// shared one that scripts/test starts (PULSE_SERVER), or a private one for
// the device-loss cases.
#include <gtest/gtest.h>

#include "audio/binding/binding.h"
#include "audio/binding/cubeb_binding.h"
#include "support/device_recorder.h"
#include "support/pulse_server.h"

namespace kvn::binding {
namespace {

struct Session {
  Binding& b = cubebBinding();
  AllocatedContext ctx;
  Device dev;

  Result open(DeviceType type, test::DeviceRecorder& rec) {
    if (Result r = b.InitContext(test::engineBackends, ContextConfig{}, nullptr, ctx)) return r;
    if (Result r = b.InitDevice(ctx, test::engineDeviceConfig(b, type), rec.callbacks(), dev))
      return r;
    return b.Start(dev);
  }
  ~Session() {
    b.Uninit(dev);
    b.Uninit(ctx);
    b.Free(ctx);
  }
};

class BindingAudio : public ::testing::TestWithParam<DeviceType> {};

// Playback wakes about once a period, with a short buffer; capture hands
// over the microphone in whole periods of 960 frames; the program's own
// stop never reaches StopProc.
TEST_P(BindingAudio, RunsAndStopsQuietly) {
  const DeviceType type = GetParam();
  test::DeviceRecorder rec;
  Session s;
  const Result r = s.open(type, rec);
  ASSERT_FALSE(r) << r.Error();
  const DeviceLatency lat = deviceLatency(s.dev);
  EXPECT_LE(lat.output, 0.2);
  const bool plays = type != Capture, captures = type != Playback;
  ASSERT_TRUE(rec.waitFor([&](auto& st) {
    return (!plays || st.outputCalls >= 25) && (!captures || st.inputCalls >= 25) &&
           (!captures || st.maxInputSample > 1000);
  })) << "calls "
      << rec.stats().dataCalls << ", peak " << rec.stats().maxInputSample;
  s.b.Uninit(s.dev);
  const auto st = rec.stats();
  EXPECT_EQ(st.stops, 0);
  EXPECT_EQ(st.wrongFrameCounts, 0);
  EXPECT_EQ(st.dirtyOutputs, 0);
  EXPECT_EQ(st.mixedCalls, 0);
  if (plays) {
    EXPECT_GT(st.outputBytes, 0u);
    EXPECT_LE(st.outputBytes, 4 * 960u * 4) << "the buffer is kept short";
  }
  if (captures) {
    EXPECT_EQ(st.inputBytes, 960u * 4);
  }
}

// The server going away is a stop the program did not ask for: exactly one
// StopProc, and the teardown afterwards adds none.
TEST_P(BindingAudio, ServerLossGivesOneStop) {
  test::PulseServer server;
  ASSERT_TRUE(server.waitReady());
  test::ScopedEnv env("PULSE_SERVER", server.address());
  test::DeviceRecorder rec;
  {
    Session s;
    const Result r = s.open(GetParam(), rec);
    ASSERT_FALSE(r) << r.Error();
    ASSERT_TRUE(rec.waitFor([](auto& st) { return st.dataCalls >= 10; }));
    server.kill();
    ASSERT_TRUE(rec.waitFor([](auto& st) { return st.stops >= 1; }));
  }
  EXPECT_EQ(rec.stats().stops, 1);
}

INSTANTIATE_TEST_SUITE_P(Types, BindingAudio, ::testing::Values(Playback, Capture, Duplex),
                         [](const auto& info) {
                           return std::string(info.param == Duplex    ? "Duplex"
                                              : info.param == Capture ? "Capture"
                                                                      : "Playback");
                         });

}  // namespace
}  // namespace kvn::binding
