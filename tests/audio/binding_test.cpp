/*
 * Checks the cubeb binding directly: the error texts its results carry, how InitContext picks from
 * a list of back ends and tracks its log procedure, how quiet a JACK probe is, and how devices on
 * ALSA's null device call back, stop, restart and tear down. A lambda run during static
 * initialisation points ALSA at a private configuration before any test touches ALSA.
 * registrySizes() is read throughout to show that every log, data and stop procedure the binding
 * registers is removed again, on failing paths too.
 */
#include "audio/binding/binding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "audio/binding/cubeb_binding.h"
#include "support/device_recorder.h"
#include "support/temp_dir.h"

namespace kvn::binding {
namespace {

using namespace std::chrono_literals;

// ALSA's null device: opens anywhere, no audio server needed, not clocked.
// Set before anything in the process uses ALSA.
const bool alsaConfigured = [] {
  // Allocated and never deleted, so the directory and its asound.conf stay on disk for the whole
  // run; a local would remove them as soon as the lambda returned.
  static test::TempDir* dir = new test::TempDir;
  const std::string conf = dir->file("asound.conf");
  test::writeFile(conf, "pcm.!default { type null }\n");
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  return true;
}();

const Backend alsaOnly[] = {BackendAlsa};

TEST(BindingResult, TextsNameTheLibrary) {
  struct Case {
    Result r;
    const char* text;
  } cases[] = {
      {Result{-1}, "cubeb: Error"},
      {Result{-2}, "cubeb: Invalid format"},
      {Result{-3}, "cubeb: Invalid parameter"},
      {Result{-4}, "cubeb: Not supported"},
      {Result{-5}, "cubeb: Device unavailable"},
      {ErrOutOfMemory, "cubeb: Out of memory"},
      {ErrNoBackend, "cubeb: No backend"},
      {ErrNotInitialized, "cubeb: Not initialized"},
  };
  // A nonzero Result converts to true, meaning failure, and its Error() is the library's name
  // followed by the code's text; errorFromResult(0) gives a false Result.
  for (auto& c : cases) {
    EXPECT_TRUE(c.r) << c.text;
    EXPECT_EQ(c.r.Error(), c.text);
  }
  EXPECT_FALSE(errorFromResult(0));
  EXPECT_EQ(errorFromResult(-5), Result{-5});
}

// Lists of back ends this machine lacks: the library's own fallback to
// another one does not count.
TEST(BindingContext, NoListedBackEndThatWorksFailsAndLeavesNothing) {
  Binding& b = cubebBinding();
  // Neither list may succeed: the first holds back ends the test expects not to work on this
  // machine, the second ones for other platforms. Each must give the No backend text, no context
  // and no log procedure left registered.
  const Backend none[] = {BackendDsound, BackendWebaudio, BackendNull};
  const Backend absent[] = {BackendWasapi, BackendWinmm, BackendCoreaudio, BackendOpensl,
                            BackendAaudio};
  for (std::span<const Backend> list :
       {std::span<const Backend>(none), std::span<const Backend>(absent)}) {
    AllocatedContext ctx;
    const Result r = b.InitContext(
        list, ContextConfig{}, [](std::string_view) {}, ctx);
    EXPECT_EQ(r.Error(), "cubeb: No backend");
    EXPECT_FALSE(ctx);
    EXPECT_EQ(registrySizes().log, 0u);
  }
}

TEST(BindingContext, TheFirstListedThatWorksIsTakenAndFreedWithItsLogProc) {
  Binding& b = cubebBinding();
  const Backend list[] = {BackendWasapi, BackendAlsa, BackendOss};
  AllocatedContext ctx;
  ASSERT_FALSE(b.InitContext(
      list, ContextConfig{}, [](std::string_view) {}, ctx));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(registrySizes().log, 1u);
  // Clearing the log procedure drops its registry entry at once. The one set again afterwards must
  // be gone once Uninit and Free have run, and Free also empties ctx.
  b.SetLogProc(ctx, nullptr);
  EXPECT_EQ(registrySizes().log, 0u);
  b.SetLogProc(ctx, [](std::string_view) {});
  EXPECT_FALSE(b.Uninit(ctx));
  b.Free(ctx);
  EXPECT_FALSE(ctx);
  EXPECT_EQ(registrySizes().log, 0u);
}

// What the process writes on stderr while f runs.
std::string stderrOf(const std::function<void()>& f) {
  test::TempDir dir;
  const std::string path = dir.file("stderr");
  // Flushing before each swap of descriptor 2 puts text that stdio has buffered on the side it was
  // written for; the saved duplicate restores the real stderr afterwards.
  fflush(stderr);
  const int saved = dup(2);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  f();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return test::readFile(path);
}

// Probing a JACK server that does not run is quiet: at most one line.
TEST(BindingContext, ProbingJackWithoutAServerIsQuiet) {
  Binding& b = cubebBinding();
  const Backend list[] = {BackendJack, BackendAlsa};
  const std::string err = stderrOf([&] {
    for (int i = 0; i < 3; ++i) {
      AllocatedContext ctx;
      ASSERT_FALSE(b.InitContext(list, ContextConfig{}, nullptr, ctx));
      b.Uninit(ctx);
      b.Free(ctx);
    }
  });
  std::size_t lines = 0;
  // Both spellings are counted separately and case-sensitively, so one line that holds both counts
  // twice; the three rounds of InitContext together may print at most one mention.
  for (std::size_t at = 0; (at = err.find("JACK", at)) != std::string::npos; ++at) ++lines;
  for (std::size_t at = 0; (at = err.find("jack", at)) != std::string::npos; ++at) ++lines;
  EXPECT_LE(lines, 1u) << err;
}

class BindingDevice : public ::testing::TestWithParam<DeviceType> {
 protected:
  // Every BindingDevice test runs on a context restricted to ALSA, which the static set-up has
  // pointed at the null device; TearDown then checks that no data or stop procedure outlives the
  // context.
  void SetUp() override { ASSERT_FALSE(b.InitContext(alsaOnly, ContextConfig{}, nullptr, ctx)); }
  void TearDown() override {
    b.Uninit(ctx);
    b.Free(ctx);
    EXPECT_EQ(registrySizes().data, 0u);
    EXPECT_EQ(registrySizes().stop, 0u);
  }
  Binding& b = cubebBinding();
  AllocatedContext ctx;
};

// The null device calls back as fast as it can, so this is quick; what is
// checked is the shape of each period, Stop and Start, and the teardown
// rule.
TEST_P(BindingDevice, PeriodsAreClearedStopHoldsAndOwnStopIsSilent) {
  const DeviceType type = GetParam();
  test::DeviceRecorder rec;
  Device dev;
  ASSERT_FALSE(b.InitDevice(ctx, test::engineDeviceConfig(b, type), rec.callbacks(), dev));
  // InitDevice registers one data and one stop procedure for the device; the data one must be gone
  // by the time Uninit returns.
  EXPECT_EQ(registrySizes().data, 1u);
  EXPECT_EQ(registrySizes().stop, 1u);

  ASSERT_FALSE(b.Start(dev));
  ASSERT_TRUE(rec.waitFor([](auto& s) { return s.dataCalls >= 50; }));
  ASSERT_FALSE(b.Stop(dev));
  const int stoppedAt = rec.stats().dataCalls;
  // Stop must hold: once it returns no data call may arrive, which the test checks by waiting 30ms
  // and comparing counts.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rec.stats().dataCalls, stoppedAt) << "called while stopped";
  ASSERT_FALSE(b.Start(dev));
  ASSERT_TRUE(rec.waitFor([&](auto& s) { return s.dataCalls >= stoppedAt + 50; }));
  b.Uninit(dev);
  EXPECT_FALSE(dev);
  const auto s = rec.stats();
  EXPECT_EQ(s.stops, 0) << "the program's own stop reached StopProc";
  EXPECT_EQ(s.wrongFrameCounts, 0);
  EXPECT_EQ(s.dirtyOutputs, 0) << "output not pre-zeroed";
  // Playback and Capture devices are called in one direction only; Duplex gets both kinds of call,
  // but never both in the same call.
  EXPECT_EQ(s.outputCalls > 0, type != Capture);
  EXPECT_EQ(s.inputCalls > 0, type != Playback);
  EXPECT_EQ(s.mixedCalls, 0) << "one direction per call";
  EXPECT_EQ(registrySizes().data, 0u);
  EXPECT_EQ(rec.stats().dataCalls, s.dataCalls) << "called after Uninit returned";
}

INSTANTIATE_TEST_SUITE_P(Types, BindingDevice, ::testing::Values(Playback, Capture, Duplex),
                         [](const auto& info) {
                           return std::string(info.param == Duplex    ? "Duplex"
                                              : info.param == Capture ? "Capture"
                                                                      : "Playback");
                         });

TEST(BindingDeviceInit, FailureRegistersNothing) {
  Binding& b = cubebBinding();
  AllocatedContext ctx;
  ASSERT_FALSE(b.InitContext(alsaOnly, ContextConfig{}, nullptr, ctx));
  const DeviceID noSuchDevice = 9999;
  struct Case {
    const char* name;
    std::function<void(DeviceConfig&)> change;
    const char* text;
  } cases[] = {
      {"device id", [&](DeviceConfig& c) { c.Playback.DeviceID = &noSuchDevice; },
       "cubeb: Device unavailable"},
      {"unknown format", [](DeviceConfig& c) { c.Playback.Format = static_cast<FormatType>(77); },
       "cubeb: Invalid format"},
      {"24-bit", [](DeviceConfig& c) { c.Capture.Format = FormatS24; }, "cubeb: Invalid format"},
      {"loopback", [](DeviceConfig& c) { c.DeviceType = Loopback; }, "cubeb: Not supported"},
  };
  // Each case changes one field of a working duplex configuration. The failure must leave dev
  // empty and both registries at zero, so a failed InitDevice registers nothing.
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

// A default-constructed Context stands for one that was never initialised; InitDevice must refuse
// it with the Not initialized text.
TEST(BindingDeviceInit, NeedsAnInitialisedContext) {
  Binding& b = cubebBinding();
  test::DeviceRecorder rec;
  Device dev;
  EXPECT_EQ(
      b.InitDevice(Context{}, test::engineDeviceConfig(b, Playback), rec.callbacks(), dev).Error(),
      "cubeb: Not initialized");
  EXPECT_FALSE(dev);
}

}  // namespace
}  // namespace kvn::binding
