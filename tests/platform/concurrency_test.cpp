/*
 * Exercises the platform's time and hand-off primitives, nearly all driven by a FakeClock so no
 * result depends on real timing. The recurring pattern is to call awaitSleepers until the thread
 * under test is blocked on the clock and only then advance it, which fixes each step's outcome.
 * Timers, Signal and HandoverQueue built over one Waker all wake it, so a single loop can wait on
 * the Waker and then poll each source. PingLoop at the end combines them into a keep-alive loop
 * whose log is checked against traced timelines.
 */
#include "platform/concurrency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kvn {
namespace {

using namespace std::chrono_literals;

// Seconds since t0 on the fake clock.
long secs(const FakeClock& c, Clock::TimePoint t0) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.now() - t0).count();
}

TEST(FakeClock, SleeperWakesOnlyAtItsDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.sleepFor(5s);
    woke = true;
  });
  // Waiting for the sleeper first makes sure its deadline is registered before nextDeadline reads
  // it.
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(clock.nextDeadline(), clock.now() + 5s);
  clock.advance(4s);
  ASSERT_TRUE(clock.awaitSleepers(1));  // woke for nothing or not at all, asleep again
  EXPECT_FALSE(woke);
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(woke);
  // Once woken, the thread no longer counts as a sleeper.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, WallTimeMovesWithIt) {
  FakeClock clock;
  auto w0 = clock.wallNow();
  clock.advance(90s);
  EXPECT_EQ(clock.wallNow() - w0, std::chrono::seconds(90));
}

TEST(RealClock, SleepsAndWaits) {
  auto t0 = realClock().now();
  realClock().sleepFor(1ms);
  EXPECT_GE(realClock().now() - t0, 1ms);
  Waker w;
  Timer timer(w);
  // wait may return before the fire is due, so takeFire is polled until the one-shot has fired.
  timer.startOnce(1ms);
  while (!timer.takeFire()) w.wait();
}

TEST(Timer, OneShotFiresOnceAndStopDropsAPendingFire) {
  FakeClock clock;
  Waker w(clock);
  Timer t(w);
  EXPECT_FALSE(t.running());
  EXPECT_FALSE(t.takeFire());

  t.startOnce(3s);
  clock.advance(2s);
  EXPECT_FALSE(t.takeFire());
  clock.advance(1s);
  EXPECT_TRUE(t.takeFire());
  // A fire is taken only once, and a one-shot stops running after it.
  EXPECT_FALSE(t.takeFire());
  EXPECT_FALSE(t.running());

  t.startOnce(3s);
  clock.advance(5s);  // the fire is pending now
  // stop drops the fire that was due but not taken, and nothing fires afterwards.
  t.stop();
  EXPECT_FALSE(t.takeFire());
  clock.advance(10s);
  EXPECT_FALSE(t.takeFire());
}

TEST(Timer, RestartDropsAStaleFire) {
  FakeClock clock;
  Waker w(clock);
  Timer t(w);
  t.startOnce(10s);
  clock.advance(10s);  // pending
  // Restarting while a fire is pending drops it, and the new due time counts from now: 10 + 10 =
  // 20 s.
  t.startOnce(10s);
  EXPECT_FALSE(t.takeFire());
  clock.advance(9s);
  EXPECT_FALSE(t.takeFire());
  clock.advance(1s);
  EXPECT_TRUE(t.takeFire());
}

TEST(Timer, TickerKeepsItsCadenceAndMergesMissedTicks) {
  FakeClock clock;
  Waker w(clock);
  Timer t(w);
  auto t0 = clock.now();
  t.startEvery(5s);
  EXPECT_EQ(t.due(), t0 + 5s);
  std::vector<long> fires;
  for (int i = 0; i < 15; ++i) {
    clock.advance(1s);
    if (t.takeFire()) fires.push_back(secs(clock, t0));
  }
  // Stepping one second at a time takes each tick as it falls due.
  EXPECT_EQ(fires, (std::vector<long>{5, 10, 15}));
  clock.advance(12s);  // 27 s: the ticks at 20 and 25 merge into one
  EXPECT_TRUE(t.takeFire());
  EXPECT_FALSE(t.takeFire());
  // The next tick stays on the 5 s grid from t0, at 30, not 5 s after the late take at 27.
  EXPECT_EQ(t.due(), t0 + 30s);
  // Restarting moves the cadence to the restart.
  clock.advance(2s);
  t.startEvery(5s);
  // The restart at 29 s puts the next tick at 29 + 5 = 34.
  EXPECT_EQ(t.due(), t0 + 34s);
}

TEST(Signal, NeverWaitsAndMerges) {
  Signal s;
  EXPECT_FALSE(s.take());
  s.raise();
  // Two raises before a take merge into one; take never blocks and returns false when nothing is
  // raised.
  s.raise();  // no receiver at all: still returns at once
  EXPECT_TRUE(s.raised());
  EXPECT_TRUE(s.take());
  EXPECT_FALSE(s.take());
}

