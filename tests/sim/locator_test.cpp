/*
 * Tests the simulator's device table, the locator HTTP service that answers lookups by UID, its
 * fault controls, and the command-line parsing that feeds both. defaultDevices builds the table.
 * LocatorServer serves that table on a loopback port, and service().setControls changes how later
 * requests are answered. parseSimArgs and devicesFor turn flags into options and a device table,
 * and Simulator runs the locator from those options.
 */
#include "sim/locator.h"

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/json.h"
#include "sim/options.h"
#include "sim/simulator.h"
#include "support/fake_credential_store.h"
#include "support/recording_dialogs.h"
#include "support/temp_dir.h"
#include "veru/settings.h"

namespace kvn::sim {
namespace {

// The products come back in table order. The base port passed in decides each device's LocalIP, so
// base 18090 puts this device at 18093.
TEST(SimDevices, OneOfEachProductWithTheKnownPlus) {
  auto ds = defaultDevices("127.0.0.1", 18090);
  std::vector<std::string> products;
  for (auto& d : ds) products.push_back(d.Product);
  EXPECT_EQ(products, (std::vector<std::string>{"kvn-znw-1.0", "kvn-znb-1.0", "kvn-zne-std-1.0",
                                                "kvn-zne-pro-1.0"}));
  SimDevice* plus = findDevice(ds, plusUid);
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->Name, plusName);
  EXPECT_EQ(plus->Password, plusPassword);
  EXPECT_EQ(plus->LocalIP, "127.0.0.1:18093");
  // The lower-case form of a UID that exists in upper case (see the controls test) is not found,
  // so findDevice matches case exactly.
  EXPECT_FALSE(findDevice(ds, "5e1f0e04"));
}

// Round trip: the table is written as settings JSON, loaded by settingsType from a temporary
// folder with a fake credential store, and compared field by field.
TEST(SimDevices, SettingsFileReadsBackAsTheTable) {
  test::TempDir dir;
  test::FakeCredentialStore creds;
  test::ScopedRecordingDialogs dialogs;
  auto ds = defaultDevices();
  test::writeFile(dir.file("settings.json"), settingsJsonFor(ds));
  // The folder callback hands back the temporary directory, so load reads the file written just
  // above rather than a real storage folder.
  settingsType s([&] { return FolderResult{dir.path(), {}}; }, creds);
  s.load();
  auto got = s.getDevices();
  ASSERT_EQ(got.size(), ds.size());
  for (size_t i = 0; i < ds.size(); ++i) {
    EXPECT_EQ(got[i].UID, ds[i].UID);
    EXPECT_EQ(got[i].Product, ds[i].Product);
    EXPECT_EQ(got[i].Name, ds[i].Name);
  }
  // No dialog was recorded, so loading raised no error or prompt.
  EXPECT_TRUE(dialogs.lines().empty());
  // Byte for byte what the app itself would write.
  s.save();
  EXPECT_EQ(test::readFile(dir.file("settings.json")), settingsJsonFor(ds));
}

struct Record {
  std::string UID, Product, Name, LocalIP, Timestamp;
};

// readJsonObject returns false when the body parses (see the not-JSON check below, which expects
// true), so a parse failure fails the test. The object must have exactly five keys. A key that is
// absent leaves its field empty.
Record decode(const std::string& body) {
  Record r;
  EXPECT_FALSE(readJsonObject(body, [&](const JsonObject& o) {
    EXPECT_EQ(o.size(), 5u);
    o.get("UID", r.UID);
    o.get("Product", r.Product);
    o.get("Name", r.Name);
    o.get("LocalIP", r.LocalIP);
    o.get("Timestamp", r.Timestamp);
  }));
  return r;
}

// Port 0 lets the system pick a free port, and baseUrl gives the one in use.
class LocatorTest : public ::testing::Test {
 protected:
  HttpResult get(const std::string& path) { return httpGet(server.baseUrl() + path); }
  LocatorServer server{"127.0.0.1", 0, defaultDevices()};
};

TEST_F(LocatorTest, RecordsAndUnknownUids) {
  HttpResult r = get("/api/v1/uid/5E1F0B02");
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.headers.get("Content-Type"), "application/json");
  Record rec = decode(r.response.body);
  EXPECT_EQ(rec.UID, "5E1F0B02");
  EXPECT_EQ(rec.Product, "kvn-znb-1.0");
  EXPECT_EQ(rec.LocalIP, "127.0.0.1:18091");
  EXPECT_EQ(rec.Timestamp, "2023-03-01T12:00:00Z");

  // Lookup is exact: a lower-case UID, an unknown UID, an empty UID, an extra path segment and the
  // root all answer 404.
  for (std::string path : {"/api/v1/uid/5e1f0b02", "/api/v1/uid/00000000", "/api/v1/uid/",
                           "/api/v1/uid/5E1F0B02/x", "/"}) {
    SCOPED_TRACE(path);
    HttpResult nf = get(path);
    ASSERT_TRUE(nf.ok());
    EXPECT_EQ(nf.response.statusText(), "404 Not Found");
  }
  // A POST to a path that a GET would answer gets 405, so the method is checked before the UID.
  HttpResult post = httpPost(server.baseUrl() + "/api/v1/uid/5E1F0B02", "", std::nullopt);
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post.response.status, 405);
  // Every request target is logged: 1 good GET + 5 not-found GETs + 1 POST = 7.
  EXPECT_EQ(server.service().targets().size(), 7u);
}

