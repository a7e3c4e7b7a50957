/*
 * Simulates a networked radio device: an HTTP login sequence that ends in a JWT, then a WebSocket
 * session on that JWT. On the session, a worker thread per client sends a greeting, answers JSON
 * "cgi" requests, records binary uplink frames and, while web audio is on, streams a 440 Hz tone.
 * One mutex guards the shared state that test setters change while sessions run: per-step faults
 * and replies, tokens, recorded requests, the clients and the reboot window. A traffic thread
 * steps simulated calls into the outbox of each greeted client, and that client's worker drains it
 * between receives. stop() ends traffic first, then resets and joins every session.
 */
#include "sim/device.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <deque>
#include <random>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/sha256.h"
#include "sim/device_calls.h"
#include "sim/ws_session.h"

namespace kvn::sim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// acceptWs refuses with 400 unless the client offers this WebSocket subprotocol.
constexpr const char* subprotocol = "zephnodev";
// Sent with close code 4000 when a newer session takes over, and by closeSessions when it is given
// 4000 with an empty reason.
constexpr const char* takenOverReason = "Connection is used from another location.";
// The close code sent when a reboot ends a session.
constexpr uint16_t closeGoingAway = 1001;
// Only the last 8 JWTs open a WebSocket; login drops the oldest when a ninth is issued.
constexpr size_t keptJwts = 8;
// The downlink tone: 440 Hz at about -12 dBFS.
constexpr int toneHz = 440, toneLevel = 8000, samplesPerFrame = 160;

// Indexed by int(DeviceStep), so the order must follow the enum; the names are also the HTTP
// paths, e.g. "/login" parses to the login step.
const char* const stepNames[deviceStepCount] = {"checktok", "gettok", "login", "ws", "check"};

// One generator, seeded once on first use and never destroyed; all callers share it, which is why
// randomText requires the service's mutex.
std::mt19937_64& rng() {
  static std::mt19937_64* g = new std::mt19937_64(std::random_device{}());
  return *g;
}

// Caller holds the service's mutex (the generator is shared).
std::string randomText(size_t n, std::string_view alphabet) {
  // The alphabet must not be empty, since its size minus one bounds the pick.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[pick(rng())];
  return out;
}

// Unpadded base64url: bits gather 8 at a time and each full 6 emit a digit, and leftover bits are
// shifted left into one last digit. For "M" (0x4D), the top six bits 010011 give 'T' and the last
// two, 01 padded to 010000, give 'Q', so the result is "TQ" with no "=".
std::string base64Url(std::string_view in) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char ch : in) {
    acc = (acc << 8) | ch;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += digits[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += digits[(acc << (6 - bits)) & 0x3f];
  return out;
}

// A response with only its status set and an empty body.
HttpResponse status(int code) {
  HttpResponse r;
  r.status = code;
  return r;
}

// The head promises the whole body; half of it goes out before the close.
void cutShort(HttpResponse& r) {
  // Half rounded down: an 11-byte body sends 5 bytes.
  std::string half = r.body.substr(0, r.body.size() / 2);
  // One more than the full body, so the promised length is never reached even when the client
  // reads everything.
  r.streamLength = r.body.size() + 1;
  r.stream = [half](BodyStream& out) { out.write(half); };
}

std::string pathOf(const std::string& target) {
  // A target without '?' comes back whole, because find returns npos.
  return target.substr(0, target.find('?'));
}

struct MicSettings {
  // These defaults are what "micsettings" reports before any post.
  int64_t dstId = 9;
  std::string dstCallsign, msg = "Korvane Zovo", srcSuffix;
  int64_t gainDmr = 0, gainDstar = 0, gainC4fm = 0, gainNxdn = 0;
  int64_t privateCall = 0, agcEnabled = 1, agcMaxGainDb = -12;
};

// In reply, the stored record is read into m first and the posted one after it, so a posted key
// replaces the stored value.
void readMic(const JsonObject& o, MicSettings& m) {
  o.get("dst_id", m.dstId);
  o.get("dst_callsign", m.dstCallsign);
  o.get("msg", m.msg);
  o.get("src_suffix", m.srcSuffix);
  o.get("gain_db_to_dmr", m.gainDmr);
  o.get("gain_db_to_dstar", m.gainDstar);
  o.get("gain_db_to_c4fm", m.gainC4fm);
  o.get("gain_db_to_nxdn", m.gainNxdn);
  o.get("private_call", m.privateCall);
  o.get("agc_enabled", m.agcEnabled);
  o.get("agc_max_gain_db", m.agcMaxGainDb);
}

// Uses the same keys readMic reads, so the record reads back into equal settings.
std::string micJson(const MicSettings& m) {
  JsonWriter w;
  w.beginObject()
      .field("dst_id", m.dstId)
      .field("dst_callsign", m.dstCallsign)
      .field("msg", m.msg)
      .field("src_suffix", m.srcSuffix)
      .field("gain_db_to_dmr", m.gainDmr)
      .field("gain_db_to_dstar", m.gainDstar)
      .field("gain_db_to_c4fm", m.gainC4fm)
      .field("gain_db_to_nxdn", m.gainNxdn)
      .field("private_call", m.privateCall)
      .field("agc_enabled", m.agcEnabled)
      .field("agc_max_gain_db", m.agcMaxGainDb)
      .endObject();
  return w.take();
}

// The record with every integer written as a string, which no reader of
// the record's integers decodes.
std::string integersAsStrings(const std::string& record) {
  // Input that fails to parse or is not an object comes back unchanged. Only top-level integers
  // change: 5 becomes "5", and every other value, nested integers included, passes through raw.
  JsonReader r;
  if (r.parse(record) || r.root().type() != JsonType::object) return record;
  JsonObject o = r.rootObject();
  JsonWriter w;
  w.beginObject();
  for (const auto& k : o.keys()) {
    JsonValue v = *o.find(k);
    w.key(k);
    if (v.type() == JsonType::integer) {
      w.value(v.dump());
    } else {
      w.raw(v.dump());
    }
  }
  return w.endObject().take();
}

// w must already hold an open object, which the cpsettings branch of reply has begun and may have
// given a "reboot" field; this closes it and returns the text.
std::string profilesJson(JsonWriter& w, int active, const std::vector<std::string>& names) {
  w.field("active_cp", active).key("cp_names").beginArray();
  for (auto& n : names) w.value(n);
  w.endArray().endObject();
  return w.take();
}

}  // namespace

