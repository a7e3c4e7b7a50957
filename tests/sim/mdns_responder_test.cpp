// The simulator's mDNS responder browsed by the app's own Query. Runs only
// inside a private network namespace: every test here refuses to run when
// an interface other than lo is present.
#include "sim/mdns_responder.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <mutex>
#include <thread>

#include "mdns/mdns.h"
#include "platform/http.h"
#include "platform/patterns.h"
#include "sim/devices.h"
#include "support/netns_guard.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using sim::MdnsFault;
using sim::MdnsInstance;

MdnsInstance instance(const sim::SimDevice& d, uint8_t n, MdnsFault fault) {
  MdnsInstance in = sim::mdnsInstanceFor(d, "127.0.1." + std::to_string(n), "::1", 80);
  in.fault = fault;
  return in;
}

struct browseResult {
  std::map<std::string, mdns::ServiceEntry> byHost;  // by SRV target
  Error err;
};

// Browses until every host in `want` was delivered and `until` holds, or 10 s.
browseResult browse(const std::vector<std::string>& want, const std::function<bool()>& until) {
  browseResult out;
  mdns::QueryParam p = mdns::DefaultParams("_kvn._tcp");
  p.Entries = std::make_shared<mdns::EntryQueue>(8);
  p.Context = mdns::Context::withTimeout(realClock(), 10s);
  std::mutex m;
  std::thread taker([&] {
    while (auto e = p.Entries->take()) {
      std::lock_guard g(m);
      const mdns::ServiceEntry& se = **e;
      mdns::ServiceEntry& copy = out.byHost[se.Host];
      copy.Name = se.Name, copy.Host = se.Host, copy.Port = se.Port, copy.Info = se.Info;
      copy.AddrV4 = se.AddrV4, copy.AddrV6 = se.AddrV6, copy.Addr = se.Addr;
    }
  });
  std::thread watcher([&] {
    while (!p.Context->done()) {
      bool all = true;
      {
        std::lock_guard g(m);
        for (const std::string& h : want) all = all && out.byHost.count(h);
      }
      if (all && until()) p.Context->cancel();
      std::this_thread::sleep_for(5ms);
    }
  });
  out.err = mdns::Query(p);
  p.Context->cancel();
  p.Entries->close();
  taker.join();
  watcher.join();
  return out;
}

bool asked(sim::MdnsResponder& r, const std::string& name) {
  for (const std::string& q : r.questions())
    if (q.rfind(name + " ", 0) == 0) return true;
  return false;
}

TEST(MdnsResponderNetns, AnswersTheBrowseWithEachFault) {
  KVN_REQUIRE_PRIVATE_NETNS();
  std::vector<sim::SimDevice> ds = sim::defaultDevices();
  MdnsInstance good = instance(ds[0], 1, MdnsFault::none);
  MdnsInstance wrongName = instance(ds[1], 2, MdnsFault::wrongName);
  MdnsInstance wrongTxt = instance(ds[2], 3, MdnsFault::wrongTxt);
  MdnsInstance partial = instance(ds[3], 4, MdnsFault::partial);
  sim::SimDevice quiet = ds[3];
  quiet.UID = "5E1F0E99";
  MdnsInstance silent = instance(quiet, 5, MdnsFault::silent);
  sim::MdnsResponder responder({good, wrongName, wrongTxt, partial, silent});

  browseResult r = browse({good.hostName(), wrongName.hostName(), wrongTxt.hostName()},
                          [&] { return asked(responder, partial.instanceName()); });
  ASSERT_FALSE(r.err) << r.err.text();

  ASSERT_TRUE(r.byHost.count(good.hostName())) << testing::PrintToString(responder.questions());
  const mdns::ServiceEntry& e = r.byHost[good.hostName()];
  EXPECT_EQ(e.Name, "Zephnode-a0b15e1f0a01._kvn-znw._tcp.local.");
  EXPECT_TRUE(IsMDNSHost(e.Name));
  EXPECT_EQ(e.Info, "http_URL=http://zephnode-a0b15e1f0a01.local");
  EXPECT_TRUE(IsMDNSInfoValid(e.Info));
  EXPECT_EQ(e.Port, 80);
  EXPECT_EQ(mdns::addrText(e.Addr), "127.0.1.1") << "the A record comes first";

  ASSERT_TRUE(r.byHost.count(wrongName.hostName()));
  EXPECT_FALSE(IsMDNSHost(r.byHost[wrongName.hostName()].Name));
  EXPECT_TRUE(IsMDNSInfoValid(r.byHost[wrongName.hostName()].Info));
  ASSERT_TRUE(r.byHost.count(wrongTxt.hostName()));
  EXPECT_TRUE(IsMDNSHost(r.byHost[wrongTxt.hostName()].Name));
  EXPECT_FALSE(IsMDNSInfoValid(r.byHost[wrongTxt.hostName()].Info));
  // Partial: asked again for, never complete. Silent: not even named.
  EXPECT_FALSE(r.byHost.count(partial.hostName()));
  EXPECT_FALSE(r.byHost.count(silent.hostName()));
  EXPECT_TRUE(asked(responder, sim::mdnsServiceName));
}

