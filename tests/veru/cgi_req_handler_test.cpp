/*
 * Tests the CGI request pool: the exact JSON line `encodeCgiReq` builds, and how
 * `cgiReqHandlerType` writes requests through a session port, retries them, matches replies by id,
 * gives up, flushes and runs callbacks. Each test builds a `Rig`, which wires the pool to a
 * `FakeClock`, a `FakeSessionPort` and a `RecordingLog` and chooses the random ids it draws. The
 * test then drives time with `runUntil` or `idle` and checks the written lines, their times, the
 * log lines and the reconnect count. `Replies` collects each callback's message and thread under a
 * mutex so tests can wait for callbacks or prove they never ran.
 */
#include "veru/cgi_req_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include "support/fake_session_port.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using test::FakeSessionPort;
using test::RecordingLog;
using Durations = std::vector<Clock::Duration>;

// What the reply callbacks got, shared with their tasks, which may outlive a test.
struct Replies {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> got;  // "tag:message"
  std::vector<std::thread::id> threads;

  // Returns false if fewer than n messages arrived within limit; with `kGrace` this is how tests
  // assert that a callback did not run.
  bool await(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
  // Copies under the lock so the caller can compare without racing a callback that arrives late.
  std::vector<std::string> all() {
    std::lock_guard g(mutex);
    return got;
  }
};

// The callback holds the shared_ptr, so `Replies` stays alive for any callback task still running
// after the `Rig` is gone; the tag shows which request a reply reached.
respReceivedCbFunc record(const std::shared_ptr<Replies>& r, std::string tag) {
  return [r, tag](const std::string& msg) {
    std::lock_guard g(r->mutex);
    r->got.push_back(tag + ":" + msg);
    r->threads.push_back(std::this_thread::get_id());
    r->changed.notify_all();
  };
}

// A pool on a fake clock with a recording port. Ids are drawn from `ids`
// first, then count up from 1000. The port's reconnect check flushes the
// pool, as the connection's deactivation does.
struct Rig {
  explicit Rig(bool withPort = true) {
    cgiReqHandlerOptions o;
    o.clock = &clock;
    o.log = log.sink();
    // Ids come from the queue first, then 1000, 1001 and so on; the lock is needed because the
    // pool calls this from its own task while a test may call `drawIds`.
    o.random = [this] {
      std::lock_guard g(idsMutex);
      if (ids.empty()) return nextId++;
      auto v = ids.front();
      ids.pop_front();
      return v;
    };
    // `withPort` false hands the pool a null port, for the case with no port at all.
    pool = std::make_unique<cgiReqHandlerType>(withPort ? &port : nullptr, o);
    // Set only after `pool` exists, because the lambda dereferences it.
    port.setOnReconnect([this] { pool->deinit(); });
  }
  // The pool is torn down before any other member, so its task never sees a destroyed clock, port
  // or log.
  ~Rig() { pool.reset(); }

  void drawIds(std::initializer_list<std::uint32_t> v) {
    std::lock_guard g(idsMutex);
    ids.insert(ids.end(), v);
  }
  // Runs the clock to t after t0, through every deadline on the way, letting
  // the pool task go idle at each.
  void runUntil(Clock::Duration t) {
    // The end is measured from `t0`, not from now, so calls take absolute offsets: `runUntil(9s -
    // 1us)` followed by `runUntil(9s)` advances just 1us.
    auto end = t0 + t;
    for (;;) {
      // Waits until the pool task sleeps on the clock, so every write due by now has happened
      // before time is checked or advanced.
      ASSERT_TRUE(clock.awaitSleepers(1));
      if (clock.now() >= end) return;
      // With no deadline pending, the loop jumps straight to the end; `std::min` stops each step
      // at the end. Example: with deadlines at 3 s and 6 s, `runUntil(5s)` advances 3 s, then 2 s.
      auto next = clock.nextDeadline().value_or(end);
      clock.advance(std::min(next, end) - clock.now());
    }
  }
  // Used after `sendReq` so the assertions see the request already handled by the pool task.
  void idle() { ASSERT_TRUE(clock.awaitSleepers(1)); }
  void reply(const std::string& msg) {
    pool->gotResp(msg);
    idle();
  }
  Durations textTimes() {
    Durations out;
    // The port records every write attempt with its time and text, including attempts that reached
    // no connection.
    for (auto& w : port.texts()) out.push_back(w.at);
    return out;
  }
  std::vector<std::string> textLines() {
    std::vector<std::string> out;
    for (auto& w : port.texts()) out.push_back(w.text);
    return out;
  }