const char* deviceStepName(DeviceStep s) {
  // No range check: s must be below deviceStepCount.
  return stepNames[int(s)];
}

std::optional<DeviceStep> parseDeviceStep(std::string_view name) {
  // A linear search; an unknown name, or an empty one, gives nullopt.
  for (int i = 0; i < deviceStepCount; ++i)
    if (name == stepNames[i]) return DeviceStep(i);
  return std::nullopt;
}

// One WebSocket client. Only its worker touches the fields below ws.
struct DeviceService::Client {
  std::shared_ptr<WsSession> ws;
  std::thread worker;
  // Set as the worker's last act; onSession then joins the worker and drops the client.
  std::atomic<bool> done{false};
  bool webAudio = false;
  bool micEnabled = false;
  // A reboot closes only sessions opened before the reboot time.
  Clock::time_point openedAt = Clock::now();
  // Makes sure the reboot close is sent once per client.
  bool rebootClosed = false;
  // When the next voice frame is due; it is set when web audio turns on.
  Clock::time_point nextFrame;
  // Wraps from 65535 to 0.
  uint16_t frameSeq = 0;
  // The sample position inside the 200-sample tone period.
  unsigned toneIndex = 0;
  // These count audio frames and bytes of one transmission; a type 1 frame logs them and sets them
  // back to zero.
  size_t txFrames = 0, txBytes = 0;
  // Under the service's mutex: messages for the worker to send, and whether
  // the greeting has been taken (traffic queues only after it).
  std::deque<std::string> outbox;
  // stepTraffic skips a client until this is set. It is set under the mutex together with the
  // snapshot of recent calls that the greeting sends.
  bool greeted = false;
};

DeviceService::DeviceService(DeviceConfig config)
    : config_(std::move(config)),
      fwver_(config_.fwver),
      activeProfile_(config_.activeProfile),
      connectorCode_(config_.connectorCode),
      micSettings_(micJson(MicSettings{})),
      rebootCloseDelay_(config_.rebootCloseDelay),
      rebootDowntime_(config_.rebootDowntime),
      traffic_(config_.callPeriod) {
  // The traffic thread starts only when the config asks for call traffic.
  if (config_.callTraffic) setCallTraffic(true);
}

DeviceService::~DeviceService() {
  // The worker and traffic threads use this object, so they are joined before any member goes.
  stop();
}

