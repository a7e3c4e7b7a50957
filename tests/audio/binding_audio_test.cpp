// Against a real PulseAudio server, reached through ALSA's pulse plugin: the
// shared one that scripts/test starts (PULSE_SERVER), or a private one for
// the device-loss cases.
#include <gtest/gtest.h>

#include "audio/binding/binding.h"
#include "audio/binding/portaudio_binding.h"
#include "support/device_recorder.h"
#include "support/pulse_server.h"

namespace kvn::binding {
namespace {

struct Session {
  Binding& b = portAudioBinding();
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

// Periods of 960 frames arrive in time with the null sink; a duplex device
// captures the sine source; the program's own stop never reaches StopProc.
TEST_P(BindingAudio, RunsAndStopsQuietly) {
  const DeviceType type = GetParam();
  test::DeviceRecorder rec;
  Session s;
  const Result r = s.open(type, rec);
  ASSERT_FALSE(r) << r.Error();
  ASSERT_TRUE(rec.waitFor([&](auto& st) {
    return st.dataCalls >= 25 && (type != Duplex || st.maxInputSample > 1000);
  })) << "calls "
      << rec.stats().dataCalls << ", peak " << rec.stats().maxInputSample;
  s.b.Uninit(s.dev);
  const auto st = rec.stats();
  EXPECT_EQ(st.stops, 0);
  EXPECT_EQ(st.wrongFrameCounts, 0);
  EXPECT_EQ(st.dirtyOutputs, 0);
  EXPECT_EQ(st.outputBytes, 960u * 4);
  EXPECT_EQ(st.inputBytes, type == Duplex ? 960u * 4 : 0u);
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

INSTANTIATE_TEST_SUITE_P(Types, BindingAudio, ::testing::Values(Playback, Duplex),
                         [](const auto& info) {
                           return std::string(info.param == Duplex ? "Duplex" : "Playback");
                         });

}  // namespace
}  // namespace kvn::binding
