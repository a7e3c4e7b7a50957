// The session's WebSocket: the dial, the set-up of a new connection, and
// the read loop with its dispatch of the device's messages.
#include <map>

#include "platform/host_port.h"
#include "platform/json.h"
#include "platform/task.h"
#include "platform/utf8.h"
#include "veru/cgi_req_handler.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/ws.h"

namespace kvn {

cancelFunc connectionType::wsConnect(const std::string& address, const std::string& jwt,
                                     wsConnectDoneFunc done) {
  // The attempt and device are captured under the mutex, so a later currentInternal check can tell
  // whether a newer attempt replaced this one.
  attemptRef a;
  {
    MutexLock g(mutex);
    a = {attempt_, state.uid};
  }
  return wsConnectFor(a, address, jwt, std::move(done));
}

cancelFunc connectionType::wsConnectFor(const attemptRef& a, const std::string& address,
                                        const std::string& jwt, wsConnectDoneFunc done) {
  // The JWT becomes the request line's path: only its own characters go in.
  Error bad = validateHostPort(address);
  // The token is checked only when the address is valid, so the address's error is the one
  // reported.
  if (!bad && !isJwtText(jwt)) bad = Error("the device sent an invalid session token");
  // Bad input never dials: done runs first, then the error is shown only if the attempt is still
  // current, and an empty cancel function is returned.
  if (bad) {
    done(bad);
    showErrorIfCurrent(a, bad);
    return {};
  }
  // The watcher task cancels the dial's token once the deadline's wait returns. The returned
  // function cancels the deadline, not the dial, and dialTask treats any deadline that is no
  // longer Running as over.
  auto deadline = std::make_shared<Deadline>(*opts_.clock, opts_.dialTimeout);
  auto cancel = std::make_shared<WsCancel>();
  startTask("kvn-dial-time", [deadline, cancel] {
    deadline->wait();
    cancel->cancel();
  });
  startTask("kvn-ws", [this, a, address, jwt, done = std::move(done), deadline, cancel] {
    dialTask(a, address, jwt, done, deadline, cancel);
  });
  return [deadline] { deadline->cancel(); };
}

void connectionType::dialTask(attemptRef a, std::string address, std::string jwt,
                              wsConnectDoneFunc done, std::shared_ptr<Deadline> deadline,
                              std::shared_ptr<CancelToken> cancel) {
  WsDialOptions o;
  {
    MutexLock g(mutex);
    o.subprotocol = state.wsSubprotocol;  // empty: no subprotocol header at all
  }
  o.handshakeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.dialTimeout);
  o.writeTimeout = opts_.writeTimeout;
  o.readMessageMax = opts_.readMessageMax;
  o.cancel = cancel;
  WsDialResult r = opts_.dialer("ws://" + address + "/" + jwt, o);
  // The state is read before cancel, which would change it.
  const Deadline::State st = deadline->state();
  deadline->cancel();  // ends the watch

  // Timed out means the deadline expired, or it was still running and the dialer reported its own
  // handshake timeout. A deadline cancelled by the caller while the dialer reports Timeout counts
  // as cancelled, not timed out.
  const bool timedOut = st == Deadline::State::Expired ||
                        (st == Deadline::State::Running && r.failure == WsFailure::Timeout);
  // Once the deadline is over, even a successful dial is closed and reported as over.
  if (st != Deadline::State::Running || r.failure == WsFailure::Timeout ||
      r.failure == WsFailure::Cancelled) {
    if (r.conn) r.conn->close();
    Error e = timedOut ? Error("Timeout") : Error("cancelled");
    done(e);
    // Only time-outs are shown; a cancellation ends silently.
    if (timedOut) showErrorIfCurrent(a, e);
    return;
  }
  if (!r.ok()) {
    done(r.error);
    showErrorIfCurrent(a, r.error);
    return;
  }
  bool current;
  {
    MutexLock g(mutex);
    current = currentInternal(a);
    // The connection is stored under the same lock as the currency check, so no newer attempt can
    // slip in between.
    if (current) wsConn = r.conn;
  }
  if (!current) {
    r.conn->close();
    done(Error("cancelled"));
    return;
  }
  // readLoop blocks until this connection fails, is replaced or gets an undecodable message; the
  // reconnect check then runs for this connection.
  done({});
  setUp(r.conn, address);
  readLoop(r.conn);
  reconnectIfNeededFor(r.conn);
}

void connectionType::setUp(const std::shared_ptr<WebSocket>& conn, const std::string& address) {
  // Our client offers no compression, so there is none to turn off.
  sessionHooks h;
  {
    MutexLock g(mutex);
    // Already replaced by a newer attempt: nothing of this connection is set up.
    if (wsConn != conn) return;
    state.deviceAddr = address;
    // The hooks are copied so they run without the mutex held.
    h = hooks_;
  }
  const std::function<void()> steps[] = {
      [&] {
        if (h.flushCsd) h.flushCsd();
      },
      [&] {
        pinger.init();
        conn->setPongHandler([this](std::string_view payload) { pinger.gotPong(payload); });
        pool_->init();
      },
      [&] {
        // Offline until the device's "calllogend" message, which callLogEnd turns into online.
        if (h.setOnline) h.setOnline(false);
      },
      [&] {
        // The three set-up requests are sent only from the firmware check's success callback.
        ws_->checkFWVersion([this] {
          ws_->enableWebAudio();
          ws_->getCPSettings();
          ws_->getMicSettings();
        });
      },
  };
  // A newer attempt may take over between any two steps: a replaced
  // connection's set-up stops, so nothing of it reaches the newer session.
  for (const auto& step : steps) {
    if (!isCurrentConn(conn)) return;
    step();
  }
}