HttpResponse DeviceService::handle(const HttpRequest& request, bool primary) {
  std::string path = pathOf(request.target);
  // Held for the whole handler, so the step handlers run under the mutex, as gettok's randomText
  // requires.
  std::unique_lock lock(mutex_);
  // Every request is recorded, refused ones included.
  targets_.push_back(request.method + " " + path);
  // A reset with no status stands for an unreachable host. Marking only the primary unreachable
  // leaves the fallback server answering.
  if ((primary && primaryUnreachable_) || rebootingInternal(Clock::now())) {
    HttpResponse r;
    r.resetConnection = true;
    return r;
  }
  // "/" or an empty path gives nullopt and so a 404; "/gettok" looks up "gettok".
  auto step = path.size() > 1 ? parseDeviceStep(path.substr(1)) : std::nullopt;
  // The upgrade step is answered only through acceptWs, so plain HTTP to it gets 404.
  if (!step || *step == DeviceStep::upgrade) return status(404);
  bool post = *step == DeviceStep::login;
  // Login takes POST and every other step takes GET; GET /login gets 405.
  if (request.method != (post ? "POST" : "GET")) return status(405);
  StepFault fault = faults_[int(*step)];
  HttpResponse r;
  // Precedence: reset, then fault status, then a canned reply body, then the real handler.
  if (fault.reset) {
    r.resetConnection = true;
  } else if (fault.status) {
    r = status(fault.status);
  } else if (!replies_[int(*step)].body.empty()) {
    r = jsonResponse(replies_[int(*step)].body);
  } else if (*step == DeviceStep::checktok) {
    r = checktok();
  } else if (*step == DeviceStep::gettok) {
    r = gettok();
  } else if (*step == DeviceStep::login) {
    r = login(request.body);
  } else {
    r = check();
  }
  // The cut applies to whichever response was chosen, except a reset, which has no body.
  if (replies_[int(*step)].cutBody && !fault.reset) cutShort(r);
  // The stall delays every outcome, a reset included.
  r.delay = fault.stall;
  return r;
}

HttpResponse DeviceService::checktok() {
  JsonWriter w;
  // nopass is 1 exactly when the device has no password.
  w.beginObject()
      .field("nopass", config_.device.Password.empty() ? 1 : 0)
      .field("tglist", config_.tgList)
      .endObject();
  return jsonResponse(w.take());
}

HttpResponse DeviceService::gettok() {
  // Each gettok replaces the previous token, so only the latest one can log in; every token is
  // also kept in issued_.
  token_ = randomText(32, "0123456789abcdef");
  issued_.push_back(token_);
  JsonWriter w;
  w.beginObject().field("token", token_).endObject();
  return jsonResponse(w.take());
}

HttpResponse DeviceService::login(const std::string& body) {
  std::string token, digest;
  Error e = readJsonObject(body, [&](const JsonObject& o) {
    o.get("token", token);
    o.get("digest", digest);
  });
  // A body that is not a JSON object gets 400 before any token check.
  if (e) return status(400);
  // "nopass" devices expect the digest of the token alone.
  if (token_.empty() || token != token_ || digest != sha256Hex(token_ + config_.device.Password)) {
    logLine("device " + config_.device.UID + ": login refused");
    return status(401);
  }
  token_.clear();  // one login per token
  JsonWriter payload;
  payload.beginObject()
      .field("uid", config_.device.UID)
      .field("iat", int64_t(std::time(nullptr)))
      .endObject();
  // Header and payload are base64url without padding; the signature is 43 random base64url
  // characters, the length 32 bytes take in that encoding.
  std::string jwt =
      base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(payload.str()) + "." +
      randomText(43, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
  jwts_.push_back(jwt);
  issued_.push_back(jwt);
  // Keeps the 8 most recent JWTs.
  if (jwts_.size() > keptJwts) jwts_.erase(jwts_.begin());
  JsonWriter w;
  w.beginObject().field("hostname", config_.device.Name).field("jwt", jwt).endObject();
  return jsonResponse(w.take());
}

HttpResponse DeviceService::check() {
  // The device reports its model as product plus hardware version.
  std::string product = config_.device.Product, hwver;
  if (product == "kvn-zne-pro-1.0" || product == "kvn-zne-std-1.0") {
    // "kvn-zne-" is 8 characters, so "kvn-zne-pro-1.0" gives hwver "pro" and product
    // "kvn-zne-1.0"; other products keep their name with an empty hwver.
    hwver = product.substr(8, 3);
    product = "kvn-zne-1.0";
  }
  JsonWriter w;
  w.beginObject()
      .field("uid", config_.device.UID)
      .field("product", product)
      .field("hostname", config_.device.Name)
      .field("hwver", hwver)
      .endObject();
  return jsonResponse(w.take());
}

WebSocketAnswer DeviceService::acceptWs(const HttpRequest& request,
                                        const std::vector<std::string>& offered, bool primary) {
  std::lock_guard g(mutex_);
  // Upgrades are recorded as "WS <target>", next to the HTTP entries.
  targets_.push_back("WS " + request.target);
  WebSocketAnswer a;
  StepFault fault = faults_[int(DeviceStep::upgrade)];
  // The stall also delays refusals; a reset sets it back to zero.
  a.refusal.delay = fault.stall;
  if ((primary && primaryUnreachable_) || fault.reset || rebootingInternal(Clock::now())) {
    a.refusal.resetConnection = true;
    a.refusal.delay = {};
    return a;
  }
  if (fault.status) {
    a.refusal.status = fault.status;
    return a;
  }
  // A target of "/<jwt>" yields the JWT. "/" yields "", which is never a login's JWT, so it gets
  // 401.
  std::string jwt = request.target.size() > 1 ? request.target.substr(1) : "";
  if (std::find(jwts_.begin(), jwts_.end(), jwt) == jwts_.end()) {
    a.refusal.status = 401;
    return a;
  }
  // This check comes after the JWT check, so a bad JWT gets 401 even without the subprotocol.
  if (std::find(offered.begin(), offered.end(), subprotocol) == offered.end()) {
    a.refusal.status = 400;
    return a;
  }
  a.accept = true;
  a.subprotocol = subprotocol;
  a.delay = fault.stall;
  return a;
}

void DeviceService::onSession(std::shared_ptr<WsSession> session) {
  auto c = std::make_shared<Client>();
  c->ws = session;
  std::vector<std::shared_ptr<Client>> older;
  {
    std::lock_guard g(mutex_);
    // After stop, new sessions are reset at once.
    if (stopping_) {
      session->resetConnection();
      return;
    }
    // New sessions take the current ping setting.
    session->setAnswerPings(answerPings_);
    // Finished clients are joined and dropped here; the rest are gathered so that the new session
    // can take over from them.
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->done) {
        (*it)->worker.join();
        it = clients_.erase(it);
      } else {
        older.push_back(*it++);
      }
    }
    clients_.push_back(c);
    ++sessions_;
    // The worker starts under the mutex after the client is listed, so stop always finds it.
    c->worker = std::thread(&DeviceService::runSession, this, c);
  }
  // Wakes waitSessions.
  changed_.notify_all();
  // The device serves one client: a newer login takes the session over.
  for (auto& o : older) o->ws->close(4000, takenOverReason);
}

