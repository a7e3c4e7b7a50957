// The call-duration task on a fake clock, and the ongoing-call panel's
// hand-overs racing the task's ticks and the session's hides. The race also
// runs under ThreadSanitizer (KVN_SANITIZE=thread).
#include "ui/ongoing_call_panel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calls/call_log.h"
#include "calls/csd.h"
#include "platform/clock.h"
#include "support/recording_call_ports.h"
#include "veru/connection.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;

// What the task showed, in order: "00:00.1s" for a beat, "stop 00:00.0s".
class Shown {
 public:
  void add(const std::string& d, bool beat) {
    std::lock_guard g(m_);
    v_.push_back(beat ? d : "stop " + d);
  }
  std::vector<std::string> take() {
    std::lock_guard g(m_);
    return std::exchange(v_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::string> v_;
};

class DurationTask : public ::testing::Test {
 protected:
  void SetUp() override {
    task.start();
    settle();
  }
  // The task has done what it was given and sleeps again.
  void settle() { ASSERT_TRUE(clock.awaitSleepers(1)); }
  void post(bool start, Clock::WallTime at = {}) {
    task.post({start, at});
    settle();
  }
  void beat(Clock::Duration d = 100ms) {
    clock.advance(d);
    settle();
  }

  FakeClock clock;
  Shown shown;
  callDurationTask task{clock, [this](const std::string& d, bool b) { shown.add(d, b); }, 100ms};
};

TEST_F(DurationTask, IdleBetweenCallsWithTheTickerStopped) {
  EXPECT_FALSE(clock.nextDeadline()) << "no call: nothing scheduled at all";
  post(true, clock.wallNow());
  EXPECT_EQ(clock.nextDeadline(), clock.now() + 100ms);
  beat();
  post(false);
  EXPECT_FALSE(clock.nextDeadline());
  clock.advance(10s);
  settle();
  EXPECT_EQ(shown.take(), (std::vector<std::string>{"00:00.1s", "stop 00:00.0s"}));
}

TEST_F(DurationTask, AStartAheadOfOurClockCountsFromNow) {
  post(true, clock.wallNow() + 5s);
  beat();
  beat();
  clock.advance(6s);
  settle();
  EXPECT_EQ(shown.take(), (std::vector<std::string>{"00:00.1s", "00:00.2s", "00:06.2s"}));
}

TEST_F(DurationTask, OnlyTheNewestMessageCounts) {
  // A page switch during a call: stop, then start again from the call's start.
  post(true, clock.wallNow() - 1s);
  task.post({false, {}});
  post(true, clock.wallNow() - 5s);
  beat();
  EXPECT_EQ(shown.take().back(), "00:05.1s");
  // A start, then a stop: stopped.
  task.post({true, clock.wallNow()});
  post(false);
  beat();
  EXPECT_EQ(shown.take().back(), "stop 00:00.0s");
  EXPECT_FALSE(clock.nextDeadline());
}

// The panel without a window: what it posts runs on the test's thread.
class PanelLogic : public ::testing::Test {
 protected:
  PanelLogic() {
    ongoingCallPanelOptions o;
    o.csd = &db;
    o.clock = &clock;
    o.post = [this](std::function<void()> f) {
      std::lock_guard g(m);
      posted.push_back(std::move(f));
    };
    panel = std::make_unique<ongoingCallPanel>(o);
    panel->start();
    EXPECT_TRUE(clock.awaitSleepers(1));
  }
  CallLogEntry call(const std::string& id) {
    CallLogEntry e;
    e.ID = id;
    e.Dst = "91";
    e.Src = "3100";
    e.Type.ModemMode = ModemModeDMR;
    e.StartedTS = clock.wallNow() - 2s;
    return e;
  }
  void hand(const CallLogEntry& e) {
    panel->updateOngoingCall(e);
    ASSERT_TRUE(clock.awaitSleepers(1));
  }

  FakeClock clock;
  csdType db{[] {
    csdOptions o;
    o.baseUrl = "http://127.0.0.1:9";  // no lookup task runs
    return o;
  }()};
  std::mutex m;
  std::vector<std::function<void()>> posted;
  std::unique_ptr<ongoingCallPanel> panel;
};

TEST_F(PanelLogic, ARepeatedUpdateOfOneCallKeepsItsBeat) {
  hand(call("a"));
  const auto firstBeat = clock.now() + 100ms;
  clock.advance(50ms);
  CallLogEntry again = call("a");
  again.CurrentData = {7, 1, 0};
  hand(again);
  EXPECT_EQ(clock.nextDeadline(), firstBeat) << "the duration was restarted";
  EXPECT_EQ(panel->shownId(), "a");
  hand(call("b"));  // a new call restarts it
  EXPECT_EQ(clock.nextDeadline(), clock.now() + 100ms);
  CallLogEntry ended = call("b");
  ended.Type.Ended = true;
  hand(ended);
  EXPECT_EQ(panel->shownId(), "");
  EXPECT_FALSE(clock.nextDeadline());
  std::lock_guard g(m);
  // One widget change per hand-over, and the stop's "00:00.0s".
  EXPECT_EQ(posted.size(), 5u);
}

// The call log hands calls over holding its mutex while the duration task's
// ticks take that mutex, and the session hides the panel holding the
// connection's: thousands of rounds, and none of them waits for another.
TEST(OngoingCallPanelRace, HandOversTicksAndHidesNeverWaitForEachOther) {
  csdOptions dbo;
  dbo.baseUrl = "http://127.0.0.1:9";
  csdType db(dbo);
  db.addOrUpdate({csdIDTypeDMRTG, 91, "", "World"});
  db.addOrUpdate({csdIDTypeDMR, 3100, "N0CALL", "Alex"});
  test::RecordingCallLogDisplay display;
  callLogType log(db);

  // The event loop: runs what the panel posts.
  std::mutex qm;
  std::condition_variable qcv;
  std::deque<std::function<void()>> queue;
  std::atomic<bool> done{false};
  ongoingCallPanelOptions o;
  o.csd = &db;
  o.callLog = &log;
  o.beat = 1ms;
  o.post = [&](std::function<void()> f) {
    std::lock_guard g(qm);
    queue.push_back(std::move(f));
    qcv.notify_one();
  };
  ongoingCallPanel panel(o);
  log.init(display);
  log.setOngoingCallPort(panel);
  log.setOnline(true);
  panel.start();

  std::thread loop([&] {
    std::unique_lock l(qm);
    while (!done || !queue.empty()) {
      qcv.wait_for(l, 5ms, [&] { return !queue.empty(); });
      while (!queue.empty()) {
        auto f = std::move(queue.front());
        queue.pop_front();
        l.unlock();
        f();
        l.lock();
      }
    }
  });
  auto rounds = std::async(std::launch::async, [&] {
    std::thread session([&] {
      for (int i = 0; i < 300; ++i) {
        // As the session's start and end do it: in a hold of the
        // connection's own mutex.
        connection().withSession([&](connectionType::sessionFields&) { panel.hideCall(); });
        std::this_thread::yield();
      }
    });
    // A new call every 200 rounds; in between, its counters, each handed
    // over again while the beat keeps running.
    for (int i = 0; i < 8000; ++i) {
      const std::string id = "call" + std::to_string(i / 200);
      if (i % 200 == 0) {
        CallLogEntry e;
        e.ID = id;
        e.Dst = "91";
        e.Src = "3100";
        e.Type.ModemMode = ModemModeDMR;
        log.updateEntry(e);
      } else {
        log.updateCurrentData(id, {i, i, -i});
      }
    }
    CallLogEntry last = log.getEntry("call39");
    last.Type.Ended = true;
    log.updateEntry(last);
    session.join();
  });
  if (rounds.wait_for(60s) != std::future_status::ready) {
    std::fputs("deadlock: the hand-overs, ticks and hides wait for each other\n", stderr);
    std::abort();
  }
  int ticks = 0;
  for (const std::string& e : display.events()) ticks += e.starts_with("tick");
  EXPECT_GT(ticks, 0) << "the beat never met the hand-overs";
  // The last call ended: the panel is hidden and its task idle.
  EXPECT_EQ(panel.shownId(), "");
  done = true;
  loop.join();
}

}  // namespace
}  // namespace kvn