TEST_F(LocatorTest, Controls) {
  SimDevice old = defaultDevices()[0];
  old.oldFirmware = true;
  // upsert replaces the entry with the same UID, and oldFirmware changes the Timestamp that is
  // served.
  server.service().upsert(old);
  EXPECT_EQ(decode(get("/api/v1/uid/5E1F0A01").response.body).Timestamp, "2021-06-15T08:30:00Z");

  // Each setControls call replaces the whole set, and the designated initializer leaves the other
  // fields at their defaults. So each step tests one control alone, and the earlier failStatus no
  // longer applies once notJson is set.
  server.service().setControls({.lowerCaseUids = true});
  EXPECT_EQ(decode(get("/api/v1/uid/5E1F0E04").response.body).UID, "5e1f0e04");

  server.service().setControls({.failStatus = 500});
  EXPECT_EQ(get("/api/v1/uid/5E1F0E04").response.statusText(), "500 Internal Server Error");
  // failStatus wins even over not-found: an unknown UID also gets 500.
  EXPECT_EQ(get("/api/v1/uid/00000000").response.status, 500);

  server.service().setControls({.notJson = true});
  HttpResult r = get("/api/v1/uid/5E1F0E04");
  EXPECT_EQ(r.response.status, 200);
  // true here means the body did not parse as a JSON object.
  EXPECT_TRUE(readJsonObject(r.response.body, [](const JsonObject&) {}));

  // A slow answer outlasts a client's deadline.
  server.service().setControls({.delay = std::chrono::hours(1)});
  HttpOptions o;
  o.timeout = std::chrono::milliseconds(50);
  // The 50 ms client timeout ends the request long before the one-hour delay, and the failure is
  // reported as Timeout, not as an HTTP status.
  EXPECT_EQ(httpGet(server.baseUrl() + "/api/v1/uid/5E1F0E04", o).failure, HttpFailure::Timeout);
  server.stop();
}

TEST(SimOptions, CommandLines) {
  // Fails the test on any parse error and returns the parsed options.
  auto ok = [](std::vector<std::string> args) {
    ParsedSimArgs p = parseSimArgs(args);
    EXPECT_EQ(p.error, "");
    return p.options;
  };
  SimOptions d = ok({});
  EXPECT_EQ(d.locator.address, "127.0.0.1");
  EXPECT_EQ(d.locator.port, 18080);
  EXPECT_EQ(d.devicePort, 18090);

  SimOptions o = ok({"--locator=127.0.0.2:0", "--locator-delay-ms=250", "--locator-status=500",
                     "--locator-not-json", "--locator-lower-case-uids", "--silent=5E1F0E04",
                     "--old-firmware=5E1F0B02", "--device-port=19000"});
  EXPECT_EQ(o.locator.address, "127.0.0.2");
  // Port 0 is accepted, so the system can choose the port.
  EXPECT_EQ(o.locator.port, 0);
  EXPECT_EQ(o.locatorControls.delay, std::chrono::milliseconds(250));
  EXPECT_EQ(o.locatorControls.failStatus, 500);
  EXPECT_TRUE(o.locatorControls.notJson);
  EXPECT_TRUE(o.locatorControls.lowerCaseUids);
  // devicesFor applies --silent and --old-firmware only to the listed UIDs, and uses --device-port
  // as the base port.
  auto ds = devicesFor(o);
  EXPECT_TRUE(findDevice(ds, "5E1F0E04")->silent);
  EXPECT_TRUE(findDevice(ds, "5E1F0B02")->oldFirmware);
  EXPECT_FALSE(findDevice(ds, "5E1F0A01")->oldFirmware);
  EXPECT_EQ(findDevice(ds, "5E1F0A01")->LocalIP, "127.0.0.1:19000");
  // A bracketed IPv6 address is accepted and comes back without brackets.
  EXPECT_EQ(ok({"--locator=[::1]:18080"}).locator.address, "::1");

  for (std::string bad : {"--locator=0.0.0.0:18080", "--locator=192.168.1.2:80",
                          "--locator=localhost:80", "--locator=127.0.0.1", "--locator=[::]:80",
                          "--locator=127.0.0.1:70000", "--silent=00000000", "--silent",
                          "--locator-status=abc", "--locator-delay-ms=-1", "--bogus", "--help=1"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(parseSimArgs({bad}).error, "");
  }
}

// Options reach the running locator: the UID is lower-cased and the old-firmware timestamp is
// served. describe yields one entry more than there are devices.
TEST(Simulator, ServesTheLocatorWithItsControls) {
  SimOptions o;
  o.locator = {"127.0.0.1", 0};
  o.devicePort = 0;
  o.oldFirmware = {"5E1F0A01"};
  o.locatorControls.lowerCaseUids = true;
  Simulator sim(o);
  HttpResult r = httpGet(sim.locator().baseUrl() + "/api/v1/uid/5E1F0A01");
  ASSERT_TRUE(r.ok());
  Record rec = decode(r.response.body);
  EXPECT_EQ(rec.UID, "5e1f0a01");
  EXPECT_EQ(rec.Timestamp, "2021-06-15T08:30:00Z");
  EXPECT_EQ(sim.describe().size(), 1 + sim.devices().size());
}

}  // namespace
}  // namespace kvn::sim