// The simulator's threads are named "sim-*", so that a benchmark running
// it in the program's process tells its cost apart.
void DeviceService::runSession(std::shared_ptr<Client> c) {
  pthread_setname_np(pthread_self(), "sim-session");
  WsSession& ws = *c->ws;
  logLine("device " + config_.device.UID + ": session opened");
  std::vector<SimCall> recent;
  {
    std::lock_guard g(mutex_);
    // The snapshot and the greeted flag change together under the mutex; the greeting itself goes
    // out after the lock is released.
    recent = traffic_.calls();
    c->greeted = true;
  }
  sendGreeting(ws, recent);
  for (;;) {
    {
      std::lock_guard g(mutex_);
      if (stopping_) break;
    }
    // Without voice, the worker polls every 50 ms, so stop, reboot and queued messages are noticed
    // within that time.
    auto wait = 50ms;
    const bool voice = c->webAudio && voiceOn_;
    if (voice) {
      // With voice, it waits until the next frame is due, or not at all if the frame is overdue.
      wait =
          std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(c->nextFrame - Clock::now()));
    }
    auto m = ws.receive(wait);
    // A timeout alone does not end the loop; only a closed socket does.
    if (!m && !ws.open()) break;
    bool reboot;
    {
      std::lock_guard g(mutex_);
      // The reboot close happens once per client, and only when the reboot time has passed and the
      // session opened before it.
      reboot =
          !c->rebootClosed && rebootAt_ && Clock::now() >= *rebootAt_ && c->openedAt < *rebootAt_;
      if (reboot) c->rebootClosed = true;
    }
    if (reboot) ws.close(closeGoingAway, "Rebooting");
    if (m && m->binary) handleBinary(*c, m->data);
    if (m && !m->binary) handleText(*c, m->data);
    std::deque<std::string> out;
    {
      std::lock_guard g(mutex_);
      // The outbox is taken under the mutex and sent outside it.
      out.swap(c->outbox);
    }
    for (const auto& text : out) ws.sendText(text);
    // Web audio may have been turned off by the request just handled.
    if (voice && c->webAudio && Clock::now() >= c->nextFrame) {
      sendVoiceFrame(*c);
      // Adding the interval, not now plus interval, keeps a steady cadence.
      c->nextFrame += config_.voiceInterval;
      // After a stall, go on from now instead of sending a burst.
      if (c->nextFrame < Clock::now()) c->nextFrame = Clock::now() + config_.voiceInterval;
    }
  }
  // 1006 when the client sent no close code.
  const int code = ws.clientCloseCode().value_or(1006);
  logLine("device " + config_.device.UID + ": session closed (" + std::to_string(code) + ")");
  {
    std::lock_guard g(mutex_);
    clientCloseCodes_.push_back(code);
  }
  changed_.notify_all();
  // After this, onSession may join this thread.
  c->done = true;
}

