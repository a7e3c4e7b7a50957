/*
 * Tests a simulated device end to end over loopback: each test runs a DeviceServer and drives it
 * through real HTTP and WebSocket clients, while also reaching into its DeviceService to set
 * faults and read back what it recorded. Login runs gettok, then posts the SHA-256 digest of token
 * plus password to /login; the returned jwt opens a WebSocket with the "zephnodev" subprotocol.
 * Each session starts with a fixed greeting, so the helpers skip it before sending requests and
 * matching "resp" replies. Reads are bounded by kWait, so a silent device fails a test instead of
 * hanging it. The last tests check command-line and control-line parsing and the Simulator's
 * locator wiring.
 */
#include "sim/device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/websocket.h"
#include "sim/device_calls.h"
#include "sim/device_control.h"
#include "sim/simulator.h"

namespace kvn::sim {
namespace {

using namespace std::chrono_literals;

// Generous bound for what happens at once on loopback: a failing test ends
// there instead of hanging.
constexpr auto kWait = 5s;

// Builds the plus device's config from the default device list with the given password; an empty
// password gives the "nopass" case that the login test checks.
DeviceConfig plusConfig(std::string password = plusPassword) {
  auto devices = defaultDevices();
  DeviceConfig c = plusDeviceConfig(*findDevice(devices, plusUid));
  c.device.Password = std::move(password);
  return c;
}

// The value under key: a string's text, any other value as JSON.
std::string field(const std::string& json, const char* key) {
  // Starts empty, so a missing key or a body that is not a JSON object yields "", which callers
  // such as request() treat as no match.
  std::string out;
  readJsonObject(json, [&](const JsonObject& o) {
    auto v = o.find(key);
    if (v && v->type() == JsonType::string) v->read(out);
    // Numbers and nested objects come back as their dump: field(m, "id") gives "5", and field(m,
    // "resp") gives the reply object's JSON text.
    if (v && v->type() != JsonType::string) out = v->dump();
  });
  return out;
}

// Reads with a bound: on time-out the connection is closed, which ends the
// read with an error.
WsReadResult readWithin(WebSocket& ws, std::chrono::milliseconds limit = kWait) {
  // The read runs on its own thread so this thread can watch the clock; ws is captured by
  // reference and must outlive the future.
  auto f = std::async(std::launch::async, [&] { return ws.read(); });
  if (f.wait_for(limit) != std::future_status::ready) ws.close();
  // get() waits either for the message or for the read that close() ended with an error.
  return f.get();
}

// The next text message, skipping voice frames; "" when the read fails.
std::string nextText(WebSocket& ws) {
  for (;;) {
    WsReadResult r = readWithin(ws);
    // A failed or closed read gives "", which also stops request()'s loop.
    if (!r.ok()) return "";
    if (!r.message.binary) return r.message.data;
  }
}

class DeviceTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, and address() reports the one taken; a non-empty
  // fallback adds a second address the device serves on.
  void start(DeviceConfig c = plusConfig(), const std::string& fallback = {}) {
    device_ = std::make_unique<DeviceServer>(std::move(c), "127.0.0.1", 0, fallback);
  }
  DeviceService& service() { return device_->service(); }
  std::string url(const std::string& path, const std::string& at = {}) {
    // at selects another address, such as the fallback, in place of the primary.
    return "http://" + (at.empty() ? device_->address() : at) + path;
  }
  static HttpOptions shortly(std::chrono::milliseconds t = kWait) {
    HttpOptions o;
    o.timeout = t;
    return o;
  }
  HttpResult loginWith(const std::string& password, const std::string& at = {}) {
    // The token is fetched right before login, because the tokens test shows that only the latest
    // one issued is accepted, and only once.
    HttpResult tok = httpGet(url("/gettok", at), shortly());
    EXPECT_EQ(tok.response.status, 200);
    std::string token = field(tok.response.body, "token");
    JsonWriter w;
    // The digest is the hex SHA-256 of the token followed by the password: token "abc" with
    // password "pw" hashes "abcpw".
    w.beginObject().field("token", token).field("digest", sha256Hex(token + password)).endObject();
    // The body ends with a newline; the tokens test posts without one, so both forms are accepted.
    return httpPost(url("/login", at), w.str() + "\n", std::nullopt, shortly());
  }
  std::string jwt(const std::string& at = {}) {
    HttpResult r = loginWith(plusPassword, at);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value; a
    // failed login gives "" as the jwt.
    EXPECT_EQ(r.response.status, 200) << r.error.text();
    return field(r.response.body, "jwt");
  }
  WsDialResult dial(const std::string& token, std::string subprotocol = "zephnodev",
                    const std::string& at = {}) {
    WsDialOptions o;
    o.subprotocol = std::move(subprotocol);
    o.handshakeTimeout = kWait;
    return wsDial("ws://" + (at.empty() ? device_->address() : at) + "/" + token, o);
  }
  // A session past its greeting (the calls, calllogend, state, connector,
  // connectedto).
  std::shared_ptr<WebSocket> session() {
    // Each call logs in anew, so a second session() takes over the previous one, which then closes
    // with 4000.
    WsDialResult d = dial(jwt());
    EXPECT_TRUE(d.ok()) << d.error.text();
    if (!d.ok()) return nullptr;
    // Skips one calllog per stored call plus the four status messages that follow; nextText also
    // drops voice frames, so only text counts. With three stored calls that is seven messages.
    for (size_t i = 0; i < storedCalls(0).size() + 4; ++i) nextText(*d.conn);
    return d.conn;
  }
  // Sends a request and returns the first "resp" message.
  std::string request(WebSocket& ws, const std::string& text) {
    // writeText returns an error value that is false on success.
    EXPECT_FALSE(ws.writeText(text));
    for (;;) {
      std::string m = nextText(ws);
      // Announcements such as "connector" are skipped; a "" from a failed read ends the loop
      // instead of spinning.
      if (m.empty() || field(m, "type") == "resp") return m;
    }
  }

