/*
 * Tests the simulated device's call traffic. CallTraffic output is parsed by decode against the
 * key-and-type table in messageKeys, and whole calls are tracked from start to end. Stored calls,
 * stations, device commands and simulator flags are also checked. The last tests dial a
 * DeviceServer over a real WebSocket after the token-and-digest login and check that stepped,
 * scripted and timer-driven messages arrive in order.
 */
#include "sim/device_calls.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "calls/call_log_entry.h"
#include "calls/csd.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/websocket.h"
#include "sim/device.h"
#include "sim/device_control.h"
#include "sim/options.h"

namespace kvn::sim {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;

// The keys each message carries, with the JSON type the app reads them as.
const std::map<std::string, std::vector<std::pair<std::string, JsonType>>>& messageKeys() {
  using T = JsonType;
  // The table is allocated once and never deleted, so it stays usable however late a caller runs.
  // "type" is left out of each list; decode counts it separately.
  static const auto* g = new std::map<std::string, std::vector<std::pair<std::string, T>>>{
      {"calllog",
       {{"id", T::string},
        {"ts", T::integer},
        {"started_ts", T::integer},
        {"dst", T::string},
        {"src", T::string},
        {"entrytype", T::integer},
        {"duration", T::number},
        {"ber", T::number},
        {"loss", T::number},
        {"rssi", T::integer}}},
      {"callupdate",
       {{"id", T::string}, {"bit_errors", T::integer}, {"lost", T::integer}, {"rssi", T::integer}}},
      {"dstarmsg", {{"id", T::string}, {"msg", T::string}}},
      {"ta", {{"id", T::string}, {"ta", T::string}}},
      {"crossmodecallinfo",
       {{"id", T::string},
        {"dst", T::string},
        {"src", T::string},
        {"isprivate", T::integer},
        {"tomodemmode", T::integer}}},
      {"csd",
       {{"id_type", T::string}, {"id", T::integer}, {"callsign", T::string}, {"name", T::string}}},
  };
  return *g;
}

// One message read as the app reads it: every key present with its type,
// the integers within their fields' ranges.
struct Decoded {
  // The fields later checks need; idType is set only for "csd" messages.
  std::string type, id;
  uint32_t entryType = 0, ts = 0, startedTs = 0;
  double duration = 0;
  std::string idType;
};

// Parse errors and schema mismatches are reported as test failures, but decoding goes on so one
// message can reveal several problems.
Decoded decode(const std::string& text) {
  Decoded d;
  JsonReader r;
  EXPECT_FALSE(r.parse(text)) << text;
  JsonObject o = r.rootObject();
  o.get("type", d.type);
  auto keys = messageKeys().find(d.type);
  if (keys == messageKeys().end()) {
    ADD_FAILURE() << "unknown type: " << text;
    return d;
  }
  // The one extra key is "type": no message may carry keys beyond its list.
  EXPECT_EQ(o.size(), keys->second.size() + 1) << text;
  for (const auto& [key, type] : keys->second) {
    auto v = o.find(key);
    if (!v) {
      ADD_FAILURE() << key << " missing: " << text;
      continue;
    }
    // A "number" key also accepts an integer, since JSON writes whole numbers without a fraction.
    bool number = type == JsonType::number && v->type() == JsonType::integer;
    EXPECT_TRUE(v->type() == type || number) << key << ": " << text;
  }
  // A "csd" id is an integer, so it is not read into the string field.
  if (d.type != "csd") o.get("id", d.id);
  if (d.type == "calllog") {
    int64_t rssi = 0;
    // Reading into the fields' own integer widths is what applies the range check; any failure
    // shows in r.ok() at the end.
    o.get("entrytype", d.entryType);  // unsigned 32-bit
    o.get("ts", d.ts);
    o.get("started_ts", d.startedTs);
    o.get("duration", d.duration);
    o.get("rssi", rssi);
  } else if (d.type == "csd") {
    int64_t id = 0;
    o.get("id_type", d.idType);
    o.get("id", id);
  } else {
    int64_t n = 0;
    for (const char* k : {"bit_errors", "lost", "rssi", "isprivate", "tomodemmode"}) o.get(k, n);
  }
  EXPECT_TRUE(r.ok()) << r.error().text() << ": " << text;
  return d;
}

TEST(CallTraffic, MessagesDecodeAndTellWholeCallsInEveryMode) {
  CallTraffic traffic(2s);
  std::map<std::string, int> types;
  std::set<int> modes;
  std::map<std::string, bool> ongoing;  // call id: not ended yet
  uint32_t now = 1700000000;
  // Sixty steps, each two seconds after the last.
  for (int i = 0; i < 60; ++i, now += 2) {
    for (const auto& m : traffic.step(now)) {
      Decoded d = decode(m);
      ++types[d.type];
      if (d.type == "csd") {
        EXPECT_NE(csdType::parseTypeFromString(d.idType), csdIDTypeInvalid) << m;
        continue;
      }
      if (d.type != "calllog") {
        // Updates come only for a call under way.
        EXPECT_TRUE(ongoing[d.id]) << m;
        continue;
      }
      CallEntryType t = decodeCallEntryType(d.entryType);
      modes.insert(t.ModemMode);
      EXPECT_LE(d.startedTs, d.ts) << m;
      // The first calllog for an id starts the call; its started time must be the current step's
      // time.
      if (!ongoing.count(d.id)) {
        EXPECT_FALSE(t.Ended) << "a call starts ongoing: " << m;
        EXPECT_EQ(d.startedTs, now);
        ongoing[d.id] = true;
      } else {
        // The second calllog for an id must end the call with a positive duration.
        EXPECT_TRUE(ongoing[d.id]) << "ended twice: " << m;
        EXPECT_TRUE(t.Ended) << m;
        EXPECT_GT(d.duration, 0) << m;
        ongoing[d.id] = false;
      }
    }
  }
  // Every message type in the table must appear at least once in the run.
  for (const auto& [type, keys] : messageKeys()) EXPECT_GT(types[type], 0) << type;
  EXPECT_EQ(modes, (std::set<int>{ModemModeDMR, ModemModeDSTAR, ModemModeC4FM, ModemModeNXDN,
                                  ModemModeP25}));
  // The calls it keeps for a new session: at most ten, as they stand.
  auto calls = traffic.calls();
  EXPECT_EQ(calls.size(), 10u);
  // The first kept call may not be marked ended while having zero duration.
  EXPECT_FALSE(decodeCallEntryType(calls.front().entryType).Ended && calls.front().duration == 0);
}

TEST(CallTraffic, StoredCallsAndStationsAreConsistent) {
  for (const auto& c : storedCalls(1700000000)) {
    Decoded d = decode(callLogJson(c));
    EXPECT_TRUE(decodeCallEntryType(d.entryType).Ended) << c.id;
  }
  std::set<std::pair<std::string, int64_t>> seen;
  for (const auto& s : simStations()) {
    // Stations are unique by ID type and ID together.
    EXPECT_TRUE(seen.insert({s.idType, s.id}).second) << s.id;
    // A station can be announced by the device without being in the service, as the 404 case in
    // the callsign database tests shows.
    EXPECT_TRUE(s.inService || s.announced) << s.id;
    if (!s.idType.empty()) {
      EXPECT_NE(csdType::parseTypeFromString(s.idType), csdIDTypeInvalid);
    }
    decode(csdJson(s));
  }
}

TEST(CallTraffic, CommandsAndFlags) {
  DeviceCommand c;
  // An empty result means success. The text after "send" is kept verbatim as the payload, inner
  // spaces included.
  ASSERT_EQ(parseDeviceCommand(R"(send {"type":"ta", "id":"c1","ta":"a  b"})", c), "");
  EXPECT_EQ(c.kind, DeviceCommand::Kind::send);
  EXPECT_EQ(c.name, R"({"type":"ta", "id":"c1","ta":"a  b"})");
  // Leading spaces are skipped; the payload need not be JSON.
  ASSERT_EQ(parseDeviceCommand("  send not json", c), "");
  EXPECT_EQ(c.name, "not json");
  // "send" with no payload and "step" with an argument are errors.
  EXPECT_NE(parseDeviceCommand("send   ", c), "");
  ASSERT_EQ(parseDeviceCommand("traffic off", c), "");
  EXPECT_EQ(c.kind, DeviceCommand::Kind::traffic);
  EXPECT_FALSE(c.on);
  ASSERT_EQ(parseDeviceCommand("voice off", c), "");
  EXPECT_EQ(c.kind, DeviceCommand::Kind::voice);
  EXPECT_FALSE(c.on);
  ASSERT_EQ(parseDeviceCommand("step", c), "");
  EXPECT_EQ(c.kind, DeviceCommand::Kind::step);
  EXPECT_NE(parseDeviceCommand("step 2", c), "");

  // Parsed from the command line, traffic is on by default; the bare SimOptions default keeps it
  // off.
  EXPECT_TRUE(parseSimArgs({}).options.callTraffic);
  EXPECT_FALSE(SimOptions{}.callTraffic);  // in-process: only when asked
  ParsedSimArgs p =
      parseSimArgs({"--no-call-traffic", "--call-period-ms=250", "--callsign-db-status=500",
                    "--callsign-db-empty", "--callsign-db-no-store", "--callsign-db-delay-ms=40"});
  ASSERT_EQ(p.error, "");
  EXPECT_FALSE(p.options.callTraffic);
  EXPECT_EQ(p.options.callPeriod, 250ms);
  EXPECT_EQ(p.options.callsignDbControls.status, 500);
  EXPECT_TRUE(p.options.callsignDbControls.empty);
  EXPECT_TRUE(p.options.callsignDbControls.noStore);
  EXPECT_EQ(p.options.callsignDbControls.delay, 40ms);
  // A zero period, a status below 100 and a value on a flag that takes none are each rejected.
  for (std::string bad : {"--call-period-ms=0", "--callsign-db-status=99", "--no-call-traffic=1"})
    EXPECT_NE(parseSimArgs({bad}).error, "") << bad;
}

// A client of the simulated device over the real WebSocket.
class DeviceCallsTest : public ::testing::Test {
 protected:
  void start(DeviceConfig c = {}) {
    // A fixed identity whose password "pw" is what dial hashes for its login digest.
    c.device = {"5E1F0E04", "kvn-zne-pro-1.0", "Shack Plus", "pw", ""};
    device_ = std::make_unique<DeviceServer>(std::move(c));
  }
  DeviceService& service() { return device_->service(); }