TEST(Mailbox, NewerItemReplacesAnUntakenOne) {
  Mailbox<std::string> m;
  EXPECT_EQ(m.tryTake(), std::nullopt);
  m.put("one");
  m.put("two");
  // put overwrites an untaken item, so only the newest is taken.
  EXPECT_EQ(m.tryTake(), "two");
  EXPECT_EQ(m.tryTake(), std::nullopt);

  std::thread t([&] { m.put("three"); });
  EXPECT_EQ(m.take(), "three");
  t.join();

  std::stop_source stop;
  std::thread s([&] { stop.request_stop(); });
  // A stop request releases a blocked take with nothing.
  EXPECT_EQ(m.take(stop.get_token()), std::nullopt);
  s.join();
}

TEST(HandoverQueue, SenderWaitsUntilTaken) {
  HandoverQueue<int> q;
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.send(7));
    returned = true;
  });
  while (q.waitingSenders() == 0) std::this_thread::yield();
  // Once waitingSenders shows the sender blocked in send, it must not have returned yet; the take
  // below is what releases it.
  EXPECT_FALSE(returned);
  EXPECT_EQ(q.tryTake(), 7);
  sender.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(q.tryTake(), std::nullopt);
}

TEST(HandoverQueue, OneSendersItemsArriveInOrder) {
  HandoverQueue<int> q;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) q.send(i);
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(q.take(), i);
  sender.join();
}

TEST(HandoverQueue, GiveUpWithdrawsTheItem) {
  HandoverQueue<int> q;
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::thread sender([&] { result = q.send(1, stop.get_token()); });
  while (q.waitingSenders() == 0) std::this_thread::yield();
  stop.request_stop();
  sender.join();
  // A send given up through its token returns false and its item is removed from the queue.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(q.tryTake(), std::nullopt);  // never delivered later

  // Among several waiting senders only the one that gives up is withdrawn.
  std::stop_source stop2;
  // Each sender starts only after the previous one is waiting, which fixes their order as a, b, c.
  std::thread a([&] { EXPECT_TRUE(q.send(10)); });
  while (q.waitingSenders() < 1) std::this_thread::yield();
  std::thread b([&] { EXPECT_FALSE(q.send(20, stop2.get_token())); });
  while (q.waitingSenders() < 2) std::this_thread::yield();
  std::thread c([&] { EXPECT_TRUE(q.send(30)); });
  while (q.waitingSenders() < 3) std::this_thread::yield();
  stop2.request_stop();
  b.join();
  // After b withdraws, a's and c's items come out in their order, with nothing from b.
  EXPECT_EQ(q.take(), 10);
  EXPECT_EQ(q.take(), 30);
  a.join();
  c.join();
}

TEST(HandoverQueue, CloseReleasesSendersAndReceivers) {
  HandoverQueue<int> q;
  std::thread sender([&] { EXPECT_FALSE(q.send(1)); });
  while (q.waitingSenders() == 0) std::this_thread::yield();
  // close releases the waiting sender with false, makes take return empty and refuses later sends.
  q.close();
  sender.join();
  EXPECT_EQ(q.take(), std::nullopt);
  EXPECT_FALSE(q.send(2));
}

TEST(Deadline, ExpiresOnTheClock) {
  FakeClock clock;
  Deadline d(clock, 5s);
  EXPECT_EQ(d.state(), Deadline::State::Running);
  EXPECT_EQ(d.remaining(), 5s);
  std::thread waiter([&] { EXPECT_EQ(d.wait(), Deadline::State::Expired); });
  // The waiter must be asleep on the clock before advancing, or the advance could pass before its
  // wait starts.
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(5s);
  waiter.join();
  EXPECT_EQ(d.remaining(), 0s);
  d.cancel();  // too late: the outcome stays
  EXPECT_EQ(d.state(), Deadline::State::Expired);
}

