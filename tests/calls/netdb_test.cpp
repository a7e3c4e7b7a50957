/*
 * Tests the network callsign lookups: how lookup URLs are formed and percent-encoded, the
 * byte-budgeted, age-limited LRU cache, and the csdType lookup task answering from a fake HTTP
 * service on a fake clock. The NetDB fixture builds options that point at the fake service and
 * read the talkgroup list under a mutex. It also counts onFound renderings and per-ask callbacks,
 * and starts a database that start() can replace with one built from changed options. Each test
 * asks through getByID, getByCallsign or printCallsignName, waits for the queue to drain, and then
 * checks the requests the service saw, the stored entries, the cache effects and the callback
 * counts.
 */
#include "calls/netdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "calls/csd.h"
#include "platform/clock.h"
#include "platform/lru_cache.h"
#include "support/calls_access.h"
#include "support/fake_callsign_service.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeCallsignService;

// DMR and P25 IDs both go to the dmrid path and NXDN IDs to nxdnid; a negative ID is written as
// is. A talkgroup ID becomes a service query whose networkID is percent-encoded, and is left empty
// when the list is empty. A callsign becomes a callsign query on the kind's path, and the Invalid
// kind falls back to dmrid.
TEST(NetDBLookupURL, FormsAndEncoding) {
  const std::string b = "https://db.example";
  EXPECT_EQ(netDBLookupURL(b, std::int64_t{3100}, csdIDTypeDMR, ""), b + "/api/v2/dmrid/3100");
  EXPECT_EQ(netDBLookupURL(b, std::int64_t{-7}, csdIDTypeP25, ""), b + "/api/v2/dmrid/-7");
  EXPECT_EQ(netDBLookupURL(b, std::int64_t{65000}, csdIDTypeNXDN, ""), b + "/api/v2/nxdnid/65000");
  EXPECT_EQ(netDBLookupURL(b, std::int64_t{91}, csdIDTypeDMRTG, "a&b=c/d#e"),
            b + "/api/v2/service/?type=talkgroup&networkID=a%26b%3Dc%2Fd%23e&sourceID=91");
  EXPECT_EQ(netDBLookupURL(b, std::int64_t{91}, csdIDTypeDMRTG, ""),
            b + "/api/v2/service/?type=talkgroup&networkID=&sourceID=91");
  EXPECT_EQ(netDBLookupURL(b, std::string("A/B?x=1&y#z"), csdIDTypeInvalid, ""),
            b + "/api/v2/dmrid/?callsign=A%2FB%3Fx%3D1%26y%23z");
  EXPECT_EQ(netDBLookupURL(b, std::string("N0CALL"), csdIDTypeNXDN, ""),
            b + "/api/v2/nxdnid/?callsign=N0CALL");
  // Only letters, digits and -._~ pass through. A space becomes %20 rather than +, and each byte
  // of a multi-byte UTF-8 character is encoded on its own, so the two bytes give %C3%A9.
  EXPECT_EQ(percentEncode("aZ09-._~ %+\xc3\xa9"), "aZ09-._~%20%25%2B%C3%A9");
}

// Only value bytes count against the 10-byte budget. a and b make 8; adding c would make 12, so
// the least recently used entry, b, is dropped, since reading a refreshed it. Replacing a with
// "12" gives 2 + 4 = 6. An 11-byte value can never fit, so it is refused without evicting anyone.
TEST(LruCache, DropsTheLeastRecentlyUsedOverBudget) {
  FakeClock clock;
  LruCache c(10, 100s, clock);
  c.set("a", "1234");
  c.set("b", "1234");
  ASSERT_TRUE(c.get("a"));  // a is now the most recently used
  c.set("c", "1234");       // 12 bytes: b goes
  EXPECT_EQ(c.get("b"), std::nullopt);
  EXPECT_EQ(c.get("a"), "1234");
  EXPECT_EQ(c.get("c"), "1234");
  EXPECT_EQ(c.bytes(), 8u);
  c.set("a", "12");  // replacing counts the new size only
  EXPECT_EQ(c.bytes(), 6u);
  c.set("big", "12345678901");  // larger than the budget: not kept, others stay
  EXPECT_EQ(c.get("big"), std::nullopt);
  EXPECT_EQ(c.size(), 2u);
}

