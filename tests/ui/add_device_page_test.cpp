// The add-device page in the real window: scans through a scripted browse,
// probes against a loopback /check server, adds through an in-process
// locator over a registry in a temp folder. No mDNS socket is opened here.
#include "ui/add_device_page.h"

#include <gtest/gtest.h>
#include <nanogui/opengl.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mdns/mdns.h"
#include "platform/storage.h"
#include "sim/devices.h"
#include "sim/http_server.h"
#include "sim/locator.h"
#include "support/app_screen.h"
#include "support/fake_credential_store.h"
#include "support/gui_screen.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"
#include "ui/device_box.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/screen.h"
#include "veru/devices.h"
#include "veru/settings.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using EntryPtr = std::shared_ptr<mdns::ServiceEntry>;
using test::pumpUntil;
using test::textsIn;

// An entry as the browse delivers it: complete, at addr.
EntryPtr entryAt(const std::vector<uint8_t>& addr, std::string hex = "0123456789ab",
                 std::string kind = "zne") {
  auto e = std::make_shared<mdns::ServiceEntry>();
  e->Name = "Zephnode-" + hex + "._kvn-" + kind + "._tcp.local.";
  e->Host = "zephnode-" + hex + ".local.";
  e->Port = 80;
  e->Info = "http_URL=http://zephnode-" + hex + ".local";
  e->InfoFields = {e->Info};
  e->hasTXT = true;
  e->Addr = addr;
  // Only a 4-byte address fills AddrV4; an IPv6 entry leaves it unset.
  if (addr.size() == 4) e->AddrV4 = mdns::AddrV4Bytes{addr[0], addr[1], addr[2], addr[3]};
  e->sent = true;
  return e;
}
std::vector<uint8_t> v4(uint8_t last) {
  return {127, 0, 0, last};
}
std::string hostOf(uint8_t last) {
  return "127.0.0." + std::to_string(last);
}

// A browse the test scripts: call n delivers the entries given for it, then
// blocks until the test releases it (or opens every later call).
class ScriptedBrowse {
 public:
  // Records what the page passed to the query, so tests can check service, domain, timeout and
  // flags; context only records whether one was set.
  struct Call {
    std::string service, domain;
    Clock::Duration timeout;
    bool unicast, context;
  };
  void entries(int call, std::vector<EntryPtr> es) {
    std::lock_guard g(mutex_);
    script_[call] = std::move(es);
  }
  std::function<Error(mdns::QueryParam&)> fn() {
    return [this](mdns::QueryParam& p) { return run(p); };
  }
  // Call n returns after the (n+1)th release: the first release ends call 0, the second ends call
  // 1.
  void release() {
    std::lock_guard g(mutex_);
    released_++;
    cv_.notify_all();
  }
  // Lets every blocked and later call return at once; TearDown uses it so no scan loop stays
  // stuck.
  void open() {
    std::lock_guard g(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard g(mutex_);
    return static_cast<int>(calls_.size());
  }
  std::vector<Call> seen() {
    std::lock_guard g(mutex_);
    return calls_;
  }

 private:
  Error run(mdns::QueryParam& p) {
    std::unique_lock lock(mutex_);
    // n is this call's index counting from 0. An unscripted index yields an empty list, since
    // map::operator[] inserts one.
    int n = static_cast<int>(calls_.size());
    calls_.push_back({p.Service, p.Domain, p.Timeout, p.WantUnicastResponse, p.Context != nullptr});
    std::vector<EntryPtr> es = script_[n];
    // Entries are sent without the lock, so the test can script, release or count while the page's
    // channel is full.
    lock.unlock();
    for (const EntryPtr& e : es) {
      // tryPut is retried every millisecond until the channel takes the entry or reports itself
      // closed; in that case the entry is dropped.
      bool closed = false;
      while (!p.Entries->tryPut(e, &closed) && !closed) std::this_thread::sleep_for(1ms);
    }
    lock.lock();
    // The call blocks until it is released or the browse is opened, then reports success.
    cv_.wait(lock, [&] { return open_ || released_ > n; });
    return Error();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, std::vector<EntryPtr>> script_;
  std::vector<Call> calls_;
  int released_ = 0;
  bool open_ = false;
};

// What a probed address answers.
struct checkAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};
std::string checkJson(const std::string& uid, const std::string& product,
                      const std::string& hostname, const std::string& hwver = "") {
  // Example: checkJson("5e1f0a01", "kvn-znw-1.0", "Garden Shed") gives
  // {"UID":"5e1f0a01","Product":"kvn-znw-1.0","hostname":"Garden Shed"}; hwver is added only when
  // non-empty.
  std::string j =
      R"({"UID":")" + uid + R"(","Product":")" + product + R"(","hostname":")" + hostname + "\"";
  if (!hwver.empty()) j += R"(,"hwver":")" + hwver + "\"";
  return j + "}";
}