  // Declared first, so `t0` and `port`, which both read the clock, are initialised after it.
  FakeClock clock;
  Clock::TimePoint t0 = clock.now();
  FakeSessionPort port{clock};
  RecordingLog log;
  std::shared_ptr<Replies> replies = std::make_shared<Replies>();
  std::mutex idsMutex;
  std::deque<std::uint32_t> ids;
  std::uint32_t nextId = 1000;
  std::unique_ptr<cgiReqHandlerType> pool;
};

// A reply carrying `id`; a callback receives this whole string, not just the inner `resp` object.
std::string resp(int id) {
  return R"({"type":"resp","id":)" + std::to_string(id) + R"(,"resp":{"ok":1}})";
}

// Callbacks that must not run would run on a task started before the pool
// went idle; give such a task a moment to show up.
constexpr auto kGrace = 30ms;

TEST(CgiReqLine, ExactBytes) {
  struct Row {
    std::string cgi;
    cgiReqId id;
    cgiReqData data;
    std::string line;
  };
  const Row rows[] = {
      {"check",
       305,
       {},
       R"({"type":"get","cgi":"check","id":305,"data":""})"
       "\n"},
      {"webaudio", 305,
       [](JsonWriter& w) { w.beginObject().field("enable", 1).field("enable_mic", 0).endObject(); },
       R"({"type":"post","cgi":"webaudio","id":305,"data":"{\"enable\":1,\"enable_mic\":0}"})"
       "\n"},
      {"connector", 65535,
       [](JsonWriter& w) { w.beginObject().field("name", "a<b>&\"c\"").endObject(); },
       R"({"type":"post","cgi":"connector","id":65535,"data":"{\"name\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\"}"})"
       "\n"},
      {"cpsettings", 0, [](JsonWriter& w) { w.beginObject().endObject(); },
       R"({"type":"post","cgi":"cpsettings","id":0,"data":"{}"})"
       "\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cgi);
    cgiReqLine got = encodeCgiReq(r.cgi, r.id, r.data);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.text, r.line);
  }
  // NaN has no JSON form, so encoding reports an error instead of producing a line.
  cgiReqLine bad = encodeCgiReq("x", 1, [](JsonWriter& w) {
    w.beginObject().field("v", std::numeric_limits<double>::quiet_NaN()).endObject();
  });
  EXPECT_TRUE(bad.err);
}

// Only the low 16 bits of each drawn id are used: 0x12345 gives 0x2345 = 9029, 0xffffffff gives
// 65535, and 0x10000 gives 0. Lines appear in call order.
TEST(CgiReqHandler, IdIsTheLowSixteenBitsAndOneCallersRequestsKeepTheirOrder) {
  Rig rig;
  rig.drawIds({0x12345, 0xffffffff, 0x10000});
  rig.pool->sendReq("check", record(rig.replies, "a"));
  rig.pool->sendReq("webaudio", record(rig.replies, "b"),
                    [](JsonWriter& w) { w.beginObject().field("enable", 1).endObject(); });
  rig.pool->sendReq("micsettings", record(rig.replies, "c"));
  rig.idle();
  EXPECT_EQ(rig.textLines(),
            (std::vector<std::string>{
                "{\"type\":\"get\",\"cgi\":\"check\",\"id\":9029,\"data\":\"\"}\n",
                "{\"type\":\"post\",\"cgi\":\"webaudio\",\"id\":65535,\"data\":"
                "\"{\\\"enable\\\":1}\"}\n",
                "{\"type\":\"get\",\"cgi\":\"micsettings\",\"id\":0,\"data\":\"\"}\n",
            }));
}