  void applyCommand(const std::string& line) {
    DeviceCommand c;
    // The parser returns its error text, where "" means the line was accepted; the command then
    // acts on the running service.
    ASSERT_EQ(parseDeviceCommand(line, c), "");
    applyDeviceCommand(service(), c);
  }

  // Replaced by each start(); reset() in the login test stops the server before the next case
  // starts one.
  std::unique_ptr<DeviceServer> device_;
};

TEST_F(DeviceTest, LoginChecksTheDigestOfTokenAndPassword) {
  struct Case {
    std::string devicePassword;
    std::string sent;
    int status;
  };
  // Each case starts its own device, so the password and the expected "nopass" flag change per
  // case.
  const Case cases[] = {
      {plusPassword, plusPassword, 200},
      {plusPassword, "wrong", 401},
      {plusPassword, "", 401},
      // "nopass": the digest of the token alone.
      {"", "", 200},
      {"", "anything", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devicePassword + " / " + c.sent);
    start(plusConfig(c.devicePassword));
    HttpResult check = httpGet(url("/checktok"), shortly());
    ASSERT_TRUE(check.ok()) << check.error.text();
    // "nopass" is the number 1 or 0, which field() renders as text.
    EXPECT_EQ(field(check.response.body, "nopass"), c.devicePassword.empty() ? "1" : "0");
    EXPECT_EQ(field(check.response.body, "tglist"), "kvn-tg-default");
    HttpResult r = loginWith(c.sent);
    EXPECT_EQ(r.response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(field(r.response.body, "hostname"), plusName);
      std::string jwt = field(r.response.body, "jwt");
      // The jwt handed out is the one the service recorded as issued, which the WebSocket dial
      // later has to present.
      EXPECT_EQ(jwt, service().lastJwt());
      // Three base64url parts joined by two dots, with no padding characters allowed.
      EXPECT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2) << jwt;
      EXPECT_EQ(jwt.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_."),
                std::string::npos)
          << jwt;
    }
    device_.reset();
  }
}

TEST_F(DeviceTest, TokensAreFreshAndServeOneLogin) {
  start();
  std::string a = field(httpGet(url("/gettok")).response.body, "token");
  std::string b = field(httpGet(url("/gettok")).response.body, "token");
  // Tokens are 32 characters, and each gettok gives a new one.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // An older token no longer counts.
  std::string stale = R"({"token":")" + a + R"(","digest":")" + sha256Hex(a + plusPassword) + "\"}";
  // The digest for a is correct, but b was issued after it, so a is refused with 401.
  EXPECT_EQ(httpPost(url("/login"), stale, std::nullopt).response.status, 401);
  std::string fresh = R"({"token":")" + b + R"(","digest":")" + sha256Hex(b + plusPassword) + "\"}";
  EXPECT_EQ(httpPost(url("/login"), fresh, std::nullopt).response.status, 200);
  // The same token and digest sent again: a token serves one login only.
  EXPECT_EQ(httpPost(url("/login"), fresh, std::nullopt).response.status, 401);
  // A body that is not JSON gets 400, not 401.
  EXPECT_EQ(httpPost(url("/login"), "not json", std::nullopt).response.status, 400);
}