// The probes' HTTP: every probe goes to one loopback server, which answers
// for the address that was probed.
class CheckServer {
 public:
  void answer(const std::string& host, checkAnswer a) {
    std::lock_guard g(mutex_);
    answers_[host] = std::move(a);
  }
  std::function<HttpResult(const std::string&, const HttpOptions&)> fn() {
    return [this](const std::string& url, const HttpOptions& o) { return get(url, o); };
  }
  std::vector<std::string> urls() {
    std::lock_guard g(mutex_);
    return urls_;
  }
  size_t finished() {
    std::lock_guard g(mutex_);
    return finished_;
  }
  size_t maxInFlight() {
    std::lock_guard g(mutex_);
    return maxInFlight_;
  }
  std::vector<HttpOptions> options() {
    std::lock_guard g(mutex_);
    return options_;
  }

 private:
  HttpResult get(const std::string& url, const HttpOptions& o) {
    std::string host = url.substr(7, url.size() - 7 - 6);  // between "http://" and "/check"
    {
      std::lock_guard g(mutex_);
      urls_.push_back(url);
      options_.push_back(o);
    }
    HttpOptions to = o;
    // The probed host rides in a header, so the one server can answer for every address.
    to.headers.add("X-Probed", host);
    {
      std::lock_guard g(mutex_);
      // inFlight_ counts probes between forwarding and return; maxInFlight_ keeps the highest
      // count seen, which the probe-cap test reads.
      maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    }
    HttpResult r = httpGet(server_.baseUrl() + "/check", to);
    std::lock_guard g(mutex_);
    inFlight_--;
    // finished_ counts every probe that returned, whatever its status or failure.
    finished_++;
    return r;
  }
  sim::HttpResponse handle(const sim::HttpRequest& req) {
    std::lock_guard g(mutex_);
    auto it = answers_.find(req.header("X-Probed"));
    sim::HttpResponse r;
    // A probed host with no scripted answer, or any path but /check, gets a 404.
    if (req.target != "/check" || it == answers_.end()) {
      r.status = 404;
      return r;
    }
    r.status = it->second.status;
    r.body = it->second.body;
    // The delay is applied by the server, so a delay longer than the probe timeout makes the probe
    // fail on the client side.
    r.delay = it->second.delay;
    r.headers.push_back({"Content-Type", "application/json"});
    return r;
  }

  std::mutex mutex_;
  std::map<std::string, checkAnswer> answers_;
  std::vector<std::string> urls_;
  std::vector<HttpOptions> options_;
  size_t finished_ = 0;
  size_t inFlight_ = 0, maxInFlight_ = 0;
  // Declared last, so it is built after the members its handler uses and destroyed before them.
  sim::HttpServer server_{"127.0.0.1", 0, [this](const sim::HttpRequest& r) { return handle(r); }};
};

class AddDevicePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // appScreen is null without a display, and the test stops there.
    s = test::appScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    if (!gui().mainPage) gui().buildPages();
    gui().switchPage(gui().mainPage);
    // The page must be idle before its options change, so no earlier scan loop uses the old query
    // or get.
    ASSERT_TRUE(page().awaitIdle());
    // TearDown puts these options back.
    saved = page().options;
    page().options.query = browse.fn();
    page().options.get = checks.fn();
    // scanPeriod is also the timeout passed to each query, as the first test checks; when a scan
    // ends is decided by the scripted browse.
    page().options.scanPeriod = 1ms;
    // 300 ms lets the test's 3000 ms answer time out.
    page().options.probeTimeout = 300ms;

    // The registry knows the Zephnode V Plus only.
    std::vector<sim::SimDevice> known;
    for (const sim::SimDevice& d : sim::defaultDevices())
      if (d.UID == sim::plusUid) known.push_back(d);
    // settings.json lists only the Zephnode V Plus from the default set, so the registry starts
    // with one device while the locator knows all default devices.
    test::writeFile(dir.file("settings.json"), sim::settingsJsonFor(known));
    const std::string home = dir.path();
    store = std::make_unique<settingsType>([home] { return FolderResult{home, {}}; }, credentials);
    store->load();
    devicesOptions o;
    o.locatorUrl = locator.baseUrl();
    reg = std::make_unique<devicesType>(*store, o);
    reg->init();
    deviceBox().registry = reg.get();
  }
  void TearDown() override {
    if (!s) return;
    gui().switchPage(gui().mainPage);
    // Opening the browse before awaitIdle lets a blocked query return; otherwise the scan loop
    // could not end.
    browse.open();
    EXPECT_TRUE(page().awaitIdle());
    // Lookups from adds finish before reg is destroyed with the fixture.
    if (reg) reg->awaitLookups();
    while (kit::Overlay* o = s->topOverlay()) o->hide();
    s->processEvents(0);
    // The options are restored last, once no loop or overlay can still use the scripted ones.
    page().options = saved;
    deviceBox().registry = nullptr;
  }

  addDevicePageType& page() { return addDevicePage(); }
  void show() { gui().switchPage(gui().addDevicePage); }
  std::vector<std::string> listTexts() { return textsIn(page().container); }
  bool listReads(const std::vector<std::string>& t) {
    return pumpUntil(*s, [&] { return listTexts() == t; });
  }
  std::vector<std::string> foundUids() {
    std::vector<std::string> out;
    for (const deviceEntry& d : page().found()) out.push_back(d.UID);
    return out;
  }
  bool foundReads(const std::vector<std::string>& uids) {
    return pumpUntil(*s, [&] { return foundUids() == uids; });
  }
  // Each card's UID line, top to bottom.
  std::vector<std::string> cardUids() {
    std::vector<std::string> out;
    for (nanogui::Widget* c : page().container->children()) {
      std::vector<std::string> t = textsIn(c);
      // Each card lists name, product and UID in that order; children with fewer texts are
      // skipped.
      if (t.size() >= 3) out.push_back(t[2]);
    }
    return out;
  }

  kit::Screen* s = nullptr;
  addDevicePageOptions saved;
  ScriptedBrowse browse;
  CheckServer checks;
  test::TempDir dir;
  test::FakeCredentialStore credentials;
  sim::LocatorServer locator{"127.0.0.1", 0, sim::defaultDevices()};
  std::unique_ptr<settingsType> store;
  std::unique_ptr<devicesType> reg;
};

