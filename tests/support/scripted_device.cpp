/*
 * Runs a scripted device on top of a real SessionFixture. Each dial creates a fresh ScriptedWs,
 * and a background thread polls what the session writes on the newest socket. That thread answers
 * the set-up requests itself and records every other request, which the test answers later by its
 * id. UI work is queued under the same mutex and runs only when the test calls runPosted or until.
 */
#include "support/scripted_device.h"

#include "platform/json.h"

namespace kvn::test {

using namespace std::chrono_literals;

// Each dial makes a new socket with a greeting already queued, so the read loop starts on it at
// once. The socket joins dialled_ and becomes the one that ws() and serve follow.
ScriptedDevice::ScriptedDevice(scriptedDeviceSetup setup) : setup_(std::move(setup)) {
  sessionFixtureOptions o;
  o.dialer = [this](const std::string&, const WsDialOptions&) {
    auto ws = std::make_shared<ScriptedWs>();
    JsonWriter w;
    ws->pushText(w.beginObject()
                     .field("type", "connector")
                     .field("id", setup_.connector)
                     .endObject()
                     .take());
    ws->pushText(R"({"type":"state","state":15})");
    std::lock_guard g(mutex_);
    dialled_.push_back(ws);
    return WsDialResult{WsFailure::None, {}, 0, ws};
  };
  o.log = log.sink();
  f = std::make_unique<SessionFixture>(o);
  // The serve thread starts only after f exists; both the dialer and serve read setup_, which is
  // const.
  server_ = std::thread([this] { serve(); });
}

ScriptedDevice::~ScriptedDevice() {
  stop();
}

void ScriptedDevice::stop() {
  // The fixture goes first while serve keeps running, so requests written during its teardown are
  // still served. Only then does the loop stop and join.
  f.reset();
  stop_ = true;
  if (server_.joinable()) server_.join();
}

bool ScriptedDevice::connect() {
  f->conn->activate(f->uid(), false);
  return eventuallyHolds([&] {
    auto p = f->ui->pages();
    connectionStateType s = f->conn->stateCopy();
    return !p.empty() && p.back() == "connect" && s.profileNames == setup_.profiles &&
           s.connectorCode == setup_.connector && s.micSettings != connectionMicSettings{};
  });
}

void ScriptedDevice::serve() {
  std::shared_ptr<ScriptedWs> at;
  size_t seen = 0;
  // seen indexes texts() of the current socket; a new dial resets it to 0, so each socket's writes
  // are served once from its start.
  while (!stop_) {
    std::shared_ptr<ScriptedWs> now = ws();
    if (now != at) {
      at = now;
      seen = 0;
    }
    std::vector<std::string> texts = at ? at->texts() : std::vector<std::string>{};
    for (; seen < texts.size(); ++seen) serveText(*at, texts[seen]);
    std::this_thread::sleep_for(1ms);
  }
}

void ScriptedDevice::serveText(ScriptedWs& ws, const std::string& text) {
  scriptedRequest r;
  // A true result from readJsonObject drops the text with no reply and no record.
  if (readJsonObject(text, [&](const JsonObject& o) {
        o.get("type", r.type);
        o.get("cgi", r.cgi);
        o.get("data", r.data);
        o.get("id", r.id);
      }))
    return;
  std::string resp;
  // Example: {"type":"get","cgi":"check","id":7} gets back
  // {"type":"resp","id":7,"resp":{"fwver":28}}.
  if (r.cgi == "check") {
    resp = R"({"fwver":28})";
  } else if (r.cgi == "webaudio") {
    resp = R"({"enabled":1,"mic_enabled":0,"mic_can_be_disabled":1})";
  } else if (r.cgi == "cpsettings" && r.type == "get") {
    JsonWriter w;
    w.beginObject().field("active_cp", setup_.activeProfile).key("cp_names").beginArray();
    for (const auto& n : setup_.profiles) w.value(n);
    resp = w.endArray().endObject().take();
  } else if (r.cgi == "micsettings" && r.type == "get") {
    resp = setup_.micSettings;
  } else {
    // Anything else waits in requests_ for answer or answerWith.
    std::lock_guard g(mutex_);
    requests_.push_back(r);
    return;
  }
  ws.pushText(R"({"type":"resp","id":)" + std::to_string(r.id) + R"(,"resp":)" + resp + "}");
}

std::vector<scriptedRequest> ScriptedDevice::requests(const std::string& cgi) const {
  std::lock_guard g(mutex_);
  std::vector<scriptedRequest> out;
  for (const auto& r : requests_)
    if (r.cgi == cgi) out.push_back(r);
  return out;
}

bool ScriptedDevice::answer(const std::string& cgi, const std::string& resp) {
  return answerWith(cgi, [&](std::int64_t id) {
    return R"({"type":"resp","id":)" + std::to_string(id) + R"(,"resp":)" + resp + "}";
  });
}

bool ScriptedDevice::answerWith(const std::string& cgi,
                                const std::function<std::string(std::int64_t id)>& makeMessage) {
  // Requests are never removed, so calling again with no newer request of that name answers the
  // same id again. ws() must already hold a dialled socket.
  if (!eventuallyHolds([&] { return !requests(cgi).empty(); })) return false;
  ws()->pushText(makeMessage(requests(cgi).back().id));
  return true;
}

void ScriptedDevice::push(const std::string& msg) {
  static std::atomic<int> marker{5000};
  // marker is shared by every ScriptedDevice in the process, so each push gets its own code; the
  // first push sends state 5001. The wait's result is dropped.
  const int m = ++marker;
  ws()->pushText(msg);
  // A state message behind it marks the handling of msg as done.
  ws()->pushText(R"({"type":"state","state":)" + std::to_string(m) + "}");
  eventuallyHolds([&] { return f->conn->stateCopy().stateCode == m; });
}

std::shared_ptr<ScriptedWs> ScriptedDevice::ws() const {
  std::lock_guard g(mutex_);
  return dialled_.empty() ? nullptr : dialled_.back();
}

size_t ScriptedDevice::dials() const {
  std::lock_guard g(mutex_);
  return dialled_.size();
}

std::function<void(std::function<void()>)> ScriptedDevice::post() {
  return [this](std::function<void()> fn) {
    std::lock_guard g(mutex_);
    posted_.push_back(std::move(fn));
  };
}

// Each task runs outside the lock, so it may post more work; that work runs in this same call
// before it returns.
void ScriptedDevice::runPosted() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard g(mutex_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

bool ScriptedDevice::until(const std::function<bool()>& pred) {
  // Posted work runs before each test of pred, so replies that the UI handles through post count.
  return eventuallyHolds([&] {
    runPosted();
    return pred();
  });
}

}  // namespace kvn::test