// Age runs from set, not from get. a is stored at 0s and b at 60s. At 100s a is exactly 100s old
// and still kept; at 101s it is gone while b, at 41s, stays. The expired entry is also removed
// from size and bytes.
TEST(LruCache, ValuesExpireFromWhenTheyWereStored) {
  FakeClock clock;
  LruCache c(100, 100s, clock);
  c.set("a", "x");
  clock.advance(60s);
  c.set("b", "y");
  ASSERT_TRUE(c.get("a"));  // reading does not make a value younger
  clock.advance(40s);
  EXPECT_TRUE(c.get("a"));  // exactly the maximum age: still there
  clock.advance(1s);
  EXPECT_EQ(c.get("a"), std::nullopt);
  EXPECT_EQ(c.get("b"), "y");
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.bytes(), 1u);
}

// A database with its lookup task running against the fake service.
class NetDB : public ::testing::Test {
 protected:
  // The lookup task calls tgList from its own thread while tests reassign tgList, hence the lock
  // on both sides.
  csdOptions options() {
    csdOptions o;
    o.baseUrl = service.baseUrl();
    o.tgList = [this] {
      std::lock_guard g(tgMutex);
      return tgList;
    };
    o.onFound = [this] { ++rendered; };
    o.clock = &clock;
    o.lookupTimeout = 5s;
    return o;
  }
  // The new database is built before the old one is released, so each call of start gives a fresh
  // queue, list and cache; the fake service and its hit counts carry over.
  void start(csdOptions o) {
    db = std::make_unique<csdType>(std::move(o));
    db->init();
  }
  void SetUp() override { start(options()); }
  // db is declared last, so it goes before the service, clock and counters its callbacks use;
  // resetting it here stops the task before those members are torn down.
  void TearDown() override { db.reset(); }

  size_t queued() { return csdTestAccess::queued(*db).size(); }
  bool idle() {
    // Polls until the queue is empty and returns false if it never drains, so ASSERT_TRUE(idle())
    // fails rather than hangs.
    return eventually([&] { return queued() == 0; });
  }
  std::vector<csdEntry> entries() { return csdTestAccess::entries(*db); }
  csdEntry askID(std::int64_t id, csdIDType kind) {
    // Returns what is known right now, with idType Invalid when the answer is still pending. The
    // callback counts asks that were later answered.
    return db->getByID(id, kind, [this](const csdEntry&) { ++found; });
  }
  // Pushes every stored entry out of the list (the cache keeps its answers).
  void crowdOut() {
    // IDs 900000 to 900049 never collide with IDs the tests ask for.
    for (int i = 0; i < 50; ++i) db->addOrUpdate({csdIDTypeP25, 900000 + i, "", ""});
  }

  FakeCallsignService service;
  FakeClock clock;
  std::mutex tgMutex;
  // The & and = show that the network ID arrives encoded as BM%26x%3D1.
  std::string tgList = "BM&x=1";
  std::atomic<int> rendered{0}, found{0};
  std::unique_ptr<csdType> db;
};

// The targets come back in the order asked, because the task carries out queued lookups one at a
// time in queue order.
TEST_F(NetDB, RequestTargetsArriveEncoded) {
  askID(3100, csdIDTypeDMR);
  askID(65000, csdIDTypeNXDN);
  askID(91, csdIDTypeDMRTG);
  db->getByCallsign("A/B?x=1&y#z", csdIDTypeInvalid, {});
  db->getByCallsign("N0CALL", csdIDTypeNXDN, {});
  ASSERT_TRUE(idle());
  EXPECT_EQ(service.targets(),
            (std::vector<std::string>{
                "/api/v2/dmrid/3100",
                "/api/v2/nxdnid/65000",
                "/api/v2/service/?type=talkgroup&networkID=BM%26x%3D1&sourceID=91",
                "/api/v2/dmrid/?callsign=A%2FB%3Fx%3D1%26y%23z",
                "/api/v2/nxdnid/?callsign=N0CALL",
            }));
}

// "none" answers Invalid at once and queues nothing. An empty list still sends the talkgroup
// query, with an empty networkID.
TEST_F(NetDB, TalkgroupListNoneTurnsTalkgroupLookupsOff) {
  {
    std::lock_guard g(tgMutex);
    tgList = "none";
  }
  EXPECT_EQ(askID(91, csdIDTypeDMRTG).idType, csdIDTypeInvalid);
  EXPECT_EQ(queued(), 0u);
  {
    std::lock_guard g(tgMutex);
    tgList = "";
  }
  askID(91, csdIDTypeDMRTG);
  ASSERT_TRUE(service.awaitRequests(1));
  EXPECT_EQ(service.targets()[0], "/api/v2/service/?type=talkgroup&networkID=&sourceID=91");
}