TEST_F(AddDevicePageTest, EmptyListReadsScanRunningThenNoDevicesAfterTheSecondScan) {
  show();
  // Before any scan finishes, the list shows only the running note.
  ASSERT_TRUE(listReads({"Scan running..."}));
  EXPECT_FALSE(page().foundTextContainer->visible());
  EXPECT_TRUE(page().progressBar->visible());
  EXPECT_EQ(gui().mainLogo->parent(), page().logoSlot);

  browse.release();
  // Releasing call 0 ends the first scan, and the loop goes on to call 1.
  ASSERT_TRUE(pumpUntil(*s, [&] { return browse.calls() == 2; }));
  s->processEvents(0);
  // After one empty scan, the list still reads as running.
  EXPECT_EQ(listTexts(), std::vector<std::string>{"Scan running..."}) << "after the first scan";

  browse.release();
  // The second empty scan ends, and the list now says nothing was found.
  ASSERT_TRUE(listReads({"No devices found on the local network."}));
  EXPECT_FALSE(page().foundTextContainer->visible());

  for (const ScriptedBrowse::Call& c : browse.seen()) {
    EXPECT_EQ(c.service, "_kvn._tcp");
    EXPECT_EQ(c.domain, "local");
    EXPECT_EQ(c.timeout, page().options.scanPeriod);
    EXPECT_FALSE(c.unicast);
    EXPECT_FALSE(c.context);
  }
}

TEST_F(AddDevicePageTest, DevicesAreListedNewestFirstOncePerUid) {
  checks.answer(hostOf(11), {200, checkJson("5e1f0a01", "kvn-znw-1.0", "Garden Shed")});
  checks.answer(hostOf(12), {200, checkJson("5E1F0B02", "kvn-znb-1.0", "Attic Relay")});
  // The same UID again, from another address and with other details.
  checks.answer(hostOf(13), {200, checkJson("5E1F0A01", "kvn-znb-1.0", "Impostor")});
  // Call 0 delivers .11 twice, call 1 delivers .12, and call 2 delivers .13 and then .12 again.
  browse.entries(0, {entryAt(v4(11)), entryAt(v4(11))});
  browse.entries(1, {entryAt(v4(12))});
  browse.entries(2, {entryAt(v4(13)), entryAt(v4(12))});
  show();

  // The UID is listed in upper case, though /check gave "5e1f0a01".
  ASSERT_TRUE(foundReads({"5E1F0A01"}));
  ASSERT_TRUE(listReads({"Garden Shed", "Product: Zephnode S", "UID: 5E1F0A01"}));
  EXPECT_TRUE(page().foundTextContainer->visible());
  browse.release();
  // Newest first: the device from the later scan goes on top.
  ASSERT_TRUE(foundReads({"5E1F0B02", "5E1F0A01"}));
  ASSERT_TRUE(pumpUntil(*s, [&] {
    return cardUids() == std::vector<std::string>{"UID: 5E1F0B02", "UID: 5E1F0A01"};
  }));
  browse.release();
  // Four probes: .11 once in scan 0, .12 in scan 1, then .13 and .12 in scan 2.
  ASSERT_TRUE(pumpUntil(*s, [&] { return checks.finished() == 4; }));
  // Leaving the page and opening the browse lets the loop end, so found() is read at rest.
  gui().switchPage(gui().mainPage);
  browse.open();
  ASSERT_TRUE(page().awaitIdle());
  std::vector<deviceEntry> f = page().found();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].UID, "5E1F0B02");
  // The entry from .13 has the same UID as .11 but is not listed; the first details stay.
  EXPECT_EQ(f[1].Name, "Garden Shed");
  EXPECT_EQ(f[1].Product, "kvn-znw-1.0");

  // One probe per address and scan; every scan probes anew.
  std::vector<std::string> urls = checks.urls();
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://127.0.0.11/check"), 1);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://127.0.0.12/check"), 2);
  for (const HttpOptions& o : checks.options()) {
    // Each probe caps the body at 64 KiB and has a positive timeout no longer than probeTimeout.
    EXPECT_EQ(o.maxBodyBytes, 64u * 1024);
    EXPECT_GT(o.timeout.count(), 0);
    EXPECT_LE(o.timeout, page().options.probeTimeout);
  }
}