TEST(Deadline, CancelFromAnotherThreadEndsTheWait) {
  FakeClock clock;
  Deadline d(clock, 5s);
  std::thread waiter([&] { EXPECT_EQ(d.wait(), Deadline::State::Cancelled); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  d.cancel();
  waiter.join();
  // Once cancelled, reaching the old deadline does not turn the state to Expired.
  clock.advance(10s);
  EXPECT_EQ(d.state(), Deadline::State::Cancelled);
  EXPECT_TRUE(d.done());
}

TEST(Waker, NotifyBeforeWaitIsKept) {
  FakeClock clock;
  Waker w(clock);
  w.notify();
  w.wait();  // returns at once
  std::stop_source stop;
  // Clock::never sets no deadline, so only the stop request can end this wait.
  std::thread t([&] { w.wait(Clock::never(), stop.get_token()); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  stop.request_stop();
  t.join();
}

// A task in the shape of the keep-alive pinger: pings every 5 s, arms a 10 s
// time-out with the first unanswered ping, a pong disarms it, a restart
// drops stale fires. It records what it did and when.
class PingLoop {
 public:
  // The thread starts in the body, after every field is built; pongs_ and restarts_ are built over
  // w_, so raising or sending wakes run().
  explicit PingLoop(FakeClock& clock) : clock_(clock), w_(clock), t0_(clock.now()) {
    thread_ = std::thread([this] { run(); });
  }
  ~PingLoop() {
    // The stop request also ends the wait in run(), which waits on the same token.
    stop_.request_stop();
    thread_.join();
  }
  void pong() { pongs_.raise(); }
  // Returns only after run() has taken the restart, so the next step sees the new cadence.
  bool restart() { return restarts_.send(true); }
  std::vector<std::string> log() {
    std::lock_guard g(mutex_);
    return log_;
  }

 private:
  void note(const std::string& what) {
    std::lock_guard g(mutex_);
    log_.push_back(what + "@" + std::to_string(secs(clock_, t0_)));
  }
  void run() {
    Timer ticker(w_), timeout(w_);
    bool armed = false;
    ticker.startEvery(5s);
    // One source is served per pass, in fixed order: restart, pong, tick, time-out; the Waker is
    // waited on only when none has anything.
    while (!stop_.stop_requested()) {
      if (restarts_.tryTake()) {
        timeout.stop();
        armed = false;
        ticker.startEvery(5s);
        note("restart");
      } else if (pongs_.take()) {
        timeout.stop();
        armed = false;
      } else if (ticker.takeFire()) {
        note("ping");
        // Only the first unanswered ping arms the time-out; later pings leave it running, so it
        // fires 10 s after that first ping.
        if (!armed) timeout.startOnce(10s);
        armed = true;
      } else if (timeout.takeFire()) {
        note("timeout");
        // Stopping the ticker too leaves no timer running, so the loop idles until stopped.
        ticker.stop();
        armed = false;
      } else {
        w_.wait(Clock::never(), stop_.get_token());
      }
    }
  }

  FakeClock& clock_;
  Waker w_;
  // Declaration order matters: w_ precedes the two sources built over it, and thread_ comes last.
  Signal pongs_{&w_};
  HandoverQueue<bool> restarts_{&w_};
  Clock::TimePoint t0_;
  std::stop_source stop_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::thread thread_;
};

// Steps the clock one second at a time, letting the task go idle each time.
void step(FakeClock& clock, int seconds) {
  // awaitSleepers before each advance means the loop has handled the previous second and gone back
  // to waiting; the final call settles the log before it is read.
  for (int i = 0; i < seconds; ++i) {
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(1s);
  }
  ASSERT_TRUE(clock.awaitSleepers(1));
}

TEST(SelectLoop, TimeoutTenSecondsAfterTheFirstUnansweredPing) {
  FakeClock clock;
  PingLoop p(clock);
  step(clock, 30);
  // At 15 the ping is logged before the time-out because the ticker is checked first; both timers
  // stop then, so the last 15 seconds add nothing.
  EXPECT_EQ(p.log(), (std::vector<std::string>{"ping@5", "ping@10", "ping@15", "timeout@15"}));
}

TEST(SelectLoop, PongDisarmsAndRestartDropsStaleFires) {
  FakeClock clock;
  PingLoop p(clock);
  step(clock, 6);  // ping at 5, time-out armed for 15
  p.pong();
  step(clock, 6);  // ping at 10 re-arms for 20
  p.pong();
  step(clock, 11);           // 23: pings at 15 and 20; time-out due at 25
  ASSERT_TRUE(p.restart());  // hand-over waits until taken
  step(clock, 12);           // 35: pings at 28 and 33 only, time-out re-armed for 38
  EXPECT_EQ(p.log(), (std::vector<std::string>{"ping@5", "ping@10", "ping@15", "ping@20",
                                               "restart@23", "ping@28", "ping@33"}));
  // Ticks after the restart fall at 28, 33 and 38; at 38 the ping is logged first, then the
  // time-out armed at 28.
  step(clock, 3);
  EXPECT_EQ(p.log().back(), "timeout@38");
}

TEST(SelectLoop, AdvancingToTheNextDeadlineSkipsIdleTime) {
  FakeClock clock;
  PingLoop p(clock);
  for (int i = 0; i < 3; ++i) {  // to 5, 10 and 15 s
    ASSERT_TRUE(clock.awaitSleepers(1));
    // Each jump goes straight to the earliest timer deadline, 5, 10 then 15, without stepping.
    ASSERT_TRUE(clock.advanceToNextDeadline());
  }
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(p.log(), (std::vector<std::string>{"ping@5", "ping@10", "ping@15", "timeout@15"}));
  EXPECT_FALSE(clock.advanceToNextDeadline());  // both timers stopped: nothing to wait for
}

}  // namespace
}  // namespace kvn