// Every simulated device published with its own /check server, as kvn-sim
// --mdns runs them; the probe of each delivered address names the device.
TEST(MdnsResponderNetns, PublishedDevicesAnswerTheirProbe) {
  KVN_REQUIRE_PRIVATE_NETNS();
  std::vector<sim::SimDevice> ds = sim::defaultDevices();
  ds[1].silent = true;
  sim::MdnsDevices devices(ds, 0, {{ds[2].UID, MdnsFault::wrongTxt}});
  std::vector<std::string> hosts;
  for (size_t i : {0u, 2u, 3u}) hosts.push_back(sim::mdnsInstanceFor(ds[i], "", "", 0).hostName());
  browseResult r = browse(hosts, [] { return true; });
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.byHost.size(), 3u) << "the silent device is not published";
  for (size_t i : {0u, 2u, 3u}) {
    SCOPED_TRACE(ds[i].UID);
    const mdns::ServiceEntry& e = r.byHost[sim::mdnsInstanceFor(ds[i], "", "", 0).hostName()];
    EXPECT_EQ(IsMDNSInfoValid(e.Info), i != 2);
    HttpOptions o;
    o.timeout = 5s;
    HttpResult h =
        httpGet("http://" + mdns::addrText(e.Addr) + ":" + std::to_string(e.Port) + "/check", o);
    ASSERT_TRUE(h.ok()) << h.error.text();
    EXPECT_EQ(h.response.body, sim::checkReplyJson(ds[i]));
  }
  EXPECT_NE(sim::checkReplyJson(ds[3]).find(R"("product":"kvn-zne-1.0")"), std::string::npos);
  EXPECT_NE(sim::checkReplyJson(ds[3]).find(R"("hwver":"pro")"), std::string::npos);
}

// IPv6 multicast is not looped back on lo, so this runs on a veth pair in a
// namespace of this thread's own, where IPv4 has no route at all: whatever
// arrives came over IPv6.
TEST(MdnsResponderNetns, AnswersOverIPv6) {
  KVN_REQUIRE_PRIVATE_NETNS();
  std::string why = test::inVethNamespace([&] {
    MdnsInstance good = instance(sim::defaultDevices()[0], 1, MdnsFault::none);
    good.v4 = "";
    sim::MdnsResponder responder({good});
    browseResult r = browse({good.hostName()}, [] { return true; });
    EXPECT_FALSE(r.err) << r.err.text();
    ASSERT_TRUE(r.byHost.count(good.hostName()));
    const mdns::ServiceEntry& e = r.byHost[good.hostName()];
    EXPECT_EQ(e.Info, good.txt());
    EXPECT_EQ(mdns::addrText(e.Addr), "::1");
    EXPECT_FALSE(e.AddrV4);
  });
  if (!why.empty()) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace kvn