bool connectionType::isCurrentConn(const std::shared_ptr<WebSocket>& conn) {
  MutexLock g(mutex);
  return wsConn == conn;
}

void connectionType::readLoop(const std::shared_ptr<WebSocket>& conn) {
  resampler rs;  // the downlink filter starts from rest with each connection
  while (isCurrentConn(conn)) {
    WsReadResult r = conn->read();
    if (!r.ok()) {
      // Close code 4000 from the peer means another client took the device.
      if (r.peerClosed && r.closeCode == 4000) endedByCloseCode4000(conn);
      return;
    }
    if (r.message.binary) {
      handleVoiceFrame(r.message.data, rs);
      continue;
    }
    bool end = false;
    // The JSON reader refuses lone surrogates, which radio text may hold.
    handleText(conn, jsonWithoutLoneSurrogates(r.message.data), end);
    // An undecodable text message ends the read loop, which leads to the reconnect check.
    if (end) return;
  }
}

void connectionType::endedByCloseCode4000(const std::shared_ptr<WebSocket>& conn) {
  runLocked([&](Finish& fin) REQUIRES(mutex) {
    // Only the current session's; a replaced one ends quietly.
    if (wsConn != conn) return;
    showConnectionErrorInternal(fin, Error("Connection is used from another location."));
    deactivateInternal(fin);
    // The UI pointer is atomic and may be unset; the page switch happens only when a UI is set.
    if (auto* u = ui_.load()) u->switchPage(pageId::mainPage);
  });
}

namespace {

using handlerFunc = void (*)(connectionType& c, const deviceMessage& m);

const std::map<std::string, handlerFunc, std::less<>>& dispatchTable() {
  // Built on first use and never freed. "resp" goes to the request handler with the raw text, and
  // "calllogend" ignores the message body.
  static const auto* t = new std::map<std::string, handlerFunc, std::less<>>{
      {"ta",
       [](connectionType& c, const deviceMessage& m) { c.wsApi().handleMsgTypeTalkerAlias(m); }},
      {"csd", [](connectionType& c, const deviceMessage& m) { c.wsApi().handleMsgTypeCSD(m); }},
      {"resp", [](connectionType& c, const deviceMessage& m) { c.reqHandler().gotResp(m.text); }},
      {"state", [](connectionType& c, const deviceMessage& m) { c.wsApi().handleMsgTypeState(m); }},
      {"calllog",
       [](connectionType& c, const deviceMessage& m) { c.wsApi().handleMsgTypeCallLog(m); }},
      {"dstarmsg",
       [](connectionType& c, const deviceMessage& m) { c.wsApi().handleMsgTypeDstarMsg(m); }},
      {"webaudio",
       [](connectionType& c, const deviceMessage& m) { c.wsApi().handleMsgTypeWebAudio(m); }},
      {"connector",
       [](connectionType& c, const deviceMessage& m) { c.wsApi().handleMsgTypeConnector(m); }},
      {"calllogend", [](connectionType& c, const deviceMessage&) { c.callLogEnd(); }},
      {"callupdate",
       [](connectionType& c, const deviceMessage& m) { c.wsApi().handleMsgTypeCallUpdate(m); }},
      {"connectedto",
       [](connectionType& c, const deviceMessage& m) { c.wsApi().handleMsgTypeConnectedTo(m); }},
      {"crossmodecallinfo",
       [](connectionType& c, const deviceMessage& m) {
         c.wsApi().handleMsgTypeCrossModeCallInfo(m);
       }},
  };
  return *t;
}

}  // namespace

void connectionType::handleText(const std::shared_ptr<WebSocket>&, const std::string& text,
                                bool& end) {
  JsonReader r;
  std::string type;
  Error err = r.parse(text);
  // A root that is not an object is an error. A missing or null "type" leaves type empty, which
  // matches no entry, so the message is dropped.
  if (!err && r.root().type() != JsonType::object) err = Error("message: not a JSON object");
  JsonObject root;
  if (!err) {
    root = r.rootObject();
    auto v = root.find("type");
    if (v && !v->isNull()) {
      if (v->type() != JsonType::string)
        err = Error("message: \"type\" is not a string");
      else
        v->read(type);
    }
  }
  if (err) {
    log_("ws: can't decode message: " + err.text());
    end = true;
    return;
  }
  // The handler reads the same parsed document.
  const auto& table = dispatchTable();
  // The deviceMessage holds references to text, root and the reader, valid only during this call.
  // Unknown types are ignored.
  if (auto it = table.find(type); it != table.end()) it->second(*this, {text, root, r});
}

void connectionType::callLogEnd() {
  std::function<void(bool)> setOnline;
  {
    MutexLock g(mutex);
    setOnline = hooks_.setOnline;
  }
  // The hook is called outside the mutex, from the copy taken under it.
  if (setOnline) setOnline(true);
}

void connectionType::handleVoiceFrame(const std::string& bytes, resampler& rs) {
  std::string uid;
  AudioSink* sink;
  {
    MutexLock g(mutex);
    uid = state.uid;
    sink = sink_;
  }
  // A muted device's frames leave the filter where it was.
  if (devices_->getMute(uid)) return;
  auto pcm =
      convertDownlinkFrame({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, rs);
  // Conversion may yield no PCM; output is written only when both PCM and a sink are present.
  if (pcm && sink) sink->writeOutput(*pcm);
}

}  // namespace kvn