// Before the answer arrives, the name is the ID itself with an empty second line. Afterwards it is
// "callsign (name)" over "ID: n", taken from the stored entry without a second request.
TEST_F(NetDB, FoundAnswerIsStoredAndRendersOnce) {
  service.answerJson("/api/v2/dmrid/3100", R"({"id":3100,"callsign":"N0CALL","name":"Nina"})");
  auto name = db->printCallsignName("3100", ModemModeDMR, PrivateCall, true);
  EXPECT_EQ(name, (csdCallsignName{"3100", ""}));  // not known yet
  ASSERT_TRUE(idle());
  EXPECT_EQ(rendered, 1);
  EXPECT_EQ(entries(), (std::vector<csdEntry>{{csdIDTypeDMR, 3100, "N0CALL", "Nina"}}));
  EXPECT_EQ(db->printCallsignName("3100", ModemModeDMR, PrivateCall, true),
            (csdCallsignName{"N0CALL (Nina)", "ID: 3100"}));
  EXPECT_EQ(service.targets().size(), 1u);
}

// The cases show the decoding rules. For an array, the first element is used and keys match in any
// case. A missing id is stored as 0. An empty array stores a NotFound marker for ID lookups but
// nothing for talkgroups. A talkgroup keeps the asked ID and the first name. Wrongly typed or
// unparsable bodies store nothing and are logged with "orig json: ".
TEST_F(NetDB, AnswerForms) {
  struct Case {
    std::string body;
    csdIDType kind;
    csdEntry want;  // what is stored; kind Invalid: nothing
    bool callback;
    bool logged = false;
  };
  const Case cases[] = {
      {R"([{"ID":5,"Callsign":"AA1AA","NAME":"Al"},{"id":6}])",
       csdIDTypeDMR,
       {csdIDTypeDMR, 5, "AA1AA", "Al"},
       true},
      {R"({"callsign":"NX1","name":"n"})", csdIDTypeNXDN, {csdIDTypeNXDN, 0, "NX1", "n"}, true},
      {" [ ] \n", csdIDTypeDMR, {csdIDTypeNotFound, 5, "", ""}, false},
      {"[ ]", csdIDTypeDMR, {csdIDTypeNotFound, 5, "", ""}, false},  // decoded as empty
      {"[ ]", csdIDTypeDMRTG, {}, false},
      {R"([{"name":"World"},{"name":"x"}])",
       csdIDTypeDMRTG,
       {csdIDTypeDMRTG, 5, "", "World"},
       true},
      {R"({"id":"5"})", csdIDTypeDMR, {}, false, true},
      {"not json", csdIDTypeDMR, {}, false, true},
      {R"([{"name":7}])", csdIDTypeDMRTG, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    start(options());
    // Talkgroup targets carry the fixture's encoded network list, BM%26x%3D1.
    service.answerJson(c.kind == csdIDTypeNXDN ? "/api/v2/nxdnid/5"
                       : c.kind == csdIDTypeDMRTG
                           ? "/api/v2/service/?type=talkgroup&networkID=BM%26x%3D1&sourceID=5"
                           : "/api/v2/dmrid/5",
                       c.body);
    found = 0;
    // Capturing stderr just around one ask keeps each case's log check to its own output.
    testing::internal::CaptureStderr();
    askID(5, c.kind);
    ASSERT_TRUE(idle());
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<csdEntry> want;
    if (c.want.idType != csdIDTypeInvalid) want.push_back(c.want);
    EXPECT_EQ(entries(), want);
    EXPECT_EQ(found, c.callback ? 1 : 0);
    EXPECT_EQ(log.find("orig json: " + c.body) != std::string::npos, c.logged) << log;
  }
}

// A 404 for a callsign stores a NotFound marker with ID 0 and that callsign. An empty body for an
// ID stores one with that ID. Entries list the newest first, and markers run neither callback.
TEST_F(NetDB, NotFoundStatusAndBodyStoreMarkers) {
  service.answerJson("/api/v2/dmrid/1", "[]");
  // Anything else unset answers 404.
  askID(1, csdIDTypeDMR);
  db->getByCallsign("NOBODY", csdIDTypeInvalid, {});
  ASSERT_TRUE(idle());
  EXPECT_EQ(entries(), (std::vector<csdEntry>{{csdIDTypeNotFound, 0, "NOBODY", ""},
                                              {csdIDTypeNotFound, 1, "", ""}}));
  EXPECT_EQ(found, 0);
  EXPECT_EQ(rendered, 0);
  // The markers answer later questions: no new request.
  askID(1, csdIDTypeDMR);
  db->printCallsignName("NOBODY", ModemModeDSTAR, GroupCall, false);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(service.targets().size(), 2u);
}

// A D-STAR callsign found by a callsign lookup renders as the callsign over the name.
TEST_F(NetDB, CallsignAnswerNamesTheCallsign) {
  service.answerJson("/api/v2/dmrid/?callsign=DL1ABC",
                     R"({"id":2620001,"callsign":"DL1ABC","name":"Dora"})");
  db->printCallsignName("DL1ABC", ModemModeDSTAR, GroupCall, false);
  ASSERT_TRUE(idle());
  EXPECT_EQ(rendered, 1);
  EXPECT_EQ(db->printCallsignName("DL1ABC", ModemModeDSTAR, GroupCall, false),
            (csdCallsignName{"DL1ABC", "Dora"}));
  EXPECT_EQ(service.targets().size(), 1u);
}

// hold keeps 42 in flight. An ask for a lookup that is queued or in flight adds nothing, so four
// asks leave two entries.
TEST_F(NetDB, TwoAsksGiveOneRequest) {
  service.hold();
  askID(42, csdIDTypeDMR);
  ASSERT_TRUE(service.awaitRequests(1));
  askID(42, csdIDTypeDMR);  // the one being carried out is still queued
  askID(43, csdIDTypeDMR);
  askID(43, csdIDTypeDMR);
  EXPECT_EQ(queued(), 2u);
  service.release();
  ASSERT_TRUE(idle());
  EXPECT_EQ(service.targets(), (std::vector<std::string>{"/api/v2/dmrid/42", "/api/v2/dmrid/43"}));
}

TEST_F(NetDB, AWakeUpWhileBusyIsNotLost) {
  service.hold();
  askID(1, csdIDTypeDMR);
  ASSERT_TRUE(service.awaitRequests(1));
  // The wake arrives while the task is inside the held request; if it were lost, request 2 would
  // wait for another ask.
  askID(2, csdIDTypeDMR);  // wakes the task while it waits for the answer
  service.release();
  // Nothing else is asked: the second lookup runs on its own.
  ASSERT_TRUE(service.awaitRequests(2));
  ASSERT_TRUE(idle());
  EXPECT_EQ(service.hits("/api/v2/dmrid/2"), 1u);
}

// With a limit of 4, lookup 1 is in flight and 2 to 4 are waiting. After beginLogRendering, only
// lookups asked again count as wanted. Asking 5 drops 2 and asking 6 drops 4, both unwanted. When
// 7 comes, 3, 5 and 6 are all wanted, so the oldest waiting one, 3, goes; the one in flight is
// never dropped.
TEST_F(NetDB, AFullQueueDropsLookupsForCallsThatLeftTheLogFirst) {
  csdOptions o = options();
  o.maxQueuedLookups = 4;
  start(std::move(o));
  service.hold();
  auto queue = [&] {
    std::vector<std::int64_t> ids;
    for (const auto& q : csdTestAccess::queued(*db))
      ids.push_back(std::get<std::int64_t>(q.idOrCallsign));
    return ids;
  };
  for (int id = 1; id <= 4; ++id) askID(id, csdIDTypeDMR);
  ASSERT_TRUE(service.awaitRequests(1));  // 1 is being carried out
  db->beginLogRendering();                // only 3 is still in the log
  askID(3, csdIDTypeDMR);
  askID(5, csdIDTypeDMR);
  EXPECT_EQ(queue(), (std::vector<std::int64_t>{1, 3, 4, 5}));
  askID(6, csdIDTypeDMR);
  EXPECT_EQ(queue(), (std::vector<std::int64_t>{1, 3, 5, 6}));
  // Every waiting one is wanted: the oldest waiting goes.
  askID(7, csdIDTypeDMR);
  EXPECT_EQ(queue(), (std::vector<std::int64_t>{1, 5, 6, 7}));
  service.release();
  ASSERT_TRUE(idle());
  EXPECT_EQ(service.hits("/api/v2/dmrid/2"), 0u);
  EXPECT_EQ(service.hits("/api/v2/dmrid/7"), 1u);
}

// A 500 answer is cached: the next ask returns Invalid at once and sends no request until flush
// empties the cache.
TEST_F(NetDB, CachedErrorAnswersAskNoMore) {
  sim::HttpResponse error;
  error.status = 500;
  service.answer("/api/v2/dmrid/7", error);
  askID(7, csdIDTypeDMR);
  ASSERT_TRUE(idle());
  EXPECT_EQ(askID(7, csdIDTypeDMR).idType, csdIDTypeInvalid);
  EXPECT_EQ(queued(), 0u);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(service.hits("/api/v2/dmrid/7"), 1u);
  EXPECT_EQ(found, 0);
  // flush starts a new cache: asked again.
  db->flush();
  askID(7, csdIDTypeDMR);
  ASSERT_TRUE(idle());
  EXPECT_EQ(service.hits("/api/v2/dmrid/7"), 2u);
}

// An answer that does not decode stays cached, and every rendering of the
// call log meets it again: it is logged once, when it arrives.
TEST_F(NetDB, AnUndecodableAnswerIsLoggedOnceWhenItArrives) {
  // Each kind gets a fresh database. Twenty renderings all meet the cached undecodable body, yet
  // only the arrival logs it.
  for (csdIDType kind : {csdIDTypeDMR, csdIDTypeDMRTG}) {
    SCOPED_TRACE(kind);
    start(options());
    const std::string target =
        kind == csdIDTypeDMRTG ? "/api/v2/service/?type=talkgroup&networkID=BM%26x%3D1&sourceID=8"
                               : "/api/v2/dmrid/8";
    service.answerJson(target, "not json");
    testing::internal::CaptureStderr();
    askID(8, kind);
    ASSERT_TRUE(idle());
    for (int rendering = 0; rendering < 20; ++rendering) {
      EXPECT_EQ(askID(8, kind).idType, csdIDTypeInvalid);
      db->printCallsignName("8", ModemModeDMR, kind == csdIDTypeDMRTG ? GroupCall : PrivateCall,
                            kind == csdIDTypeDMRTG);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = log.find("orig json: not json"); at != std::string::npos;
         at = log.find("orig json: not json", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(service.hits(target), 1u);
    EXPECT_EQ(queued(), 0u);
  }
}

// A whole header value equal to no-store or no-cache keeps a 503 out of the cache, even beside
// another header. A combined value or a different letter case was cached in these cases.
TEST_F(NetDB, CacheControlNoStoreOrNoCacheIsNotCached) {
  struct Case {
    std::vector<std::string> values;
    bool cached;
  };
  const Case cases[] = {
      {{"no-store"}, false},          {{"no-cache"}, false}, {{"max-age=5", "no-store"}, false},
      {{"no-cache, no-store"}, true}, {{"No-Store"}, true},
  };
  // The database is shared across cases, so each case takes a new ID and target to start with an
  // empty cache slot.
  std::int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values[0]);
    ++id;
    std::string target = "/api/v2/dmrid/" + std::to_string(id);
    sim::HttpResponse r;
    r.status = 503;
    for (const auto& v : c.values) r.headers.push_back({"Cache-Control", v});
    service.answer(target, r);
    askID(id, csdIDTypeDMR);
    ASSERT_TRUE(idle());
    askID(id, csdIDTypeDMR);
    ASSERT_TRUE(idle());
    EXPECT_EQ(service.hits(target), c.cached ? 1u : 2u);
  }
}

// After crowdOut, the answer comes from the cache synchronously and is stored again at the front,
// with no callback and no request.
TEST_F(NetDB, ACacheHitRunsNoCallback) {
  service.answerJson("/api/v2/dmrid/3100", R"({"id":3100,"callsign":"N0CALL","name":"Nina"})");
  askID(3100, csdIDTypeDMR);
  ASSERT_TRUE(idle());
  ASSERT_EQ(found, 1);
  crowdOut();
  csdEntry e = askID(3100, csdIDTypeDMR);
  EXPECT_EQ(e, (csdEntry{csdIDTypeDMR, 3100, "N0CALL", "Nina"}));
  EXPECT_EQ(entries().front(), e);  // stored again
  EXPECT_EQ(found, 1);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(service.targets().size(), 1u);
}

// As in LruCache, an entry exactly CacheMaxAge old is served; one second later the ask queues a
// new request.
TEST_F(NetDB, CachedAnswersExpireAfterADay) {
  service.answerJson("/api/v2/dmrid/3100", R"({"id":3100,"callsign":"N0CALL","name":"Nina"})");
  askID(3100, csdIDTypeDMR);
  ASSERT_TRUE(idle());
  clock.advance(csdType::CacheMaxAge);
  crowdOut();
  EXPECT_EQ(askID(3100, csdIDTypeDMR).idType, csdIDTypeDMR);  // still cached
  clock.advance(1s);
  crowdOut();
  EXPECT_EQ(askID(3100, csdIDTypeDMR).idType, csdIDTypeInvalid);
  ASSERT_TRUE(idle());
  EXPECT_EQ(service.hits("/api/v2/dmrid/3100"), 2u);
}

// maxBodyBytes is raised to 1 MiB so that the 300 kB bodies are accepted. The cache then keeps
// only 3, 4 and 5. Asking 5 down to 1 finds those three and sends 2 and 1 again.
TEST_F(NetDB, TheCacheDropsTheLeastRecentlyUsedOverItsBudget) {
  // Five answers of 300 kB each: only three fit in the budget.
  std::string pad(300000, ' ');
  for (int id = 1; id <= 5; ++id) {
    service.answerJson("/api/v2/dmrid/" + std::to_string(id),
                       R"({"id":)" + std::to_string(id) + R"(,"callsign":"C)" + std::to_string(id) +
                           R"("})" + pad);
  }
  csdOptions o = options();
  o.maxBodyBytes = 1 << 20;
  start(o);
  for (int id = 1; id <= 5; ++id) askID(id, csdIDTypeDMR);
  ASSERT_TRUE(idle());
  ASSERT_EQ(service.targets().size(), 5u);
  crowdOut();
  for (int id = 5; id >= 1; --id) askID(id, csdIDTypeDMR);
  ASSERT_TRUE(idle());
  // 5, 4 and 3 answered from the cache; 2 and 1 asked again.
  EXPECT_EQ(service.hits("/api/v2/dmrid/3"), 1u);
  EXPECT_EQ(service.hits("/api/v2/dmrid/2"), 2u);
  EXPECT_EQ(service.hits("/api/v2/dmrid/1"), 2u);
}