  static std::string field(const std::string& json, const char* key) {
    std::string out;
    readJsonObject(json, [&](const JsonObject& o) { o.get(key, out); });
    return out;
  }
  // Logs in as the app does: fetch a token, send the SHA-256 of the token followed by the
  // password, then open the WebSocket with the returned JWT as the path.
  std::shared_ptr<WebSocket> dial() {
    HttpOptions o;
    o.timeout = kWait;
    std::string base = "http://" + device_->address();
    std::string token = field(httpGet(base + "/gettok", o).response.body, "token");
    std::string body =
        R"({"token":")" + token + R"(","digest":")" + sha256Hex(token + "pw") + "\"}";
    std::string jwt = field(httpPost(base + "/login", body, std::nullopt, o).response.body, "jwt");
    WsDialOptions w;
    w.subprotocol = "zephnodev";
    w.handshakeTimeout = kWait;
    WsDialResult d = wsDial("ws://" + device_->address() + "/" + jwt, w);
    EXPECT_TRUE(d.ok()) << d.error.text();
    return d.conn;
  }
  // The next text message, or "" when none comes in time.
  static std::string next(WebSocket& ws) {
    for (;;) {
      auto f = std::async(std::launch::async, [&] { return ws.read(); });
      if (f.wait_for(kWait) != std::future_status::ready) ws.close();
      WsReadResult r = f.get();
      if (!r.ok()) return "";
      if (!r.message.binary) return r.message.data;
    }
  }
  // The greeting's "calllog" messages, up to "calllogend", and the status
  // messages after it.
  static std::vector<std::string> greetingCalls(WebSocket& ws) {
    std::vector<std::string> calls;
    for (std::string m = next(ws); !m.empty() && field(m, "type") == "calllog"; m = next(ws))
      calls.push_back(m);
    for (int i = 0; i < 3; ++i) next(ws);
    return calls;
  }