TEST_F(DeviceTest, CheckProbeNamesTheDevice) {
  start();
  HttpResult r = httpGet(url("/check"), shortly());
  ASSERT_EQ(r.response.status, 200);
  // A fixed reply identifying the plus device; key order is part of what is compared.
  EXPECT_EQ(r.response.body,
            R"({"uid":"5E1F0E04","product":"kvn-zne-1.0","hostname":"Shack Plus","hwver":"pro"})");
  EXPECT_EQ(httpGet(url("/nothing"), shortly()).response.status, 404);
}

TEST_F(DeviceTest, WebSocketNeedsAnIssuedJwtAndTheSubprotocol) {
  start();
  // A jwt the service never issued is refused at the HTTP upgrade with 401.
  WsDialResult unknown = dial("eyJ.bogus.jwt");
  EXPECT_EQ(unknown.failure, WsFailure::Refused);
  EXPECT_EQ(unknown.httpStatus, 401);
  std::string token = jwt();
  // A valid jwt without the subprotocol, or with another one, gets 400.
  WsDialResult bare = dial(token, "");
  EXPECT_EQ(bare.failure, WsFailure::Refused);
  EXPECT_EQ(bare.httpStatus, 400);
  WsDialResult other = dial(token, "other");
  EXPECT_EQ(other.httpStatus, 400);
  EXPECT_TRUE(dial(token).ok());
  // The accepted dial shows up as a session on the service side.
  EXPECT_TRUE(service().waitSessions(1, kWait));
}

TEST_F(DeviceTest, GreetingSendsTheCallsThenStatus) {
  start();
  WsDialResult d = dial(jwt());
  ASSERT_TRUE(d.ok()) << d.error.text();
  // storedCalls(0) is the list the greeting replays, one calllog per call, in order.
  auto calls = storedCalls(0);
  ASSERT_GE(calls.size(), 3u);
  for (const auto& call : calls) {
    std::string m = nextText(*d.conn);
    EXPECT_EQ(field(m, "type"), "calllog");
    EXPECT_EQ(field(m, "id"), call.id);
    uint32_t entryType = 0, ts = 0;
    float duration = 0;
    double d64 = 0;
    EXPECT_FALSE(readJsonObject(m, [&](const JsonObject& o) {
      o.get("entrytype", entryType);
      o.get("ts", ts);
      // duration is read as a double and narrowed to float, so it compares exactly with the stored
      // float value.
      o.get("duration", d64);
    }));
    duration = float(d64);
    EXPECT_EQ(entryType, call.entryType);
    EXPECT_EQ(duration, call.duration) << m;
    EXPECT_GT(ts, 1700000000u);
  }
  // After the calls come four fixed messages in this order, matched byte for byte.
  EXPECT_EQ(nextText(*d.conn), R"({"type":"calllogend"})");
  EXPECT_EQ(nextText(*d.conn), R"({"type":"state","state":15})");
  EXPECT_EQ(nextText(*d.conn), R"({"type":"connector","id":2})");
  EXPECT_EQ(nextText(*d.conn),
            R"({"type":"connectedto","to":"master.example.test","server":"","read_only":0})");
}