// Order: stored calls, recent simulated calls, "calllogend", then state, connector and
// connectedto.
void DeviceService::sendGreeting(WsSession& ws, const std::vector<SimCall>& recent) {
  for (const auto& call : storedCalls(unixNow())) ws.sendText(callLogJson(call));
  for (const auto& call : recent) ws.sendText(callLogJson(call));
  ws.sendText(R"({"type":"calllogend"})");
  int connector;
  {
    std::lock_guard g(mutex_);
    // Read under the mutex, since handleText and switchConnector change it.
    connector = connectorCode_;
  }
  JsonWriter state, conn, to;
  ws.sendText(state.beginObject()
                  .field("type", "state")
                  .field("state", config_.stateCode)
                  .endObject()
                  .take());
  ws.sendText(
      conn.beginObject().field("type", "connector").field("id", connector).endObject().take());
  ws.sendText(to.beginObject()
                  .field("type", "connectedto")
                  .field("to", config_.connectedTo)
                  .field("server", "")
                  .field("read_only", 0)
                  .endObject()
                  .take());
}

void DeviceService::handleText(Client& c, const std::string& text) {
  DeviceRequest r;
  Error e = readJsonObject(text, [&](const JsonObject& o) {
    o.get("type", r.type);
    o.get("cgi", r.cgi);
    o.get("data", r.data);
    // The id is kept as raw JSON text and echoed verbatim, number or string; a missing id is
    // echoed as 0.
    if (auto id = o.find("id")) r.id = id->dump();
  });
  if (e) {
    logLine("device " + config_.device.UID + ": undecodable request: " + e.text());
    return;
  }
  bool bad;
  {
    std::lock_guard g(mutex_);
    requests_.push_back(r);
    // Requests for never-answered cgis are recorded but get no reply.
    if (neverAnswer_.count(r.cgi)) return;
    bad = badReply_.count(r.cgi) > 0;
  }
  // Only type "post" passes its data; any other type is answered as a get.
  std::string resp = reply(c, r.cgi, r.type == "post" ? r.data : "");
  if (bad) resp = integersAsStrings(resp);
  JsonWriter w;
  w.beginObject().field("type", "resp").key("id").raw(r.id.empty() ? "0" : r.id);
  w.key("resp").raw(resp).endObject();
  c.ws->sendText(w.take());
  // The device's own connector announcement follows the "resp" record.
  if (r.cgi == "connector" && r.type == "post") {
    // The device also announces its new connector.
    JsonWriter push;
    push.beginObject().field("type", "connector");
    {
      std::lock_guard g(mutex_);
      push.field("id", connectorCode_);
    }
    c.ws->sendText(push.endObject().take());
  }
}

// The "resp" record for a request; data is "" for a "get".
std::string DeviceService::reply(Client& c, const std::string& cgi, const std::string& data) {
  JsonReader reader;
  JsonObject in;
  // Data counts as readable when it is empty or parses without error; unreadable post data leaves
  // "in" empty, so fields keep their defaults.
  bool readable = data.empty() || !reader.parse(data);
  if (!data.empty() && readable) in = reader.rootObject();
  JsonWriter w;
  w.beginObject();
  // From here the branches touch shared state, so the lock holds to the return.
  std::lock_guard g(mutex_);
  if (cgi == "check") {
    w.field("fwver", fwver_).endObject();
  } else if (cgi == "webaudio") {
    // -1 means absent: a field changes only when the request sets it.
    int64_t enable = -1, mic = -1;
    in.get("enable", enable);
    in.get("enable_mic", mic);
    if (enable >= 0) {
      // Turning audio on schedules the first frame one interval ahead; if audio is already on, the
      // schedule is kept.
      if (enable > 0 && !c.webAudio) c.nextFrame = Clock::now() + config_.voiceInterval;
      c.webAudio = enable > 0;
    }
    if (mic >= 0) c.micEnabled = mic > 0;
    w.field("enabled", c.webAudio ? 1 : 0)
        .field("mic_enabled", c.micEnabled ? 1 : 0)
        .field("mic_can_be_disabled", 1)
        .endObject();
  } else if (cgi == "cpsettings") {
    int64_t active = -1;
    in.get("active_cp", active);
    bool post = !data.empty();
    bool reboot = false;
    // An index outside profileNames is ignored but still answered. A reboot follows only a switch
    // to a different profile while rebootOnSwitch_ is set.
    if (post && active >= 0 && size_t(active) < config_.profileNames.size()) {
      reboot = rebootOnSwitch_ && active != activeProfile_;
      activeProfile_ = int(active);
    }
    // The reboot window opens after the close delay.
    if (reboot) rebootAt_ = Clock::now() + rebootCloseDelay_;
    // "reboot" appears only in replies to a post.
    if (post) w.field("reboot", reboot ? 1 : 0);
    return profilesJson(w, activeProfile_, config_.profileNames);
  } else if (cgi == "micsettings") {
    if (!data.empty() && readable) {
      MicSettings m;
      readJsonObject(micSettings_, [&](const JsonObject& o) { readMic(o, m); });
      readMic(in, m);
      // The merged settings are stored only if the posted data parsed.
      if (reader.ok()) micSettings_ = micJson(m);
    }
    return micSettings_;
  } else if (cgi == "connector") {
    int chosen = connectorCode_;
    in.get("connector", chosen);
    // A set connectorReply_ replaces the requested code: posting 3 with the reply set to 7 stores
    // and answers 7.
    connectorCode_ = connectorReply_.value_or(chosen);
    w.field("connector", connectorCode_).endObject();
  } else {
    // An unknown cgi is answered with {}.
    w.endObject();
  }
  return w.take();
}