  // Members are destroyed in reverse order, so declaring the clock first keeps it alive until the
  // device is gone.
  FakeClock clock_;  // outlives the device, whose timer uses it
  std::unique_ptr<DeviceServer> device_;
};

TEST_F(DeviceCallsTest, StepsAndScriptedMessagesReachTheSession) {
  start();
  // Traffic made before the session is part of its greeting.
  service().stepTraffic();
  auto ws = dial();
  ASSERT_TRUE(ws);
  auto greeting = greetingCalls(*ws);
  // The greeting holds the stored calls plus the one call started by the step before dialing.
  ASSERT_EQ(greeting.size(), storedCalls(0).size() + 1);
  EXPECT_EQ(field(greeting.back(), "id"), "t1");

  const std::string raw = R"({"type":"ta", "id":"t1","ta":"KV1ABC  Ada"})";
  EXPECT_TRUE(service().sendMessage(raw));
  EXPECT_EQ(next(*ws), raw);  // exactly as given
  for (int i = 0; i < 6; ++i) {
    auto step = service().stepTraffic();
    ASSERT_FALSE(step.empty());
    // Each step's messages reach the session in the order stepTraffic returned them.
    for (const auto& m : step) EXPECT_EQ(next(*ws), m);
  }
  DeviceCommand c;
  ASSERT_EQ(parseDeviceCommand("send {\"type\":\"csd\"}", c), "");
  applyDeviceCommand(service(), c);
  EXPECT_EQ(next(*ws), R"({"type":"csd"})");
  ASSERT_EQ(parseDeviceCommand("step", c), "");
  applyDeviceCommand(service(), c);
  EXPECT_NE(field(next(*ws), "type"), "");
}

TEST_F(DeviceCallsTest, TheTimerStepsOnTheInjectedClock) {
  FakeClock& clock = clock_;
  DeviceConfig c;
  c.callTraffic = true;
  c.callPeriod = 2s;
  c.clock = &clock;
  start(c);
  auto ws = dial();
  ASSERT_TRUE(ws);
  greetingCalls(*ws);
  // Waits until the timer is asleep on the fake clock, so the advance wakes it rather than passing
  // unseen.
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(2s);
  std::string first = next(*ws);
  EXPECT_EQ(field(first, "type"), "calllog");
  EXPECT_EQ(field(first, "id"), "t1");
  uint32_t started = 0;
  readJsonObject(first, [&](const JsonObject& o) { o.get("started_ts", started); });
  EXPECT_EQ(started, 1704067202u);  // the clock's wall time
  // Paused: the timer goes on, the traffic does not.
  service().setCallTraffic(false);
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(2s);
  ASSERT_TRUE(clock.awaitSleepers(1));
  const std::string marker = R"({"type":"marker"})";
  service().sendMessage(marker);
  // The marker being the next message proves the paused tick sent no traffic.
  EXPECT_EQ(next(*ws), marker);
}

}  // namespace
}  // namespace kvn::sim