// A request is written again every 3 s. At 9 s, with its third write unanswered, the pool logs
// once and asks the port for a reconnect check. The check's flush runs on the pool's own task and
// must return.
TEST(CgiReqHandler, WritesAtZeroThreeAndSixThenGivesUpAtNine) {
  Rig rig;
  rig.drawIds({42});
  rig.pool->sendReq("check", record(rig.replies, "a"));
  // 1us short of the give-up, so all three writes are seen with no log line yet.
  rig.runUntil(9s - 1us);
  EXPECT_EQ(rig.textTimes(), (Durations{0s, 3s, 6s}));
  EXPECT_TRUE(rig.log.lines().empty());
  EXPECT_EQ(rig.port.reconnects(), 0);

  rig.runUntil(9s);
  EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{"too many req. retries"}));
  EXPECT_EQ(rig.port.reconnects(), 1);  // its flush returned, on the pool's own task

  // Given up: a late reply finds nothing, and nothing is written again.
  rig.reply(resp(42));
  // After giving up, neither the request nor its retry timer survives.
  rig.runUntil(30s);
  EXPECT_EQ(rig.textTimes(), (Durations{0s, 3s, 6s}));
  EXPECT_FALSE(rig.replies->await(1, kGrace));
  EXPECT_EQ(rig.log.lines().size(), 1u);
  EXPECT_EQ(rig.port.reconnects(), 1);
}

// A reply that arrives between the third write and the 9 s deadline still counts, and it cancels
// the give-up.
TEST(CgiReqHandler, ReplyAfterTheThirdWriteBeforeTheGiveUpRunsTheCallback) {
  Rig rig;
  rig.drawIds({42});
  rig.pool->sendReq("check", record(rig.replies, "a"));
  rig.runUntil(9s - 1us);
  ASSERT_EQ(rig.textTimes().size(), 3u);
  rig.reply(resp(42));
  ASSERT_TRUE(rig.replies->await(1));
  EXPECT_EQ(rig.replies->all(), (std::vector<std::string>{"a:" + resp(42)}));  // the whole message
  rig.runUntil(30s);
  EXPECT_EQ(rig.textTimes(), (Durations{0s, 3s, 6s}));
  EXPECT_TRUE(rig.log.lines().empty());
  EXPECT_EQ(rig.port.reconnects(), 0);
}

// Ids 7, 0 and 8 go to a, b and c. A reply without an id answers id 0, so `noId` reaches b.
TEST(CgiReqHandler, RepliesAreMatchedByIdOnce) {
  Rig rig;
  rig.drawIds({7, 0, 8});
  rig.pool->sendReq("a", record(rig.replies, "a"));
  rig.pool->sendReq("b", record(rig.replies, "b"));
  rig.pool->sendReq("c", record(rig.replies, "c"));
  rig.idle();

  rig.reply(resp(7));
  ASSERT_TRUE(rig.replies->await(1));
  rig.reply(resp(7));      // a second reply: dropped
  rig.reply(resp(12345));  // never asked: dropped
  const std::string noId = R"({"type":"resp","resp":{}})";
  rig.reply(noId);  // answers id 0
  ASSERT_TRUE(rig.replies->await(2));
  EXPECT_FALSE(rig.replies->await(3, kGrace));
  EXPECT_EQ(rig.replies->all(), (std::vector<std::string>{"a:" + resp(7), "b:" + noId}));
  EXPECT_TRUE(rig.log.lines().empty());

  // Only the unanswered one is written again.
  rig.runUntil(3s);
  auto lines = rig.textLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("\"cgi\":\"c\""), std::string::npos);
}

TEST(CgiReqHandler, UndecodableReplyIdEmptiesThePoolWithALogLineAndAReconnectCheck) {
  // Out of the 16-bit range, negative, a string, a fraction, truncated JSON, an array, and a bare
  // string.
  const std::string rows[] = {
      R"({"type":"resp","id":70000})",
      R"({"type":"resp","id":-1})",
      R"({"type":"resp","id":"12"})",
      R"({"type":"resp","id":1.5})",
      R"({"type":"resp","id":12)",
      R"([{"id":12}])",
      R"("resp")",
  };
  for (const auto& msg : rows) {
    SCOPED_TRACE(msg);
    // A fresh rig for each row, because each bad reply empties the pool.
    Rig rig;
    rig.drawIds({12});
    rig.pool->sendReq("check", record(rig.replies, "a"));
    rig.idle();
    rig.reply(msg);
    ASSERT_EQ(rig.log.lines().size(), 1u);
    EXPECT_FALSE(rig.log.lines()[0].empty());
    EXPECT_EQ(rig.port.reconnects(), 1);
    rig.reply(resp(12));  // emptied: the request is gone
    rig.runUntil(12s);
    // After the pool is emptied, the request is never retried, so only its first write appears.
    EXPECT_EQ(rig.textTimes(), (Durations{0s}));
    EXPECT_FALSE(rig.replies->await(1, kGrace));
    EXPECT_EQ(rig.log.lines().size(), 1u);
  }
}