void DeviceService::handleBinary(Client& c, const std::string& bytes) {
  UplinkFrame f;
  // Header: a type byte, then a big-endian 16-bit length, then the payload. The length is
  // recorded, not checked. Shorter messages are kept whole with the default type.
  if (bytes.size() >= 3) {
    f.type = uint8_t(bytes[0]);
    f.length = (uint8_t(bytes[1]) << 8) | uint8_t(bytes[2]);
    f.payload = bytes.substr(3);
  } else {
    f.payload = bytes;
  }
  {
    std::lock_guard g(mutex_);
    uplink_.push_back(f);
  }
  // Types 0 and 1 count as audio; type 1 also ends a transmission.
  if (f.type == 0 || f.type == 1) {
    ++c.txFrames;
    c.txBytes += f.payload.size();
  }
  if (f.type == 1) {
    logLine("device " + config_.device.UID + ": transmission of " + std::to_string(c.txFrames) +
            " frames, " + std::to_string(c.txBytes / 16) + " ms of audio");
    c.txFrames = c.txBytes = 0;
  }
}

void DeviceService::sendVoiceFrame(Client& c) {
  // A 2-byte big-endian sequence number, then 160 big-endian 16-bit samples: 322 bytes.
  std::string frame;
  frame.reserve(2 + 2 * samplesPerFrame);
  frame += char(c.frameSeq >> 8);
  frame += char(c.frameSeq & 0xff);
  ++c.frameSeq;
  constexpr unsigned period = 200;  // 11 whole cycles of 440 Hz
  for (int i = 0; i < samplesPerFrame; ++i) {
    // The sample rate is 8000 per second; toneIndex wraps at 200 samples, so the phase restarts
    // exactly on a whole cycle.
    double phase = 2 * M_PI * toneHz * double(c.toneIndex) / 8000;
    c.toneIndex = (c.toneIndex + 1) % period;
    auto s = int16_t(std::lround(toneLevel * std::sin(phase)));
    frame += char(uint16_t(s) >> 8);
    frame += char(uint16_t(s) & 0xff);
  }
  c.ws->sendBinary(frame);
}

void DeviceService::setStepFault(DeviceStep step, StepFault fault) {
  std::lock_guard g(mutex_);
  // Takes effect on the next request for that step.
  faults_[int(step)] = fault;
}

StepFault DeviceService::stepFault(DeviceStep step) const {
  std::lock_guard g(mutex_);
  return faults_[int(step)];
}

void DeviceService::setStepReply(DeviceStep step, StepReply reply) {
  std::lock_guard g(mutex_);
  replies_[int(step)] = std::move(reply);
}

void DeviceService::clearFaults() {
  std::lock_guard g(mutex_);
  // Restores the defaults: reboot on switch, reachable primary, answered pings on open sessions
  // too. fwver, reboot times and recorded history stay.
  for (auto& f : faults_) f = {};
  for (auto& r : replies_) r = {};
  neverAnswer_.clear();
  badReply_.clear();
  connectorReply_.reset();
  rebootOnSwitch_ = true;
  primaryUnreachable_ = false;
  answerPings_ = true;
  for (auto& c : clients_) c->ws->setAnswerPings(true);
}

void DeviceService::setAnswerPings(bool answer) {
  std::lock_guard g(mutex_);
  answerPings_ = answer;
  // Also applies to sessions already open.
  for (auto& c : clients_) c->ws->setAnswerPings(answer);
}

void DeviceService::setNeverAnswer(const std::string& cgi, bool never) {
  std::lock_guard g(mutex_);
  if (never) {
    neverAnswer_.insert(cgi);
  } else {
    neverAnswer_.erase(cgi);
  }
}

void DeviceService::setPrimaryUnreachable(bool unreachable) {
  std::lock_guard g(mutex_);
  primaryUnreachable_ = unreachable;
}