TEST_F(AddDevicePageTest, ProductCodesAddressesAndUidsAsListed) {
  struct Case {
    uint8_t host;
    // Each row pairs what /check reports (product and hwver) with the product code stored in
    // found() and the name shown on the card.
    std::string product, hwver, listed, shown;
  } cases[] = {
      {21, "KVN-ZNE-1.0", "PRO", "kvn-zne-pro-1.0", "Zephnode V Plus"},
      {22, "kvn-zne-1.0", "std", "kvn-zne-std-1.0", "Zephnode V"},
      {23, "kvn-zne-1.0", "", "kvn-zne-std-1.0", "Zephnode V"},
      {24, "KVN-ZNB-1.0", "pro", "KVN-ZNB-1.0", "Zephnode T"},
      {25, "kvn-znb-1.0", "", "kvn-znb-1.0", "Zephnode T"},
  };
  std::vector<EntryPtr> es;
  for (const Case& c : cases) {
    // Example: host 21 answers with UID "0000AA21".
    std::string uid = "0000AA" + std::to_string(c.host);
    checks.answer(hostOf(c.host), {200, checkJson(uid, c.product, "Node", c.hwver)});
    es.push_back(entryAt(v4(c.host)));
  }
  // Over IPv6 the address goes in brackets.
  std::vector<uint8_t> loop6(16, 0);
  loop6[15] = 1;
  checks.answer("[::1]", {200, checkJson(sim::plusUid, "kvn-zne-1.0", "Shack", "pro")});
  es.push_back(entryAt(loop6));
  // A UID that is no UID is not listed.
  checks.answer(hostOf(26), {200, checkJson("5E1F/../", "kvn-znw-1.0", "Odd")});
  es.push_back(entryAt(v4(26)));
  browse.entries(0, es);
  show();
  // Seven probes go out (five cases, [::1] and .26), but only six devices are found, because .26
  // reports an invalid UID.
  ASSERT_TRUE(pumpUntil(*s, [&] { return checks.finished() == 7 && page().found().size() == 6; }));

  std::map<std::string, std::string> products;
  for (const deviceEntry& d : page().found()) products[d.UID] = d.Product;
  for (const Case& c : cases)
    EXPECT_EQ(products["0000AA" + std::to_string(c.host)], c.listed) << int(c.host);
  EXPECT_EQ(products[sim::plusUid], "kvn-zne-pro-1.0");
  std::vector<std::string> urls = checks.urls();
  EXPECT_NE(std::find(urls.begin(), urls.end(), "http://[::1]/check"), urls.end());

  // Cards: display names; the device already in the registry says so.
  ASSERT_TRUE(pumpUntil(*s, [&] { return cardUids().size() == 6; }));
  for (nanogui::Widget* card : page().container->children()) {
    std::vector<std::string> t = textsIn(card);
    ASSERT_GE(t.size(), 3u);
    // substr(5) cuts "UID: " from the card's third line.
    std::string uid = t[2].substr(5);
    if (uid == sim::plusUid) {
      // The device already in the registry carries "Already added" as its last text.
      EXPECT_EQ(t.back(), "Already added");
      continue;
    }
    EXPECT_EQ(t.size(), 3u) << uid << ": an add button, no note";
    for (const Case& c : cases) {
      if (uid != "0000AA" + std::to_string(c.host)) continue;
      EXPECT_EQ(t[1], "Product: " + c.shown);
    }
  }
}

// Any host on the network may announce many instances: only so many
// probes run at once, and the rest wait for them.
TEST_F(AddDevicePageTest, ProbesRunAtMostTheCapAtOnce) {
  // Six hosts each answer after 30 ms, so probes would overlap unless the cap holds them back.
  page().options.maxProbes = 2;
  std::vector<EntryPtr> es;
  std::vector<std::string> uids;
  for (uint8_t h = 71; h < 77; h++) {
    std::string uid = "5E1F0A" + std::to_string(h);
    checks.answer(hostOf(h), {200, checkJson(uid, "kvn-znw-1.0", "N"), 30ms});
    es.push_back(entryAt(v4(h)));
  }
  browse.entries(0, es);
  show();
  ASSERT_TRUE(pumpUntil(*s, [&] { return page().found().size() == 6; }));
  // maxInFlight is counted in CheckServer::get, around the forwarded request.
  EXPECT_LE(checks.maxInFlight(), 2u);
}