TEST(CgiReqHandler, ARequestThatDrawsAPendingIdGetsAFreshOne) {
  Rig rig;
  // 0x50005 and 0x20005 both have low bits 5, which is still pending for a, so b keeps drawing
  // until 9.
  rig.drawIds({5, 0x50005, 0x20005, 9});  // the second request draws 5 and then 5 once more
  rig.pool->sendReq("a", record(rig.replies, "a"));
  rig.pool->sendReq("b", record(rig.replies, "b"));
  rig.idle();
  auto lines = rig.textLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"cgi\":\"a\",\"id\":5,"), std::string::npos);
  EXPECT_NE(lines[1].find("\"cgi\":\"b\",\"id\":9,"), std::string::npos);
  rig.reply(resp(9));
  rig.reply(resp(5));
  ASSERT_TRUE(rig.replies->await(2));
  auto got = rig.replies->all();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
            (std::set<std::string>{"b:" + resp(9), "a:" + resp(5)}));
}

// Holding the port mutex blocks the pool task inside its write of "old". A second `sendReq` then
// blocks waiting to be taken, and a `deinit` issued now must flush only what the task already
// holds.
TEST(CgiReqHandler, AFlushGoesBeforeARequestWaitingToBeTaken) {
  Rig rig;
  rig.drawIds({1, 2});
  std::unique_lock held(rig.port.mutex);  // the writer waits for the connection's mutex
  rig.pool->sendReq("old", record(rig.replies, "old"));
  ASSERT_TRUE(rig.port.awaitWritesBegun(1));
  std::thread sender([&] { rig.pool->sendReq("new", record(rig.replies, "new")); });
  while (rig.pool->waitingAdds() == 0) std::this_thread::yield();
  rig.pool->deinit();
  held.unlock();
  sender.join();
  rig.runUntil(3s);
  auto lines = rig.textLines();
  ASSERT_EQ(lines.size(), 3u);  // old once, then new at 0 and 3 s
  EXPECT_NE(lines[0].find("\"cgi\":\"old\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"cgi\":\"new\""), std::string::npos);
  // The retry repeats the same bytes, including the same id.
  EXPECT_EQ(lines[2], lines[1]);

  // "old" was flushed, so its reply runs nothing, while "new" survived the flush.
  rig.reply(resp(1));  // flushed: no callback
  rig.reply(resp(2));
  ASSERT_TRUE(rig.replies->await(1));
  EXPECT_FALSE(rig.replies->await(2, kGrace));
  EXPECT_EQ(rig.replies->all(), (std::vector<std::string>{"new:" + resp(2)}));
  EXPECT_TRUE(rig.log.lines().empty());
}

// With the pool task stuck mid-write behind the held mutex, `deinit` must still return without
// waiting for that task.
TEST(CgiReqHandler, DeinitReturnsWhileTheWritersMutexIsHeld) {
  Rig rig;
  rig.drawIds({1});
  std::unique_lock held(rig.port.mutex);
  rig.pool->sendReq("check", record(rig.replies, "a"));
  ASSERT_TRUE(rig.port.awaitWritesBegun(1));
  // Like the connection's deactivation: flush with the mutex held.
  auto flushed = std::async(std::launch::async, [&] { rig.pool->deinit(); });
  // Bounded wait, so a hanging `deinit` fails the test instead of blocking it forever.
  bool returned = flushed.wait_for(2s) == std::future_status::ready;
  held.unlock();  // lets a stuck deinit finish, so the test ends either way
  ASSERT_TRUE(returned) << "deinit waited for the pool task";
  flushed.get();
  rig.runUntil(12s);
  EXPECT_EQ(rig.textTimes(), (Durations{0s}));  // flushed after its first write
  EXPECT_TRUE(rig.log.lines().empty());
}

