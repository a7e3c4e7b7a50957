/*
 * Tests the update-image server. Its list endpoint offers one image when the Name and Stage match,
 * and its image downloads follow UpdateImageControls for size, status, pacing, stalls and header
 * trickle. Each test sets controls through service().setControls, fetches over HTTP, and reads
 * service().targets() for the requests seen. The last test checks the --update flags and that a
 * Simulator serves images at the locator's base URL while the locator's own log stays empty.
 */
#include "sim/update_images.h"

#include <gtest/gtest.h>

#include "platform/http.h"
#include "sim/options.h"
#include "sim/simulator.h"

namespace kvn::sim {
namespace {

using namespace std::chrono_literals;

// The tests vary only Name and Stage. Limit and RunningVersion go along unchanged.
const std::string query = "?Name=KVN-VERU-APP-MAC&Stage=stable&Limit=1&RunningVersion=12";

HttpOptions shortly() {
  HttpOptions o;
  o.timeout = 5s;
  // 64u << 20 is 67108864 bytes, far above any image size used here.
  o.maxBodyBytes = 64u << 20;
  return o;
}

class UpdateImagesTest : public ::testing::Test {
 protected:
  HttpResult get(const std::string& target) {
    return httpGet(server.baseUrl() + target, shortly());
  }
  // set replaces every control, so each test changes one UpdateImageControls value step by step
  // and the changes pile up. For example, status 503 is set while listBody is still "[oops".
  void set(const UpdateImageControls& c) { server.service().setControls(c); }
  UpdateImageServer server;
};

TEST_F(UpdateImagesTest, ListOffersTheNewestImageOfTheNameAndStageAsked) {
  UpdateImageControls c;
  c.version = "13";
  c.size = 1234;
  set(c);
  HttpResult r = get("/api/v1/images" + query);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.headers.get("Content-Type"), "application/json");
  // The URL is made from name and version (KVN-VERU-APP-MAC + "-" + "13" + ".dmg"), and Size
  // echoes the control.
  EXPECT_EQ(r.response.body,
            "[{\"Name\":\"KVN-VERU-APP-MAC\",\"Version\":\"13\",\"Size\":1234,"
            "\"URL\":\"/images/KVN-VERU-APP-MAC-13.dmg\"}]");
  // Another name, another stage, no name at all, or no query each get an empty array, not an
  // error.
  for (const char* other :
       {"?Name=KVN-OTHER&Stage=stable", "?Name=KVN-VERU-APP-MAC&Stage=beta", "?Stage=stable", ""})
    EXPECT_EQ(get(std::string("/api/v1/images") + other).response.body, "[]") << other;
  // The first request is logged with its query string kept.
  EXPECT_EQ(server.service().targets().front(), "/api/v1/images" + query);

  c.foreignUrl = true;
  set(c);
  EXPECT_NE(get("/api/v1/images" + query).response.body.find("\"URL\":\"@127.0.0.2/images/"),
            std::string::npos);
  c.listBody = "[oops";
  set(c);
  // listBody is sent as it stands, even when it is not JSON.
  EXPECT_EQ(get("/api/v1/images" + query).response.body, "[oops");
  c.status = 503;
  set(c);
  EXPECT_EQ(get("/api/v1/images" + query).response.status, 503);
}

TEST_F(UpdateImagesTest, ImageIsSizeBytesOrAsManyMoreOrFewerAsAsked) {
  UpdateImageControls c;
  c.size = 300000;
  set(c);
  const std::string path = "/images/KVN-VERU-APP-MAC-13.dmg";
  HttpResult r = get(path);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.response.headers.get("Content-Length"), "300000");
  // The content depends only on position: imageBytes(offset, n) equals the same slice of the full
  // image.
  EXPECT_TRUE(r.response.body == UpdateImageService::imageBytes(0, 300000));
  EXPECT_EQ(UpdateImageService::imageBytes(1000, 10), r.response.body.substr(1000, 10));
  c.shortBy = 7;
  set(c);
  // shortBy 7 sends 300000 - 7 = 299993 bytes, and longBy 5 sends 300005.
  EXPECT_EQ(get(path).response.body.size(), 299993u);
  c.shortBy = 0;
  c.longBy = 5;
  set(c);
  EXPECT_EQ(get(path).response.body.size(), 300005u);
  c.imageStatus = 404;
  set(c);
  EXPECT_EQ(get(path).response.status, 404);
  EXPECT_EQ(get("/images/other.txt").response.status, 404);
}