TEST_F(AddDevicePageTest, EntriesFailingThePatternsAreNotProbed) {
  // Each bad entry breaks one thing: a name with eleven hex digits, a TXT URL naming another host,
  // or a service kind "znx"; only .34 is well-formed.
  EntryPtr wrongName = entryAt(v4(31));
  wrongName->Name = "Zephnode-0123456789a._kvn-zne._tcp.local.";
  EntryPtr wrongTxt = entryAt(v4(32));
  wrongTxt->Info = "http_URL=http://elsewhere.example";
  EntryPtr otherService = entryAt(v4(33), "0123456789ab", "znx");
  EntryPtr good = entryAt(v4(34), "a0b1c2d3e4f5", "znw");
  for (int h : {31, 32, 33, 34})
    checks.answer(hostOf(h), {200, checkJson("5E1F0A" + std::to_string(h), "kvn-znw-1.0", "N")});
  browse.entries(0, {wrongName, wrongTxt, otherService, good});
  show();
  ASSERT_TRUE(foundReads({"5E1F0A34"})) << testing::PrintToString(checks.urls());
  EXPECT_EQ(checks.urls(), std::vector<std::string>{"http://127.0.0.34/check"});
}

TEST_F(AddDevicePageTest, FailedProbesListNothingAndOnlyBadJsonIsLogged) {
  // .41 answers 404, .42 answers after 3000 ms (past the 300 ms probe timeout), and .43 answers
  // with a non-JSON body.
  checks.answer(hostOf(41), {404, checkJson("5E1F0A41", "kvn-znw-1.0", "Gone")});
  checks.answer(hostOf(42), {200, checkJson("5E1F0A42", "kvn-znw-1.0", "Slow"), 3000ms});
  checks.answer(hostOf(43), {200, "<html>hello</html>"});
  browse.entries(0, {entryAt(v4(41)), entryAt(v4(42)), entryAt(v4(43))});
  testing::internal::CaptureStderr();
  show();
  ASSERT_TRUE(pumpUntil(*s, [&] { return checks.finished() == 3; }));
  gui().switchPage(gui().mainPage);
  browse.open();
  ASSERT_TRUE(page().awaitIdle());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(page().found().empty());
  // Only the bad JSON writes a line to stderr; the 404 and the timeout are silent.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(log.find("mdns error"), std::string::npos);
}

TEST_F(AddDevicePageTest, ABrowseFailureIsLoggedAndTheLoopGoesOn) {
  int calls = 0;
  // The first two queries fail; the third and later ones succeed at once with no entries, so scans
  // end and the page reports none found.
  page().options.query = [&calls](mdns::QueryParam&) {
    return ++calls < 3 ? Error("no sockets") : Error();
  };
  testing::internal::CaptureStderr();
  show();
  ASSERT_TRUE(listReads({"No devices found on the local network."}));
  gui().switchPage(gui().mainPage);
  ASSERT_TRUE(page().awaitIdle());
  std::string log = testing::internal::GetCapturedStderr();
  // The failure's text is expected right after the "mdns error:" prefix.
  EXPECT_NE(log.find("mdns error:  no sockets"), std::string::npos) << log;
}