// With a disconnected port, writes are recorded but not delivered. With no port, nothing is
// recorded. Either way, the request is given up at 9 s like an unanswered one.
TEST(CgiReqHandler, WithoutAConnectionRequestsAreGivenUpAfterThreeFailedWrites) {
  for (bool withPort : {true, false}) {
    SCOPED_TRACE(withPort ? "port without a connection" : "no port set");
    Rig rig(withPort);
    rig.port.setConnected(false);
    rig.pool->gotResp(resp(1));  // before the pool starts: returns at once
    rig.pool->sendReq("check", record(rig.replies, "a"));  // starts the pool, returns once taken
    rig.runUntil(9s - 1us);
    EXPECT_TRUE(rig.log.lines().empty());
    rig.runUntil(9s);
    EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{"too many req. retries"}));
    if (withPort) {
      EXPECT_EQ(rig.textTimes(), (Durations{0s, 3s, 6s}));
      for (auto& w : rig.port.texts()) EXPECT_FALSE(w.written);
      EXPECT_EQ(rig.port.reconnects(), 1);
    }
  }
}

// If the data cannot be encoded, nothing reaches the port, yet the request is still retried and
// given up at 9 s like one whose writes failed.
TEST(CgiReqHandler, DataThatCannotBeEncodedCountsAsFailedWrites) {
  Rig rig;
  rig.pool->sendReq("x", record(rig.replies, "a"),
                    [](JsonWriter& w) { w.beginObject().field("v", std::nan("")).endObject(); });
  rig.runUntil(9s);
  EXPECT_TRUE(rig.port.texts().empty());
  EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{"too many req. retries"}));
  EXPECT_EQ(rig.port.reconnects(), 1);
}

// Calling `init` twice does no harm. A request with a null callback expects no reply, so it is
// written once and never retried, while "check" keeps its usual three writes and give-up.
TEST(CgiReqHandler, ARequestWithoutCallbackIsWrittenOnce) {
  Rig rig;
  rig.pool->init();
  rig.pool->init();
  rig.pool->sendReq("ping", nullptr);
  rig.pool->sendReq("check", record(rig.replies, "a"));
  rig.runUntil(20s);
  auto lines = rig.textLines();
  ASSERT_EQ(lines.size(), 4u);  // ping once; check at 0, 3 and 6 s
  EXPECT_NE(lines[0].find("\"cgi\":\"ping\""), std::string::npos);
  for (int i = 1; i < 4; ++i) EXPECT_NE(lines[i].find("\"cgi\":\"check\""), std::string::npos);
  EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{"too many req. retries"}));
}

// Callbacks must not run on the pool task or the caller's thread, and must not share one task.
TEST(CgiReqHandler, EachCallbackRunsOnATaskOfItsOwn) {
  Rig rig;
  rig.drawIds({1, 2, 3});
  // Each callback waits until all three have started: one task running them
  // in turn would never get past the first.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto inner = record(rig.replies, "cb");
  auto cb = [gate, inner](const std::string& msg) {
    std::unique_lock lock(gate->mutex);
    ++gate->started;
    gate->cv.notify_all();
    // The 5 s bound keeps a serial runner from hanging; in that case `inner` is never called and
    // `await(3)` fails.
    bool all = gate->cv.wait_for(lock, 5s, [&] { return gate->started >= 3; });
    lock.unlock();
    if (all) inner(msg);
  };
  for (int i = 0; i < 3; ++i) rig.pool->sendReq("r" + std::to_string(i), cb);
  rig.idle();
  for (int id : {1, 2, 3}) rig.reply(resp(id));
  ASSERT_TRUE(rig.replies->await(3));
  std::lock_guard g(rig.replies->mutex);
  std::set<std::thread::id> threads(rig.replies->threads.begin(), rig.replies->threads.end());
  EXPECT_EQ(threads.size(), 3u);
  // No callback ran on the test thread that delivered the replies.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace kvn