TEST_F(DeviceTest, RequestsGetRepliesWithTheirId) {
  start();
  auto ws = session();
  ASSERT_TRUE(ws);
  // The session must outlive the profile switch below.
  service().setRebootOnProfileSwitch(false);
  struct Case {
    std::string request;
    std::string reply;
  };
  // Ids from 0 to 65535 come back unchanged. A post returns the settings after the change,
  // cpsettings adds a reboot flag, an unknown cgi gets an empty object, and a partial micsettings
  // post keeps the fields it did not send.
  const Case cases[] = {
      {R"({"type":"get","cgi":"check","id":305,"data":""})",
       R"({"type":"resp","id":305,"resp":{"fwver":28}})"},
      {R"({"type":"get","cgi":"cpsettings","id":0,"data":""})",
       R"({"type":"resp","id":0,"resp":{"active_cp":0,"cp_names":["Home","Portable","Club"]}})"},
      {R"({"type":"post","cgi":"cpsettings","id":7,"data":"{\"active_cp\":2}"})",
       R"({"type":"resp","id":7,"resp":{"reboot":0,"active_cp":2,"cp_names":["Home","Portable","Club"]}})"},
      {R"({"type":"get","cgi":"micsettings","id":65535,"data":""})",
       R"({"type":"resp","id":65535,"resp":{"dst_id":9,"dst_callsign":"","msg":"Korvane Zovo",)"
       R"("src_suffix":"","gain_db_to_dmr":0,"gain_db_to_dstar":0,"gain_db_to_c4fm":0,)"
       R"("gain_db_to_nxdn":0,"private_call":0,"agc_enabled":1,"agc_max_gain_db":-12}})"},
      {R"({"type":"post","cgi":"micsettings","id":8,"data":"{\"dst_id\":91,\"msg\":\"hi\"}"})",
       R"({"type":"resp","id":8,"resp":{"dst_id":91,"dst_callsign":"","msg":"hi",)"
       R"("src_suffix":"","gain_db_to_dmr":0,"gain_db_to_dstar":0,"gain_db_to_c4fm":0,)"
       R"("gain_db_to_nxdn":0,"private_call":0,"agc_enabled":1,"agc_max_gain_db":-12}})"},
      {R"({"type":"post","cgi":"webaudio","id":9,"data":"{\"enable\":0,\"enable_mic\":1}"})",
       R"({"type":"resp","id":9,"resp":{"enabled":0,"mic_enabled":1,"mic_can_be_disabled":1}})"},
      {R"({"type":"get","cgi":"unknown","id":11,"data":""})",
       R"({"type":"resp","id":11,"resp":{}})"},
      {R"({"type":"post","cgi":"connector","id":10,"data":"{\"connector\":5}"})",
       R"({"type":"resp","id":10,"resp":{"connector":5}})"},
  };
  // Requests go one at a time, and each reply must match in full, including field order.
  for (const auto& c : cases) EXPECT_EQ(request(*ws, c.request + "\n"), c.reply);
  // The connector switch, the last request, is announced too.
  EXPECT_EQ(nextText(*ws), R"({"type":"connector","id":5})");
  // Every request is recorded, the unknown cgi too, and its data is kept as the raw string sent.
  EXPECT_EQ(service().requests().size(), std::size(cases));
  EXPECT_EQ(service().requests()[2].data, R"({"active_cp":2})");
  // fwver is read when a request arrives, so the change shows in the very next check reply.
  service().setFwver(26);
  EXPECT_EQ(request(*ws, R"({"type":"get","cgi":"check","id":1,"data":""})"),
            R"({"type":"resp","id":1,"resp":{"fwver":26}})");
}

