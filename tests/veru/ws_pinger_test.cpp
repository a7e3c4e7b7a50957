#include "veru/ws_pinger.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "support/fake_session_port.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using test::FakeSessionPort;
using test::RecordingLog;
using Durations = std::vector<Clock::Duration>;

// A pinger on a fake clock with a recording port, started at t0.
struct Rig {
  Rig() {
    wsPingerOptions o;
    o.clock = &clock;
    o.log = log.sink();
    pinger = std::make_unique<wsPinger>(port, o);
    pinger->init();
  }
  ~Rig() { pinger.reset(); }

  // Runs the clock to t after t0, through every deadline on the way, letting
  // the pinger go idle at each.
  void runUntil(Clock::Duration t) {
    auto end = t0 + t;
    for (;;) {
      ASSERT_TRUE(clock.awaitSleepers(1));
      if (clock.now() >= end) return;
      auto next = clock.nextDeadline().value_or(end);
      clock.advance(std::min(next, end) - clock.now());
    }
  }
  void pong() {
    pinger->gotPong("");
    ASSERT_TRUE(clock.awaitSleepers(1));
  }
  void restart() {
    pinger->init();
    ASSERT_TRUE(clock.awaitSleepers(1));
  }
  std::vector<std::string> logs() { return log.lines(); }

  FakeClock clock;
  Clock::TimePoint t0 = clock.now();
  FakeSessionPort port{clock};
  RecordingLog log;
  std::unique_ptr<wsPinger> pinger;
};

const std::vector<std::string> kTimeout{"ws ping timeout"};

TEST(WsPinger, PingsEveryFiveSecondsAndNeverTimesOutWhileEachPingIsAnswered) {
  Rig rig;
  rig.runUntil(15s);
  EXPECT_EQ(rig.port.pingTimes(), (Durations{5s, 10s, 15s}));
  EXPECT_TRUE(rig.port.texts().empty());
  // From here each ping is answered 9 s after it went out: the time-out
  // armed by one ping is always disarmed just in time.
  Rig answered;
  for (auto t = 1s; t <= 120s; t += 1s) {
    answered.runUntil(t);
    auto pings = answered.port.pingTimes();
    if (std::find(pings.begin(), pings.end(), t - 9s) != pings.end()) answered.pong();
  }
  EXPECT_EQ(answered.port.pingTimes().size(), 24u);
  EXPECT_TRUE(answered.logs().empty());
  EXPECT_EQ(answered.port.reconnects(), 0);
}

TEST(WsPinger, TimesOutTenSecondsAfterTheFirstUnansweredPing) {
  Rig rig;
  rig.runUntil(15s - 1us);
  EXPECT_TRUE(rig.logs().empty());
  rig.runUntil(15s);
  EXPECT_EQ(rig.port.pingTimes(), (Durations{5s, 10s, 15s}));  // later pings do not extend it
  EXPECT_EQ(rig.logs(), kTimeout);
  EXPECT_EQ(rig.port.reconnects(), 1);
  // Quiet until the next connection's set-up.
  rig.runUntil(60s);
  EXPECT_EQ(rig.port.pingTimes().size(), 3u);
  EXPECT_EQ(rig.logs(), kTimeout);
  EXPECT_EQ(rig.port.reconnects(), 1);
}

TEST(WsPinger, APongDisarmsTheTimeOut) {
  Rig rig;
  rig.runUntil(2s);
  rig.pong();  // not armed: changes nothing
  rig.runUntil(7s);
  rig.pong();  // answers the ping at 5
  // The device stops answering: the ping at 10 arms the time-out for 20.
  rig.runUntil(20s - 1us);
  EXPECT_TRUE(rig.logs().empty());
  rig.runUntil(30s);
  EXPECT_EQ(rig.port.pingTimes(), (Durations{5s, 10s, 15s, 20s}));
  EXPECT_EQ(rig.logs(), kTimeout);
  EXPECT_EQ(rig.port.reconnects(), 1);
}

TEST(WsPinger, ARestartDisarmsAndMovesTheCadence) {
  Rig rig;
  rig.runUntil(12s);  // pings at 5 and 10; time-out due at 15
  rig.restart();
  rig.runUntil(27s - 1us);
  EXPECT_EQ(rig.port.pingTimes(), (Durations{5s, 10s, 17s, 22s}));
  EXPECT_TRUE(rig.logs().empty());
  rig.runUntil(27s);  // 10 s after the first ping since the restart
  EXPECT_EQ(rig.logs(), kTimeout);
  EXPECT_EQ(rig.port.reconnects(), 1);
}

TEST(WsPinger, ARestartDropsFiresThatAreAlreadyDue) {
  Rig rig;
  rig.runUntil(10s - 1us);
  std::unique_lock held(rig.port.mutex);  // the ping at 10 waits for the connection's mutex
  rig.clock.advance(1us);
  ASSERT_TRUE(rig.port.awaitWritesBegun(2));
  rig.clock.advance(5s);  // 15 s: the time-out and the next tick are due, not yet taken
  std::thread dial([&] { rig.pinger->init(); });
  while (rig.pinger->waitingRestarts() == 0) std::this_thread::yield();
  held.unlock();
  dial.join();
  rig.runUntil(30s - 1us);
  EXPECT_EQ(rig.port.pingTimes(), (Durations{5s, 10s, 20s, 25s}));
  EXPECT_TRUE(rig.logs().empty());
  rig.runUntil(30s);
  EXPECT_EQ(rig.logs(), kTimeout);
}

TEST(WsPinger, AFailedPingWriteStopsPingingUntilTheNextConnection) {
  Rig rig;
  rig.port.setPingError(Error("broken pipe"));
  rig.runUntil(5s);
  EXPECT_EQ(rig.logs(), (std::vector<std::string>{"broken pipe"}));
  EXPECT_EQ(rig.port.reconnects(), 1);
  rig.runUntil(40s);
  EXPECT_EQ(rig.port.pings().size(), 1u);  // no more tries, no time-out
  EXPECT_EQ(rig.port.reconnects(), 1);

  rig.port.setPingError(Error());
  rig.restart();  // the next connection's set-up
  rig.runUntil(45s);
  EXPECT_EQ(rig.port.pingTimes(), (Durations{45s}));
  rig.runUntil(55s);
  EXPECT_EQ(rig.logs(), (std::vector<std::string>{"broken pipe", "ws ping timeout"}));
  EXPECT_EQ(rig.port.reconnects(), 2);
}

TEST(WsPinger, WithoutAConnectionTicksWriteAndArmNothing) {
  Rig rig;
  rig.port.setConnected(false);
  rig.runUntil(32s);
  EXPECT_EQ(rig.port.pings().size(), 6u);  // asked at every tick
  EXPECT_TRUE(rig.port.pingTimes().empty());
  EXPECT_TRUE(rig.logs().empty());
  EXPECT_EQ(rig.port.reconnects(), 0);
  rig.port.setConnected(true);
  rig.runUntil(45s - 1us);
  EXPECT_EQ(rig.port.pingTimes(), (Durations{35s, 40s}));
  EXPECT_TRUE(rig.logs().empty());
  rig.runUntil(45s);
  EXPECT_EQ(rig.logs(), kTimeout);
}

}  // namespace
}  // namespace kvn
