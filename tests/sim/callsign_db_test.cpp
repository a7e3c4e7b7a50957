/*
 * Tests the fake callsign-database HTTP service and the app's lookups against it. Each test gets
 * its own CallsignDbServer, so hit counts and controls start fresh. Controls can be set globally
 * or per request path, and per-path controls win. The last test checks that the Simulator serves
 * the same routes on the locator's address, apart from the locator's own service.
 */
#include "sim/callsign_db.h"

#include <gtest/gtest.h>

#include <atomic>

#include "calls/csd.h"
#include "platform/http.h"
#include "sim/simulator.h"
#include "support/calls_access.h"
#include "support/fake_callsign_service.h"

namespace kvn::sim {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;

// HTTP options carrying only a timeout, five seconds unless a test shortens it.
HttpOptions shortly(std::chrono::milliseconds t = kWait) {
  HttpOptions o;
  o.timeout = t;
  return o;
}

class CallsignDbTest : public ::testing::Test {
 protected:
  // Every request goes under the service's /api/v2/ prefix, so cases give only the route and
  // query.
  HttpResult get(const std::string& path, std::chrono::milliseconds t = kWait) {
    return httpGet(server_.baseUrl() + "/api/v2/" + path, shortly(t));
  }
  CallsignDbService& service() { return server_.service(); }

  CallsignDbServer server_;
};

TEST_F(CallsignDbTest, AnswersByIdCallsignAndTalkgroup) {
  struct Case {
    std::string path;
    int status;
    std::string body;  // "": not compared
  };
  // Callsign queries answer with a list, "[]" when nothing matches, and match without regard to
  // case. Query values are percent-decoded before matching. A non-numeric ID or sourceID gives
  // 400, and an unknown route gives 404.
  const Case cases[] = {
      {"dmrid/3160101", 200, R"({"id":3160101,"callsign":"KV1ABC","name":"Ada Brink"})"},
      {"dmrid/1310001", 200, R"({"id":1310001,"callsign":"KV1EFG","name":"Kit Lund"})"},  // P25
      {"dmrid/3160106", 200, R"({"id":3160106,"callsign":"KV4JKL","name":"Fenna Gorse"})"},
      {"dmrid/3160104", 404, ""},  // announced by the device only
      {"dmrid/12001", 404, ""},    // an NXDN ID
      {"nxdnid/12001", 200, R"({"id":12001,"callsign":"KV9YZA","name":"Iona Jessup"})"},
      {"nxdnid/3160101", 404, ""},
      {"dmrid/?callsign=kv4jkl", 200,
       R"([{"id":3160106,"callsign":"KV4JKL","name":"Fenna Gorse"}])"},
      {"dmrid/?callsign=KV9YZA", 200, "[]"},
      {"nxdnid/?callsign=KV9YZA", 200,
       R"([{"id":12001,"callsign":"KV9YZA","name":"Iona Jessup"}])"},
      {"dmrid/?callsign=A%2FB%3Fx%3D1%26y%23z", 200, "[]"},
      {"dmrid/?callsign=KV1ABC%26x%3D1", 200, "[]"},  // an encoded "&" stays in the value
      {"service/?type=talkgroup&networkID=kvn-tg-default&sourceID=91", 200,
       R"([{"id":91,"name":"Worldwide"}])"},
      {"service/?type=talkgroup&networkID=TG%26list&sourceID=3100", 200,
       R"([{"id":3100,"name":"Kvn National"}])"},
      {"service/?type=talkgroup&networkID=&sourceID=9", 200, "[]"},  // the device's own name
      {"service/?type=talkgroup&networkID=x&sourceID=abc", 400, ""},
      {"service/?type=other&networkID=x&sourceID=91", 400, ""},
      {"dmrid/abc", 400, ""},
      {"dmrid/", 400, ""},
      {"radioid/1", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResult r = get(c.path);
    // ok() only says an HTTP answer arrived; 400 and 404 are still ok here, and the status is
    // compared next.
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.response.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.response.body, c.body);
    }
    // Without controls the service sends no Cache-Control header.
    EXPECT_FALSE(r.response.headers.has("Cache-Control"));
  }
  // Every request counts as a hit, including those answered 400 or 404.
  EXPECT_EQ(service().hitCount(), std::size(cases));
}

