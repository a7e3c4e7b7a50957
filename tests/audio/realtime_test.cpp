// The audio thread's work allocates nothing: every operator new of this
// test binary is counted on the threads that play the audio thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "support/fake_binding.h"
#include "support/recording_dialogs.h"
#include "support/session_fixture.h"
#include "veru/audio_link.h"

namespace {

thread_local bool countHere = false;
std::atomic<long> counted{0};

void* allocate(std::size_t n) {
  if (countHere) counted.fetch_add(1);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace kvn {
namespace {

using namespace std::chrono_literals;

// Periods as the device delivers them, on a thread of their own; returns
// how many allocations they made.
long allocationsOf(const std::function<void()>& periods) {
  counted = 0;
  std::thread([&] {
    countHere = true;
    periods();
    countHere = false;
  }).join();
  return counted.load();
}

// The real voice wiring of a session (engine, link, connection and its
// uplink writer, the settings store's lock-mode values) over a fake device.
// The engine outlives the fixture, whose teardown ends the session and so
// deinits it, and what the engine uses outlives both.
TEST(AudioThread, PeriodsAllocateNothing) {
  test::FakeBinding fake;
  FakeClock clock;
  test::RecordingDialogs dialogs;
  pttState ptt{[&] { return !ptt.Down.load(); }, [] { return false; }, [] {}};
  test::SessionFixture fx;
  fx.settings->setPTTLockMode(true);
  audioType& engine = *test::keptForever(new audioType(
      audioDeps{&fake, &clock, &dialogs, [&] { return fx.settings->getPTTLockMode(); },
                [&] { return fx.settings->getPTTLockModeTimeoutMin(); }, [](std::string_view) {}}));
  linkAudio(*fx.conn, engine);
  engine.setPTT(&ptt);
  engine.reinit(AudioModePlaybackAndCapture);
  ASSERT_EQ(engine.getAudioMode(), AudioModePlaybackAndCapture);

  std::vector<std::uint8_t> out(3840), in(3840, 0x11);
  std::vector<std::uint8_t> voice(3840 * 60, 0x22);
  engine.writeOutput(voice);
  clock.advance(1s);  // the queue plays
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) engine.dataProc(out, in);
  };
  ptt.MouseDown();  // latched
  EXPECT_EQ(allocationsOf([&] { run(10); }), 0) << "transmitting";
  clock.advance(3min);  // the time-out ends it on the audio thread
  EXPECT_EQ(allocationsOf([&] { run(70); }), 0) << "time-out, then the queue runs dry";
  EXPECT_FALSE(ptt.Down);
  ptt.MouseDown();
  EXPECT_EQ(allocationsOf([&] {
              run(2);
              ptt.Disable();
              run(2);
            }),
            0)
      << "ended by disabling";
  engine.deinit();
}

}  // namespace
}  // namespace kvn