void DeviceService::setFwver(int fwver) {
  std::lock_guard g(mutex_);
  fwver_ = fwver;
}

void DeviceService::setBadReply(const std::string& cgi, bool bad) {
  std::lock_guard g(mutex_);
  if (bad) {
    badReply_.insert(cgi);
  } else {
    badReply_.erase(cgi);
  }
}

void DeviceService::setConnectorReply(std::optional<int> connector) {
  std::lock_guard g(mutex_);
  connectorReply_ = connector;
}

void DeviceService::setRebootOnProfileSwitch(bool reboot) {
  std::lock_guard g(mutex_);
  rebootOnSwitch_ = reboot;
}

void DeviceService::setRebootTimes(std::chrono::milliseconds closeDelay,
                                   std::chrono::milliseconds downtime) {
  std::lock_guard g(mutex_);
  rebootCloseDelay_ = closeDelay;
  rebootDowntime_ = downtime;
}

bool DeviceService::rebooting() const {
  std::lock_guard g(mutex_);
  return rebootingInternal(Clock::now());
}

bool DeviceService::rebootingInternal(Clock::time_point now) const {
  // A half-open window: with rebootAt_ at t and a 2 s downtime, rebooting runs from t until just
  // before t + 2 s.
  return rebootAt_ && now >= *rebootAt_ && now < *rebootAt_ + rebootDowntime_;
}

bool DeviceService::closeSessions(uint16_t code, const std::string& reason, CloseEnd end) {
  std::vector<std::shared_ptr<Client>> open;
  {
    // The open clients are copied under the mutex and closed outside it; the result is true if any
    // close returned true.
    std::lock_guard g(mutex_);
    for (auto& c : clients_)
      if (c->ws->open()) open.push_back(c);
  }
  std::string why = reason.empty() && code == 4000 ? takenOverReason : reason;
  bool any = false;
  for (auto& c : open) any = c->ws->close(code, why, end) || any;
  return any;
}

bool DeviceService::sendUndecodable() {
  std::vector<std::shared_ptr<Client>> open;
  {
    std::lock_guard g(mutex_);
    for (auto& c : clients_)
      if (c->ws->open()) open.push_back(c);
  }
  bool any = false;
  // A state message cut off in mid-object, so it is not complete JSON.
  for (auto& c : open) any = c->ws->sendText(R"({"type":"state","state":)") || any;
  return any;
}

bool DeviceService::sendMessage(const std::string& text) {
  std::lock_guard g(mutex_);
  bool any = false;
  for (auto& c : clients_) {
    // Queued rather than sent; each worker sends it on its next pass, after its greeting.
    if (c->done || !c->ws->open()) continue;
    c->outbox.push_back(text);
    any = true;
  }
  return any;
}

bool DeviceService::switchConnector(int connector) {
  {
    std::lock_guard g(mutex_);
    // Stored before the announcement, so later greetings and connector replies carry the new code.
    connectorCode_ = connector;
  }
  JsonWriter w;
  return sendMessage(
      w.beginObject().field("type", "connector").field("id", connector).endObject().take());
}

std::vector<std::string> DeviceService::stepTraffic() {
  // Read before locking; the messages go to greeted, live clients and are also returned.
  uint32_t now = unixNow();
  std::lock_guard g(mutex_);
  auto messages = traffic_.step(now);
  for (auto& c : clients_) {
    if (!c->greeted || c->done) continue;
    c->outbox.insert(c->outbox.end(), messages.begin(), messages.end());
  }
  return messages;
}

void DeviceService::setVoice(bool on) {
  voiceOn_ = on;
}

void DeviceService::setCallTraffic(bool on) {
  std::lock_guard g(mutex_);
  trafficOn_ = on;
  // The thread is started once, and never after stop; turning traffic off leaves it running while
  // runTraffic skips the steps.
  if (on && !stopping_ && !trafficThread_.joinable())
    trafficThread_ = std::thread(&DeviceService::runTraffic, this);
}

void DeviceService::runTraffic() {
  pthread_setname_np(pthread_self(), "sim-traffic");
  kvn::Clock& clk = clock();
  // At least 1 ms, so a zero period cannot spin.
  const auto period = std::max<kvn::Clock::Duration>(config_.callPeriod, 1ms);
  std::unique_lock l(trafficWake_->mutex);
  auto next = clk.now() + period;
  while (!trafficStop_) {
    clk.waitUntil(trafficWake_, next);
    // Early wakeups loop back to wait again.
    if (trafficStop_ || clk.now() < next) continue;
    next += period;
    // After falling behind, the next step is counted from now instead of catching up in a burst.
    if (next <= clk.now()) next = clk.now() + period;
    // The wake lock is released while stepping, so stop() can set trafficStop_ and wake this
    // thread meanwhile.
    l.unlock();
    bool on;
    {
      std::lock_guard g(mutex_);
      on = trafficOn_;
    }
    if (on) stepTraffic();
    l.lock();
  }
}