TEST_F(CallsignDbTest, ControlsAndHitCounts) {
  const std::string ada = "/api/v2/dmrid/3160101";
  CallsignDbControls c;
  // A global status applies to every route, the talkgroup service included.
  c.status = 500;
  service().setControls(c);
  EXPECT_EQ(get("dmrid/3160101").response.status, 500);
  EXPECT_EQ(get("service/?type=talkgroup&networkID=x&sourceID=91").response.status, 500);

  // A target's own controls take precedence over the global ones.
  CallsignDbControls empty;
  empty.empty = true;
  empty.noStore = true;
  service().setControlsFor(ada, empty);
  HttpResult r = get("dmrid/3160101");
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body, "[]");
  EXPECT_EQ(r.response.headers.values("Cache-Control"), std::vector<std::string>{"no-store"});
  // The per-path controls cover only that exact path; other routes keep the global 500.
  EXPECT_EQ(get("nxdnid/12001").response.status, 500);

  c = {};
  c.status = 404;
  service().setControls(c);
  // Setting default controls for the path still overrides the globals, so it answers 200 while the
  // global status is 404.
  service().setControlsFor(ada, {});
  EXPECT_EQ(get("dmrid/3160101").response.status, 200);
  EXPECT_EQ(get("dmrid/3160102").response.status, 404);

  service().clearControls();
  EXPECT_EQ(get("dmrid/3160102").response.status, 200);
  // Hits on the path are the requests made at 184, 192 and 202, which makes 3; the other ID was
  // asked at 203 and 206. All seven requests in the test add up to hitCount.
  EXPECT_EQ(service().hits(ada), 3u);
  EXPECT_EQ(service().hits("/api/v2/dmrid/3160102"), 2u);
  EXPECT_EQ(service().hitCount(), 7u);
  // With the count already reached, a zero wait returns true at once.
  EXPECT_TRUE(service().awaitHits(7, 0ms));
}

TEST_F(CallsignDbTest, SlowAnswersOutlastAShortTimeoutAndEndWithStop) {
  CallsignDbControls slow;
  slow.delay = 1h;
  service().setControlsFor("/api/v2/dmrid/3160101", slow);
  HttpResult r = get("dmrid/3160101", 200ms);
  // The held request ends on the client's 200 ms timeout, not on any answer.
  EXPECT_EQ(r.failure, HttpFailure::Timeout);
  EXPECT_EQ(get("dmrid/3160102").response.status, 200);  // others are not held up
  // A request still waiting when the server stops is let go at once.
  std::atomic<bool> done{false};
  std::thread waiting([&] {
    httpGet(server_.baseUrl() + "/api/v2/dmrid/3160101", shortly(1h));
    done = true;
  });
  // Three hits are the timed-out request, the one at 219 and the thread's request, so the thread
  // is known to be waiting inside the server before stop.
  ASSERT_TRUE(service().awaitHits(3, kWait));
  server_.stop();
  waiting.join();
  EXPECT_TRUE(done);
}