TEST_F(DeviceTest, AProfileSwitchRebootsWith1001AndTheDeviceComesBack) {
  DeviceConfig c = plusConfig();
  // Short delays keep the test fast: the close comes after 20 ms and the device stays down for 300
  // ms.
  c.rebootCloseDelay = 20ms;
  c.rebootDowntime = 300ms;
  start(c);
  auto ws = session();
  ASSERT_TRUE(ws);
  // The active profile again, or one that does not exist: no reboot.
  EXPECT_EQ(
      request(*ws, R"({"type":"post","cgi":"cpsettings","id":1,"data":"{\"active_cp\":0}"})"),
      R"({"type":"resp","id":1,"resp":{"reboot":0,"active_cp":0,"cp_names":["Home","Portable","Club"]}})");
  // Only three profile names exist, so index 3 is refused quietly and active_cp stays 0.
  EXPECT_EQ(
      request(*ws, R"({"type":"post","cgi":"cpsettings","id":2,"data":"{\"active_cp\":3}"})"),
      R"({"type":"resp","id":2,"resp":{"reboot":0,"active_cp":0,"cp_names":["Home","Portable","Club"]}})");
  // A real switch reports reboot 1 before the socket closes.
  EXPECT_EQ(
      request(*ws, R"({"type":"post","cgi":"cpsettings","id":3,"data":"{\"active_cp\":1}"})"),
      R"({"type":"resp","id":3,"resp":{"reboot":1,"active_cp":1,"cp_names":["Home","Portable","Club"]}})");
  WsReadResult r;
  // Reads until the close arrives, letting through any messages sent before it.
  do {
    r = readWithin(*ws);
  } while (r.ok());
  EXPECT_TRUE(r.peerClosed);
  EXPECT_EQ(r.closeCode, 1001);
  // Down for a while, then up again with the new profile.
  EXPECT_TRUE(service().rebooting());
  // While rebooting, the primary address fails HTTP at the transport level.
  EXPECT_EQ(httpGet(url("/checktok"), shortly()).failure, HttpFailure::Transport);
  const auto until = std::chrono::steady_clock::now() + kWait;
  // Polls every 5 ms for the end of the downtime, bounded by kWait.
  while (service().rebooting() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  // A fresh login is needed after the reboot, and the new session sees profile 1.
  auto again = session();
  ASSERT_TRUE(again);
  EXPECT_EQ(field(request(*again, R"({"type":"get","cgi":"cpsettings","id":4,"data":""})"), "resp"),
            R"({"active_cp":1,"cp_names":["Home","Portable","Club"]})");
}

TEST_F(DeviceTest, SwitchFaultsAndAnAnnouncedConnector) {
  start();
  auto ws = session();
  ASSERT_TRUE(ws);
  const std::string post5 =
      R"({"type":"post","cgi":"connector","id":1,"data":"{\"connector\":5}"})";
  // connector-reply 8 makes the device answer and announce 8 whatever was asked.
  applyCommand("connector-reply 8");
  EXPECT_EQ(request(*ws, post5), R"({"type":"resp","id":1,"resp":{"connector":8}})");
  EXPECT_EQ(nextText(*ws), R"({"type":"connector","id":8})");
  applyCommand("bad-reply connector");
  // bad-reply connector turns the number into a string in the reply, while the announcement stays
  // numeric.
  EXPECT_EQ(request(*ws, post5), R"({"type":"resp","id":1,"resp":{"connector":"8"}})");
  EXPECT_EQ(nextText(*ws), R"({"type":"connector","id":8})");
  applyCommand("bad-reply micsettings");
  std::string mic = request(*ws, R"({"type":"get","cgi":"micsettings","id":2,"data":""})");
  // bad-reply micsettings does the same to dst_id.
  EXPECT_NE(mic.find(R"("dst_id":"9")"), std::string::npos) << mic;
  // clear undoes the reply faults, so the requested connector comes back.
  applyCommand("clear");
  EXPECT_EQ(request(*ws, post5), R"({"type":"resp","id":1,"resp":{"connector":5}})");
  EXPECT_EQ(nextText(*ws), R"({"type":"connector","id":5})");
  // The device switches on its own and says so.
  applyCommand("connector 3");
  // The switch is announced without any request from the client.
  EXPECT_EQ(nextText(*ws), R"({"type":"connector","id":3})");
  // A second session takes over the first, and the reboot check below runs on it.
  auto next = session();
  ASSERT_TRUE(next);
  // With profile-reboot off, a switch to profile 2 reports reboot 0, read through two nested
  // field() calls.
  applyCommand("profile-reboot off");
  EXPECT_EQ(
      field(
          field(request(*next,
                        R"({"type":"post","cgi":"cpsettings","id":3,"data":"{\"active_cp\":2}"})"),
                "resp"),
          "reboot"),
      "0");
}

TEST_F(DeviceTest, ASecondLoginTakesTheSessionOverWith4000) {
  start();
  auto first = session();
  ASSERT_TRUE(first);
  auto second = session();
  ASSERT_TRUE(second);
  // The takeover close arrives on the first session without any request from it.
  WsReadResult r = readWithin(*first);
  EXPECT_TRUE(r.peerClosed);
  EXPECT_EQ(r.closeCode, 4000);
  EXPECT_EQ(r.closeReason, "Connection is used from another location.");
  // The new session works normally after the takeover.
  EXPECT_EQ(request(*second, R"({"type":"get","cgi":"check","id":2,"data":""})"),
            R"({"type":"resp","id":2,"resp":{"fwver":28}})");
}