kvn::Clock& DeviceService::clock() const {
  // The config's clock when one is set, otherwise the real clock.
  return config_.clock ? *config_.clock : realClock();
}

uint32_t DeviceService::unixNow() const {
  using namespace std::chrono;
  // Wall-clock seconds since the epoch, truncated to 32 bits.
  return uint32_t(duration_cast<seconds>(clock().wallNow().time_since_epoch()).count());
}

std::vector<UplinkFrame> DeviceService::uplink() const {
  std::lock_guard g(mutex_);
  return uplink_;
}

std::vector<DeviceRequest> DeviceService::requests() const {
  std::lock_guard g(mutex_);
  return requests_;
}

std::vector<std::string> DeviceService::httpTargets() const {
  std::lock_guard g(mutex_);
  return targets_;
}

size_t DeviceService::sessionsStarted() const {
  std::lock_guard g(mutex_);
  return sessions_;
}

std::vector<int> DeviceService::clientCloseCodes() const {
  std::lock_guard g(mutex_);
  return clientCloseCodes_;
}

bool DeviceService::waitSessions(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  // Counts sessions started, not open ones; onSession and each session's end notify.
  return changed_.wait_for(l, timeout, [&] { return sessions_ >= n; });
}

std::string DeviceService::lastJwt() const {
  std::lock_guard g(mutex_);
  // Empty before any login.
  return jwts_.empty() ? "" : jwts_.back();
}

std::vector<std::string> DeviceService::issuedSecrets() const {
  // Every gettok token and JWT, including JWTs already pushed out of jwts_.
  std::lock_guard g(mutex_);
  return issued_;
}

void DeviceService::stop() {
  {
    std::lock_guard g(trafficWake_->mutex);
    // Set under the wake mutex before waking, so runTraffic cannot miss it between its check and
    // its wait.
    trafficStop_ = true;
    clock().wake(*trafficWake_);
  }
  std::thread traffic;
  std::list<std::shared_ptr<Client>> clients;
  {
    std::lock_guard g(mutex_);
    // Makes onSession reset new sessions and the workers leave their loops.
    stopping_ = true;
    clients.swap(clients_);
    traffic.swap(trafficThread_);
  }
  if (traffic.joinable()) traffic.join();
  for (auto& c : clients) {
    // The reset ends a worker blocked in receive, so the join can finish.
    c->ws->resetConnection();
    if (c->worker.joinable()) c->worker.join();
  }
}

DeviceServer::DeviceServer(DeviceConfig config, const std::string& address, uint16_t port,
                           const std::string& fallbackAddress)
    : service_(std::move(config)) {
  // The primary flag travels into both handlers, so the unreachable fault hits only the primary
  // server.
  auto serve = [this](const std::string& addr, uint16_t p, bool primary) {
    WebSocketHandler ws;
    ws.accept = [this, primary](const HttpRequest& r, const std::vector<std::string>& offered) {
      return service_.acceptWs(r, offered, primary);
    };
    ws.onSession = [this](std::shared_ptr<WsSession> s) { service_.onSession(std::move(s)); };
    return std::make_unique<HttpServer>(
        addr, p, [this, primary](const HttpRequest& r) { return service_.handle(r, primary); },
        std::nullopt, std::move(ws));
  };
  primary_ = serve(address, port, true);
  if (fallbackAddress.empty()) return;
  try {
    // The fallback tries the primary's port on its own address and takes any free port if that one
    // is in use there.
    fallback_ = serve(fallbackAddress, primary_->port(), false);
  } catch (const std::exception&) {
    fallback_ = serve(fallbackAddress, 0, false);  // that port is taken there
  }
}

DeviceServer::~DeviceServer() {
  stop();
}

static std::string hostPort(const HttpServer& s) {
  // Addresses with ':' are bracketed: "::1" on port 8080 gives "[::1]:8080".
  std::string host =
      s.address().find(':') != std::string::npos ? "[" + s.address() + "]" : s.address();
  return host + ":" + std::to_string(s.port());
}

std::string DeviceServer::address() const {
  return hostPort(*primary_);
}

std::string DeviceServer::fallbackAddress() const {
  return fallback_ ? hostPort(*fallback_) : "";
}

void DeviceServer::stop() {
  // The servers stop first, so no new request or session reaches the service while it stops.
  primary_->stop();
  if (fallback_) fallback_->stop();
  service_.stop();
}

DeviceConfig plusDeviceConfig(const SimDevice& device) {
  // All other fields keep the DeviceConfig defaults.
  DeviceConfig c;
  c.device = device;
  return c;
}

}  // namespace kvn::sim