// The app's own lookups, with the service as their base address.
TEST_F(CallsignDbTest, TheAppsLookupsResolveIdsCallsignsAndTalkgroups) {
  std::atomic<int> found{0};
  csdOptions o;
  o.baseUrl = server_.baseUrl();
  // The talkgroup list name is what the lookup sends as networkID; the case for 91 relies on it
  // matching the service's list.
  o.tgList = [] { return std::string("kvn-tg-default"); };
  // Counts each completed lookup, so the test can wait for all of them.
  o.onFound = [&] { ++found; };
  o.lookupTimeout = kWait;
  csdType db(o);
  db.init();
  struct Case {
    std::string idOrCallsign;
    ModemMode mode;
    GroupOrPrivateCall kind;
    bool isDst;
    csdCallsignName named;
  };
  // A DMR destination group call is looked up as a talkgroup; the D-STAR case is looked up by
  // callsign and shows the name as its second line.
  const Case cases[] = {
      {"3160101", ModemModeDMR, GroupCall, false, {"KV1ABC (Ada Brink)", "ID: 3160101"}},
      {"91", ModemModeDMR, GroupCall, true, {"Worldwide", "ID: 91"}},
      {"12001", ModemModeNXDN, GroupCall, false, {"KV9YZA (Iona Jessup)", "ID: 12001"}},
      {"1310001", ModemModeP25, GroupCall, false, {"KV1EFG (Kit Lund)", "ID: 1310001"}},
      {"KV4JKL", ModemModeDSTAR, GroupCall, false, {"KV4JKL", "Fenna Gorse"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idOrCallsign);
    // Nothing known yet: the bare text, and a lookup queued.
    EXPECT_EQ(db.printCallsignName(c.idOrCallsign, c.mode, c.kind, c.isDst),
              (csdCallsignName{c.idOrCallsign, ""}));
  }
  // Waits until every queued lookup has reported a result.
  ASSERT_TRUE(test::eventually([&] { return found == int(std::size(cases)); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idOrCallsign);
    EXPECT_EQ(db.printCallsignName(c.idOrCallsign, c.mode, c.kind, c.isDst), c.named);
  }
  // An ID the service does not know: asked once, then the not-found marker
  // answers.
  const std::string unknown = "/api/v2/dmrid/3169999";
  db.printCallsignName("3169999", ModemModeDMR, GroupCall, false);
  ASSERT_TRUE(test::eventually([&] { return service().hits(unknown) == 1; }));
  // An empty queue means the failed lookup has finished and its outcome is stored.
  ASSERT_TRUE(test::eventually([&] { return csdTestAccess::queued(db).empty(); }));
  EXPECT_EQ(db.printCallsignName("3169999", ModemModeDMR, GroupCall, false),
            (csdCallsignName{"3169999", ""}));
  EXPECT_EQ(service().hits(unknown), 1u);
  // Each ID was printed twice but fetched once; the second print is answered from what the first
  // lookup stored.
  EXPECT_EQ(service().hits("/api/v2/dmrid/3160101"), 1u);
  EXPECT_EQ(service().hits("/api/v2/service/?type=talkgroup&networkID=kvn-tg-default&sourceID=91"),
            1u);
}

TEST(SimulatorCallsignDb, ServedBesideTheLocator) {
  SimOptions o;
  // Port 0 lets the system pick free ports for the locator and the device.
  o.locator = {"127.0.0.1", 0};
  o.devicePort = 0;
  // Options given to the Simulator reach the callsign service it starts, as the no-store header
  // shows.
  o.callsignDbControls.noStore = true;
  Simulator sim(o);
  std::string base = sim.locator().baseUrl();
  HttpResult lookup = httpGet(base + "/api/v2/dmrid/3160101", shortly());
  ASSERT_TRUE(lookup.ok()) << lookup.error.text();
  EXPECT_EQ(lookup.response.status, 200);
  EXPECT_EQ(lookup.response.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(sim.callsignDb().hits("/api/v2/dmrid/3160101"), 1u);
  EXPECT_EQ(httpGet(base + "/api/v1/uid/" + plusUid, shortly()).response.status, 200);
  // Only the uid request reached the locator service; the callsign lookup on the same address was
  // served by the callsign database.
  EXPECT_EQ(sim.locator().service().targets().size(), 1u);  // the lookup went elsewhere
}

}  // namespace
}  // namespace kvn::sim