TEST_F(DeviceTest, VoiceFramesCarryAToneWhileWebAudioIsOn) {
  DeviceConfig c = plusConfig();
  c.voiceInterval = 2ms;  // frames come faster; their content is the same
  start(c);
  auto ws = session();
  ASSERT_TRUE(ws);
  // The reply to this request may arrive between frames; only binary messages are collected.
  ASSERT_FALSE(ws->writeText(R"({"type":"post","cgi":"webaudio","id":3,"data":"{\"enable\":1}"})"));
  std::vector<std::string> frames;
  while (frames.size() < 3) {
    WsReadResult r = readWithin(*ws);
    ASSERT_TRUE(r.ok()) << r.error.text();
    if (r.message.binary) frames.push_back(r.message.data);
  }
  unsigned n = 0;  // sample index since the tone began
  for (const auto& f : frames) {
    // Each frame is a 2-byte header followed by 160 big-endian 16-bit samples.
    ASSERT_EQ(f.size(), 2u + 320u);
    for (size_t i = 2; i < f.size(); i += 2, ++n) {
      // The high byte comes first, then the value is reinterpreted as signed: bytes 0xFF 0x38 give
      // -200.
      auto s = int16_t(uint16_t(uint8_t(f[i]) << 8 | uint8_t(f[i + 1])));
      // A 440 Hz tone at 8000 samples per second with amplitude 8000. 200 samples hold exactly 11
      // periods, so the phase repeats with n % 200 and the tone runs on across frame borders.
      EXPECT_EQ(s, int16_t(std::lround(8000 * std::sin(2 * M_PI * 440 * (n % 200) / 8000.0))))
          << "sample " << n;
    }
  }
  // Off again: the frames stop after the reply.
  EXPECT_EQ(
      request(*ws, R"({"type":"post","cgi":"webaudio","id":4,"data":"{\"enable\":0}"})"),
      R"({"type":"resp","id":4,"resp":{"enabled":0,"mic_enabled":0,"mic_can_be_disabled":1}})");
  ASSERT_FALSE(ws->writeText(R"({"type":"get","cgi":"check","id":5,"data":""})"));
  WsReadResult r = readWithin(*ws);
  // The message right after the reply is text, so no frame slipped in after it.
  EXPECT_FALSE(r.message.binary);
  EXPECT_EQ(field(r.message.data, "id"), "5");
}

TEST_F(DeviceTest, UplinkFramesAreRecorded) {
  start();
  auto ws = session();
  ASSERT_TRUE(ws);
  // The header bytes 0x00 0x03 0xC0 give type 0 and a big-endian length of 0x03C0, which is 960,
  // matching the 960 payload bytes.
  std::string audio = std::string("\x00\x03\xc0", 3) + std::string(960, '\x11');
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  ASSERT_FALSE(ws->writeBinary(bytes(audio)));
  // Type 1 with length 0 and no payload.
  ASSERT_FALSE(ws->writeBinary(bytes(std::string("\x01\x00\x00", 3))));
  // A single byte is recorded with type -1 and kept whole as the payload.
  ASSERT_FALSE(ws->writeBinary(bytes("\x05")));
  // A request after them: its reply means the frames were taken.
  request(*ws, R"({"type":"get","cgi":"check","id":6,"data":""})");
  auto up = service().uplink();
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(up[0].type, 0);
  EXPECT_EQ(up[0].length, 960);
  EXPECT_EQ(up[0].payload, std::string(960, '\x11'));
  EXPECT_EQ(up[1].type, 1);
  EXPECT_EQ(up[1].length, 0);
  EXPECT_EQ(up[1].payload, "");
  EXPECT_EQ(up[2].type, -1);
  EXPECT_EQ(up[2].payload, "\x05");
}

TEST_F(DeviceTest, HttpStepFaults) {
  start();
  // A stall of an hour against a 100 ms client timeout shows up as a client timeout.
  service().setStepFault(DeviceStep::gettok, {.stall = 1h});
  EXPECT_EQ(httpGet(url("/gettok"), shortly(100ms)).failure, HttpFailure::Timeout);
  // A status fault replaces the reply with that status, and the reason phrase is the standard one.
  service().setStepFault(DeviceStep::checktok, {.status = 404});
  EXPECT_EQ(httpGet(url("/checktok"), shortly()).response.statusText(), "404 Not Found");
  service().setStepFault(DeviceStep::login, {.status = 500});
  EXPECT_EQ(httpPost(url("/login"), "{}", std::nullopt, shortly()).response.status, 500);
  // A reset drops the connection without a reply, which the client sees as a transport failure.
  service().setStepFault(DeviceStep::check, {.reset = true});
  EXPECT_EQ(httpGet(url("/check"), shortly()).failure, HttpFailure::Transport);
  // clearFaults restores every step, and a fresh login works again.
  service().clearFaults();
  EXPECT_EQ(httpGet(url("/checktok"), shortly()).response.status, 200);
  EXPECT_EQ(loginWith(plusPassword).response.status, 200);
}

TEST_F(DeviceTest, UpgradeFaults) {
  start();
  std::string token = jwt();
  // Faults on the upgrade step act on the WebSocket handshake as HTTP step faults do: a stall
  // times out, a status refuses and a reset breaks the transport.
  service().setStepFault(DeviceStep::upgrade, {.stall = 1h});
  WsDialOptions o;
  o.subprotocol = "zephnodev";
  o.handshakeTimeout = 100ms;
  EXPECT_EQ(wsDial("ws://" + device_->address() + "/" + token, o).failure, WsFailure::Timeout);
  service().setStepFault(DeviceStep::upgrade, {.status = 500});
  EXPECT_EQ(dial(token).httpStatus, 500);
  service().setStepFault(DeviceStep::upgrade, {.reset = true});
  EXPECT_EQ(dial(token).failure, WsFailure::Transport);
  service().clearFaults();
  EXPECT_TRUE(dial(token).ok());
}

TEST_F(DeviceTest, PingsGoUnansweredWhileTurnedOff) {
  start();
  auto ws = session();
  ASSERT_TRUE(ws);
  std::vector<std::string> pongs;  // written inside read(), on this thread
  ws->setPongHandler([&](std::string_view p) { pongs.emplace_back(p); });
  // The device reads in order: a request's reply shows that the ping before
  // it was handled, and a pong goes out before that reply.
  service().setAnswerPings(false);
  ASSERT_FALSE(ws->ping("unanswered"));
  request(*ws, R"({"type":"get","cgi":"check","id":30,"data":""})");
  service().setAnswerPings(true);
  ASSERT_FALSE(ws->ping("answered"));
  request(*ws, R"({"type":"get","cgi":"check","id":31,"data":""})");
  // Only the second ping got a pong; the first was skipped while answering was off.
  EXPECT_EQ(pongs, std::vector<std::string>{"answered"});
}

TEST_F(DeviceTest, SessionActionsNow) {
  start();
  auto ws = session();
  ASSERT_TRUE(ws);
  // Sends one text message that readJsonObject rejects; readJsonObject returns a true value on
  // failure.
  EXPECT_TRUE(service().sendUndecodable());
  std::string garbage = nextText(*ws);
  EXPECT_TRUE(readJsonObject(garbage, [](const JsonObject&) {})) << garbage;
  // A request name that is never answered: the next request's reply comes first.
  service().setNeverAnswer("micsettings");
  ASSERT_FALSE(ws->writeText(R"({"type":"get","cgi":"micsettings","id":20,"data":""})"));
  EXPECT_EQ(field(request(*ws, R"({"type":"get","cgi":"check","id":21,"data":""})"), "id"), "21");
  // Both requests were recorded, though only the second was answered.
  EXPECT_EQ(service().requests().size(), 2u);
  // closeSessions returns true when it had a session to close with the given code; once that
  // session is gone, a second call returns false.
  EXPECT_TRUE(service().closeSessions(1000));
  WsReadResult r = readWithin(*ws);
  EXPECT_TRUE(r.peerClosed);
  EXPECT_EQ(r.closeCode, 1000);
  EXPECT_FALSE(service().closeSessions(1000));
}

TEST_F(DeviceTest, FallbackAddressServesWhenThePrimaryIsUnreachable) {
  start(plusConfig(), "127.0.0.2");
  std::string fb = device_->fallbackAddress();
  EXPECT_TRUE(fb.starts_with("127.0.0.2:")) << fb;  // the same port when free there
  service().setPrimaryUnreachable(true);
  // Both HTTP and WebSocket on the primary fail at the transport level while it is marked
  // unreachable.
  EXPECT_EQ(httpGet(url("/checktok"), shortly()).failure, HttpFailure::Transport);
  EXPECT_EQ(dial("x").failure, WsFailure::Transport);
  EXPECT_EQ(httpGet(url("/checktok", fb), shortly()).response.status, 200);
  // Login and session both work on the fallback, with the usual greeting.
  std::string token = jwt(fb);
  WsDialResult d = dial(token, "zephnodev", fb);
  ASSERT_TRUE(d.ok()) << d.error.text();
  EXPECT_EQ(field(nextText(*d.conn), "type"), "calllog");
  service().setPrimaryUnreachable(false);
  // Clearing the flag restores the primary.
  EXPECT_EQ(httpGet(url("/checktok"), shortly()).response.status, 200);
}

TEST(DeviceControl, CommandsAndFlags) {
  struct Case {
    std::string line;
    bool ok;
  };
  // Lines with a known verb and well-formed arguments parse; unknown steps, bad statuses, missing
  // or extra arguments and non-numeric values do not. "close 4000" passes, "close 12" fails, and
  // "reboot on" fails because reboot takes no argument.
  const Case cases[] = {
      {"stall login", true},
      {"stall ws 250", true},
      {"status checktok 404", true},
      {"reset gettok", true},
      {"pongs off", true},
      {"never-answer check", true},
      {"unreachable on", true},
      {"fwver 26", true},
      {"close 4000", true},
      {"garbage", true},
      {"clear", true},
      {"stall nowhere", false},
      {"status login 99", false},
      {"status login", false},
      {"pongs maybe", false},
      {"close 12", false},
      {"fwver x", false},
      {"", false},
      {"dance", false},
      {"connector 3", true},
      {"connector-reply 14", true},
      {"bad-reply connector", true},
      {"profile-reboot off", true},
      {"reboot", true},
      {"power-down", true},
      {"connector x", false},
      {"connector", false},
      {"bad-reply", false},
      {"profile-reboot maybe", false},
      {"reboot on", false},
  };
  for (const auto& c : cases) {
    DeviceCommand cmd;
    // parseDeviceCommand gives "" on success, so empty() is the ok flag.
    EXPECT_EQ(parseDeviceCommand(c.line, cmd).empty(), c.ok) << c.line;
  }

  ParsedSimArgs p = parseSimArgs(
      {"--device-stall=login:250", "--device-status=checktok:404", "--device-reset=ws",
       "--device-no-pongs", "--device-never-answer=micsettings", "--device-fwver=26",
       "--device-fallback", "--device-primary-unreachable", "--device-control=/tmp/x.fifo"});
  ASSERT_EQ(p.error, "");
  // Seven of the nine flags become device commands; --device-fallback and --device-control set
  // options instead.
  EXPECT_EQ(p.options.deviceCommands.size(), 7u);
  EXPECT_EQ(p.options.deviceFallback, "127.0.0.2");
  EXPECT_EQ(p.options.deviceControl, "/tmp/x.fifo");
  for (std::string bad : {"--device-fallback=10.0.0.2", "--device-stall=nowhere",
                          "--device-status=login", "--device-no-pongs=1", "--device-bogus"}) {
    EXPECT_NE(parseSimArgs({bad}).error, "") << bad;
  }

  // A service without a server: commands and handle() are called directly.
  DeviceService device(plusConfig());
  for (const auto& c : p.options.deviceCommands) applyDeviceCommand(device, c);
  EXPECT_EQ(device.stepFault(DeviceStep::login).stall, 250ms);
  EXPECT_EQ(device.stepFault(DeviceStep::checktok).status, 404);
  EXPECT_TRUE(device.stepFault(DeviceStep::upgrade).reset);
  HttpRequest get{"GET", "/checktok", {}, ""};
  // The same request is reset when the second argument is true and meets the checktok 404 fault
  // when it is false.
  EXPECT_TRUE(device.handle(get, true).resetConnection);  // unreachable there
  EXPECT_EQ(device.handle(get, false).status, 404);
}

TEST(Simulator, ServesThePlusWhereTheLocatorSays) {
  SimOptions o;
  o.locator = {"127.0.0.1", 0};
  o.devicePort = 0;
  o.deviceCommands.resize(1);
  ASSERT_EQ(parseDeviceCommand("fwver 30", o.deviceCommands[0]), "");
  Simulator sim(o);
  ASSERT_NE(sim.plusDevice(), nullptr);
  HttpResult rec = httpGet(sim.locator().baseUrl() + "/api/v1/uid/" + plusUid);
  ASSERT_TRUE(rec.ok());
  // The locator's record for the plus uid holds the device's actual address, port included.
  EXPECT_EQ(field(rec.response.body, "LocalIP"), sim.plusDevice()->address());
  HttpResult check = httpGet("http://" + sim.plusDevice()->address() + "/checktok");
  EXPECT_EQ(check.response.status, 200);

  // A uid listed as silent gets no device at all.
  o.silent = {plusUid};
  Simulator quiet(o);
  EXPECT_EQ(quiet.plusDevice(), nullptr);
}

}  // namespace
}  // namespace kvn::sim