TEST_F(AddDevicePageTest, LeavingAndComingBackKeepsOneLoopAndStartsAFreshList) {
  checks.answer(hostOf(51), {200, checkJson("5E1F0A51", "kvn-znw-1.0", "First")});
  browse.entries(0, {entryAt(v4(51))});
  // scanLoopsStarted counts loops over the whole run, so the test compares differences.
  const int loops = page().scanLoopsStarted();
  show();
  ASSERT_TRUE(foundReads({"5E1F0A51"}));
  ASSERT_TRUE(listReads({"First", "Product: Zephnode S", "UID: 5E1F0A51"}));

  // Away and back while the first scan still runs.
  gui().switchPage(gui().mainPage);
  // Call 0 is still blocked, so coming back reuses the running loop but clears found() and the
  // list.
  show();
  EXPECT_TRUE(page().found().empty());
  ASSERT_TRUE(listReads({"Scan running..."}));
  EXPECT_FALSE(page().foundTextContainer->visible());
  browse.release();
  ASSERT_TRUE(pumpUntil(*s, [&] { return browse.calls() == 2; }));
  // Only one new loop since this test began.
  EXPECT_EQ(page().scanLoopsStarted(), loops + 1);

  // Once the loop has ended, coming back starts a new one.
  gui().switchPage(gui().mainPage);
  // With the page left, releasing call 1 lets the loop end; no third call is made.
  browse.release();
  ASSERT_TRUE(page().awaitIdle());
  EXPECT_EQ(browse.calls(), 2);
  show();
  // Coming back after the loop has ended starts a second loop, which makes the third call.
  ASSERT_TRUE(pumpUntil(*s, [&] { return browse.calls() == 3; }));
  EXPECT_EQ(page().scanLoopsStarted(), loops + 2);
}

TEST_F(AddDevicePageTest, ManualAddEntry) {
  // Each row gives what is typed, what the entry then holds and whether Confirm is enabled. Input
  // stops at eight characters, so "5E1F0A019" becomes "5E1F0A01"; lower case passes, while seven
  // characters or a "G" do not.
  struct Case {
    std::string typed, text;
    bool ok;
  } cases[] = {
      {"", "", false},
      {"5e1f0a0", "5e1f0a0", false},
      {"5e1f0a01", "5e1f0a01", true},
      {"5E1F0A019", "5E1F0A01", true},
      {"5E1F0G01", "5E1F0G01", false},
  };
  show();
  const size_t before = page().addRequests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    kit::Entry* e = nullptr;
    // The form hands its entry back through e.
    kit::FormDialog* form = page().showManualAddForm(&e);
    s->processEvents(0);
    EXPECT_EQ(textsIn(form), (std::vector<std::string>{"Add new device", "Device UID:"}));
    ASSERT_NE(test::buttonIn(form, "Cancel"), nullptr);
    test::clickOn(*s, e);
    test::type(*s, c.typed);
    EXPECT_EQ(e->text(), c.text);
    EXPECT_EQ(form->confirmButton()->enabled(), c.ok);
    EXPECT_EQ(e->errorText(), c.ok ? "" : "Invalid UID");
    // Each form is dismissed with Cancel and must close before the next case.
    test::clickOn(*s, form->dismissButton());
    ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == nullptr; }));
  }
  EXPECT_EQ(page().addRequests().size(), before) << "Cancel adds nothing";
}

TEST_F(AddDevicePageTest, ManualAddLooksUpInUpperCaseAndPutsTheDeviceOnTop) {
  show();
  const size_t before = page().addRequests().size();
  kit::Entry* e = nullptr;
  kit::FormDialog* form = page().showManualAddForm(&e);
  s->processEvents(0);
  test::clickOn(*s, e);
  test::type(*s, "5e1f0b02");
  test::clickOn(*s, form->confirmButton());
  // After Confirm, the page returns to the main page.
  ASSERT_TRUE(pumpUntil(*s, [&] { return gui().activePage.load() == gui().mainPage; }));
  ASSERT_EQ(page().addRequests().size(), before + 1);
  // The UID was typed in lower case but is requested and looked up in upper case.
  EXPECT_EQ(page().addRequests().back(), "5E1F0B02");
  std::vector<std::string> targets = locator.service().targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_NE(targets.back().find("5E1F0B02"), std::string::npos) << targets.back();
  std::vector<deviceEntry> list = reg->list();
  ASSERT_EQ(list.size(), 2u);
  // The new device goes before the Zephnode V Plus, and its product comes from the locator's
  // record.
  EXPECT_EQ(list[0].UID, "5E1F0B02");
  EXPECT_EQ(list[0].Product, "kvn-znb-1.0");
  // Saved.
  store->awaitSaves();
  // awaitSaves lets the settings file be read after the write has landed.
  EXPECT_NE(test::readFile(dir.file("settings.json")).find("5E1F0B02"), std::string::npos);
}