// A refused connection stores and caches nothing, so a service that later listens on the same port
// gets the next ask. db is reset before later goes out of scope.
TEST_F(NetDB, ARefusedConnectionIsDroppedAndAskedAgainLater) {
  uint16_t port = test::unusedPort();
  csdOptions o = options();
  o.baseUrl = "http://127.0.0.1:" + std::to_string(port);
  start(o);
  askID(9, csdIDTypeDMR);
  ASSERT_TRUE(idle());
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(found, 0);
  // Nothing was kept of it: once the service is up, the next ask reaches it.
  FakeCallsignService later(port);
  later.answerJson("/api/v2/dmrid/9", R"({"id":9,"callsign":"N9"})");
  askID(9, csdIDTypeDMR);
  ASSERT_TRUE(idle());
  EXPECT_EQ(later.hits("/api/v2/dmrid/9"), 1u);
  EXPECT_EQ(found, 1);
  db.reset();
}

// With a 200ms timeout, lookup 1 gives up and lookup 2 is still answered after it. The timed-out
// lookup is not cached, so asking again sends a second request, and that request is polled for by
// hit count.
TEST_F(NetDB, AHangingServerTimesOut) {
  csdOptions o = options();
  o.lookupTimeout = 200ms;
  start(o);
  sim::HttpResponse slow;
  slow.delay = 60s;  // cut short when the server stops
  service.answer("/api/v2/dmrid/1", slow);
  service.answerJson("/api/v2/dmrid/2", R"({"id":2,"callsign":"B2"})");
  askID(1, csdIDTypeDMR);
  askID(2, csdIDTypeDMR);
  ASSERT_TRUE(idle());
  EXPECT_EQ(entries(), (std::vector<csdEntry>{{csdIDTypeDMR, 2, "B2", ""}}));
  askID(1, csdIDTypeDMR);  // dropped, not cached: asked again
  EXPECT_TRUE(eventually([&] { return service.hits("/api/v2/dmrid/1") == 2; }));
}

// The body is far over 100 bytes, so it is dropped without being stored or cached, and the second
// ask reaches the service again.
TEST_F(NetDB, AnOversizedAnswerIsDropped) {
  csdOptions o = options();
  o.maxBodyBytes = 100;
  start(o);
  service.answerJson("/api/v2/dmrid/1", R"({"id":1,"callsign":"A1"})" + std::string(200, ' '));
  askID(1, csdIDTypeDMR);
  ASSERT_TRUE(idle());
  EXPECT_TRUE(entries().empty());
  askID(1, csdIDTypeDMR);
  ASSERT_TRUE(idle());
  EXPECT_EQ(service.hits("/api/v2/dmrid/1"), 2u);
}

}  // namespace
}  // namespace kvn