TEST_F(UpdateImagesTest, RateAndStallHoldTheImageBack) {
  UpdateImageControls c;
  c.size = 60000;
  c.rate = 200000;  // 3000 bytes every 50 ms: at least 0.25 s in all
  set(c);
  const auto started = std::chrono::steady_clock::now();
  HttpResult r = get("/images/a.dmg");
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.response.body.size(), 60000u);
  // Only a lower bound is checked, so a slow machine still passes, yet a body sent with no pacing
  // would fail.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

  c.rate = 0;
  // The first 1000 bytes are sent and then nothing more. The 200 ms idle timeout ends the read,
  // and exactly those bytes arrived.
  c.stallAfter = 1000;
  set(c);
  std::string got;
  HttpOptions o;
  o.idleTimeout = 200ms;
  HttpResult stalled =
      httpGetStream(server.baseUrl() + "/images/a.dmg", o,
                    {{}, [&](std::string_view piece) { return got.append(piece), true; }});
  EXPECT_EQ(stalled.failure, HttpFailure::IdleTimeout);
  EXPECT_EQ(got, UpdateImageService::imageBytes(0, 1000));

  // -1 turns the stall off again, since the full 60000 bytes arrive below.
  c.stallAfter = -1;
  c.headLineGap = 30ms;
  c.headFillerLines = 5;
  set(c);
  const auto trickled = std::chrono::steady_clock::now();
  r = get("/images/a.dmg");
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.response.headers.get("X-Filler-4"), "x");
  // 5 filler lines at 30 ms each give the 5 x 30 = 150 ms lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - trickled, 150ms) << "a line at a time";
  EXPECT_EQ(r.response.body.size(), 60000u);
}

TEST(SimUpdateImages, ServedBesideTheLocatorWithItsCommandLine) {
  ParsedSimArgs p = parseSimArgs({"--update-version=13", "--update-size=4321", "--update-rate=9000",
                                  "--update-stall=100", "--update-status=500",
                                  "--update-image-status=404", "--update-delay-ms=20",
                                  "--update-short=3", "--update-long=4", "--update-foreign-url",
                                  "--update-head-trickle-ms=29000", "--update-head-lines=7"});
  ASSERT_EQ(p.error, "");
  const UpdateImageControls& c = p.options.updateImageControls;
  EXPECT_EQ(c.version, "13");
  EXPECT_EQ(c.size, 4321);
  EXPECT_EQ(c.rate, 9000u);
  EXPECT_EQ(c.stallAfter, 100);
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.imageStatus, 404);
  EXPECT_EQ(c.delay, 20ms);
  EXPECT_EQ(c.shortBy, 3);
  EXPECT_EQ(c.longBy, 4);
  EXPECT_TRUE(c.foreignUrl);
  EXPECT_EQ(c.headLineGap, 29000ms);
  EXPECT_EQ(c.headFillerLines, 7);
  // Refused: size 0, a size that is not a number, status 99, an empty version, a value on the
  // plain flag, a negative rate or line count, and an unknown flag.
  for (std::string bad : {"--update-size=0", "--update-size=x", "--update-status=99",
                          "--update-version=", "--update-foreign-url=1", "--update-rate=-1",
                          "--update-head-lines=-1", "--update-nothing"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(parseSimArgs({bad}).error, "");
  }

  SimOptions o;
  o.locator = {"127.0.0.1", 0};
  o.devicePort = 0;
  o.updateImageControls.version = "13";
  o.updateImageControls.size = 2000;
  Simulator sim(o);
  const std::string base = sim.locator().baseUrl();
  HttpResult list = httpGet(base + "/api/v1/images" + query, shortly());
  ASSERT_TRUE(list.ok()) << list.error.text();
  EXPECT_NE(list.response.body.find("\"Version\":\"13\""), std::string::npos);
  EXPECT_EQ(httpGet(base + "/images/KVN-VERU-APP-MAC-13.dmg", shortly()).response.body.size(),
            2000u);
  // Both requests went to the locator's base URL, yet only the image service logged them.
  EXPECT_EQ(sim.updateImages().targets().size(), 2u);
  EXPECT_TRUE(sim.locator().service().targets().empty());
}

}  // namespace
}  // namespace kvn::sim