TEST_F(AddDevicePageTest, AnUnknownUidShowsTheNotFoundError) {
  show();
  // "0BADBEEF" is not among the locator's devices.
  page().addDevice("0BADBEEF");
  ASSERT_TRUE(pumpUntil(*s, [&] {
    kit::Overlay* o = s->topOverlay();
    return o && textsIn(o).size() >= 2 && textsIn(o)[0] == "Error";
  }));
  std::vector<std::string> t = textsIn(s->topOverlay());
  EXPECT_EQ(t[1], uidNotFoundText);
  EXPECT_EQ(std::string(uidNotFoundText),
            "Device information not found in the database. Make sure your Korvane device is "
            "connected to the internet. See the Troubleshooting section in the device's user "
            "manual for more help.");
  EXPECT_EQ(gui().activePage.load(), gui().addDevicePage);
  // The page stays open, and the registry keeps only its one device.
  EXPECT_EQ(reg->list().size(), 1u);
}

TEST_F(AddDevicePageTest, CancellingTheLookupShowsNothingFurther) {
  show();
  // A one-hour delay keeps the lookup pending until Cancel is pressed.
  locator.service().setControls({.delay = std::chrono::hours(1)});
  page().addDevice("5E1F0B02");
  ASSERT_TRUE(pumpUntil(*s, [&] {
    kit::Overlay* o = s->topOverlay();
    return o && !textsIn(o).empty() && textsIn(o)[0] == "Adding device...";
  }));
  kit::Button* cancel = test::buttonIn(s->topOverlay(), "Cancel");
  ASSERT_NE(cancel, nullptr);
  test::clickOn(*s, cancel);
  // After Cancel the lookup is awaited and events are pumped several times, so a late result would
  // have had the chance to show an overlay.
  reg->awaitLookups();
  for (int i = 0; i < 5; i++) s->processEvents(0);
  EXPECT_EQ(s->topOverlay(), nullptr);
  EXPECT_EQ(gui().activePage.load(), gui().addDevicePage);
  EXPECT_EQ(reg->list().size(), 1u);
}

// The page as it looks with devices found; one of them is already added.
TEST_F(AddDevicePageTest, Screenshot) {
  // Three scans each add one device, so the cards end newest first: .62, .61, then the Zephnode V
  // Plus, which is already added.
  checks.answer(hostOf(61), {200, checkJson("5E1F0A01", "kvn-znw-1.0", "Garden Shed")});
  checks.answer(hostOf(62), {200, checkJson("5E1F0B02", "kvn-znb-1.0", "Attic Relay")});
  checks.answer(hostOf(63), {200, checkJson(sim::plusUid, "kvn-zne-1.0", sim::plusName, "pro")});
  browse.entries(0, {entryAt(v4(63))});
  browse.entries(1, {entryAt(v4(61))});
  browse.entries(2, {entryAt(v4(62))});
  show();
  ASSERT_TRUE(foundReads({sim::plusUid}));
  browse.release();
  ASSERT_TRUE(foundReads({"5E1F0A01", sim::plusUid}));
  browse.release();
  ASSERT_TRUE(foundReads({"5E1F0B02", "5E1F0A01", sim::plusUid}));
  ASSERT_TRUE(pumpUntil(*s, [&] { return cardUids().size() == 3; }));
  s->processEvents(0);
  const char* d = std::getenv("KVN_SCREENSHOT_DIR");
  // KVN_SCREENSHOT_DIR, when set and non-empty, overrides the default folder.
  std::string out = d && *d ? d : test::screenshotDir();
  std::filesystem::create_directories(out);
  const std::string file = out + "/add-device-page.png";
  EXPECT_TRUE(test::saveScreenshot(*s, file)) << file;
}

}  // namespace
}  // namespace kvn
