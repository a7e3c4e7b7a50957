#include "veru/connection.h"

#include "calls/call_log.h"
#include "calls/csd.h"
#include "platform/log.h"
#include "platform/task.h"
#include "veru/cgi_req_handler.h"
#include "veru/devices.h"
#include "veru/mic_writer.h"
#include "veru/ws.h"

namespace kvn {

namespace {

const char* const deviceSpecificStr =
    "The status LED should be green or green/orange on your Zephnode V.";

}  // namespace

std::string connectionErrorText(const std::string& errorText, const std::string& deviceTypeName,
                                const std::string& wsSubprotocol) {
  std::string s = "Can't connect to device:\n\n" + errorText + "\n\n" + "Make sure the " +
                  deviceTypeName +
                  " is turned on and connected to the internet, and your phone/tablet/computer " +
                  "is connected to the exact same Wi-Fi network as the " + deviceTypeName +
                  " (or set a valid fallback address). ";
  if (wsSubprotocol == "zephnodev") s += deviceSpecificStr;
  return s;
}

connectionType::connectionType(connectionOptions opts)
    : pinger(*this, opts.pinger), opts_(std::move(opts)) {
  log_ = opts_.log ? opts_.log : [](std::string_view l) { logLine(l); };
  if (!opts_.dialer)
    opts_.dialer = [](const std::string& url, const WsDialOptions& o) { return wsDial(url, o); };
  devices_ = opts_.devices ? opts_.devices : &devices();
  pool_ = opts_.reqHandler ? opts_.reqHandler : &cgiReqHandler();
  ws_ = std::make_unique<wsType>(*this, opts_.callLog ? *opts_.callLog : callLog(),
                                 opts_.csd ? *opts_.csd : csd());
  mic_ = std::make_unique<micFrameWriter>(
      opts_.micQueueFrames,
      [this](std::uint64_t session, std::span<const std::uint8_t> frame) {
        // Only on the WebSocket of the session that captured it. A write
        // error is left to the pinger and the read loop.
        if (auto c = currentConn(session)) (void)c->writeBinary(frame);
      },
      log_);
}

connectionType::~connectionType() {
  mic_.reset();
  std::shared_ptr<WebSocket> c;
  {
    MutexLock g(mutex);
    c = wsConn;
  }
  if (c) c->close();
}

void connectionType::setUi(ConnectionUiPort* ui) {
  MutexLock g(mutex);
  ui_ = ui;
}

void connectionType::setAudioSink(AudioSink* sink) {
  MutexLock g(mutex);
  sink_ = sink;
}

void connectionType::setHooks(sessionHooks hooks) {
  MutexLock g(mutex);
  hooks_ = std::move(hooks);
}

sessionHooks connectionType::hooks() {
  MutexLock g(mutex);
  return hooks_;
}

void connectionType::finish(Finish& fin) {
  if (fin.deactivated) {
    sessionHooks h;
    {
      MutexLock g(mutex);
      h = hooks_;
    }
    if (h.audioDeinit) h.audioDeinit();
    if (h.setOnline) h.setOnline(false);
    // A call message dispatched meanwhile may have shown a call again after
    // the deactivation hid it; the offline log hands over no more.
    if (auto* u = ui_.load()) u->hideCall();
  }
  if (fin.reconnectUid) {
    std::string uid = *fin.reconnectUid;
    startTask("kvn-reconnect", [this, uid] { activate(uid, true); });
  }
}

void connectionType::closePage() {
  runLocked([&](Finish& fin) REQUIRES(mutex) { closePageInternal(fin); });
}

void connectionType::deactivate() {
  runLocked([&](Finish& fin) REQUIRES(mutex) { deactivateInternal(fin); });
}

void connectionType::showConnectionError(const Error& err) {
  runLocked([&](Finish& fin) REQUIRES(mutex) { showConnectionErrorInternal(fin, err); });
}

void connectionType::reconnectIfNeeded() {
  runLocked([&](Finish& fin) REQUIRES(mutex) { reconnectIfNeededInternal(fin, nullptr); });
}

void connectionType::reconnectIfNeededFor(const std::shared_ptr<WebSocket>& own) {
  runLocked([&](Finish& fin) REQUIRES(mutex) { reconnectIfNeededInternal(fin, own.get()); });
}

// Page switches and dialog changes below are posted by the UI and never
// wait, so they may run with the mutex held.
void connectionType::closePageInternal(Finish& fin) {
  if (auto* u = ui_.load()) u->switchPage(pageId::mainPage);
  if (loadingDialog) std::exchange(loadingDialog, nullptr)->hide();
  if (errorDialog) std::exchange(errorDialog, nullptr)->hide();
  if (enableMicModeDialog) std::exchange(enableMicModeDialog, nullptr)->hide();
  deactivateInternal(fin);
}

void connectionType::deactivateInternal(Finish& fin) {
  pool_->deinit();
  activated = false;
  if (wsConn) wsConn->close();
  if (auto* u = ui_.load()) u->hideCall();
  // Whatever attempt still runs ends here: its steps may not act any more,
  // and its microphone frames go nowhere.
  ++attempt_;
  mic_->clear();
  fin.deactivated = true;
}

void connectionType::showConnectionErrorInternal(Finish& fin, const Error& err) {
  closePageInternal(fin);
  errorDialog = dialogs().showInfo(
      "Error", connectionErrorText(err.text(), state.deviceTypeName, state.wsSubprotocol));
}

void connectionType::reconnectIfNeededInternal(Finish& fin, const WebSocket* own) {
  if (own && own != wsConn.get()) return;
  if (wsConn) {
    wsConn->close();
    fin.dropped = std::exchange(wsConn, nullptr);
  }
  ConnectionUiPort* u = ui_;
  if (!activated || !u || u->activePage() != pageId::connectPage) return;
  closePageInternal(fin);
  fin.reconnectUid = state.uid;
}

// Writes run outside `mutex`: the connection serialises its own writes, and
// a write may take up to its deadline, which no holder of `mutex` waits for.
std::shared_ptr<WebSocket> connectionType::currentConn(std::optional<std::uint64_t> session) {
  MutexLock g(mutex);
  if (session && *session != attempt_) return nullptr;
  return wsConn;
}

Error connectionType::writeText(const std::string& msg) {
  auto c = currentConn();
  if (!c) return noConnectionErr();
  return c->writeText(msg);
}

Error connectionType::writePing() {
  auto c = currentConn();
  if (!c) return noConnectionErr();
  return c->ping();
}

void connectionType::activate(const std::string& uid, bool reconnect) {
  pool_->deinit();
  attemptRef a;
  std::shared_ptr<WebSocket> dropped;  // let go of after the lock
  {
    MutexLock g(mutex);
    if (auto* u = ui_.load()) u->hideCall();
    state = connectionStateType{};
    state.uid = uid;
    if (wsConn) {
      wsConn->close();
      dropped = std::exchange(wsConn, nullptr);
    }
    a = {++attempt_, uid};
  }
  updateStatus();
  if (reconnect) opts_.clock->sleepFor(opts_.reconnectDelay);
  auto dialog = newAttemptLoading(a, reconnect ? "Reconnecting..." : "Connecting...");
  std::shared_ptr<LoadingDialogHandle> previous;
  {
    MutexLock g(mutex);
    // A newer attempt started during the wait: it owns the window now.
    if (a.id != attempt_) return;
    previous = std::exchange(loadingDialog, dialog);
    // Shown in the same hold: a newer attempt's hide of it then always comes
    // after, so it cannot reappear over that attempt. Showing never waits.
    dialog->show();
  }
  if (previous) previous->hide();
  auto cancel = devices_->queryFromDatabase(
      uid, true, [this, a](const std::optional<databaseReply>& reply, bool, const Error&) {
        if (!reply) {
          closeLoadingIfCurrent(a);
          return;
        }
        onLocated(a, reply->Product, reply->LocalIP);
      });
  attachCancel(a, std::move(cancel));
}

stateCodeText connectionType::resolveStateCode(int code) {
  std::int64_t connector = 0;
  if (code == 14) {
    MutexLock g(mutex);
    connector = state.connectorCode;
  }
  return stateCodeFor(code, static_cast<int>(connector));
}

std::string connectionType::resolveConnectorCode(int code) {
  return connectorDisplayName(code);
}

std::string connectionType::resolveConnectorCodeInternal(int code) {
  return connectorInternalName(code);
}

connectionStateType connectionType::stateCopy() {
  MutexLock g(mutex);
  return state;
}

bool connectionType::isActivated() {
  MutexLock g(mutex);
  return activated;
}

void connectionType::setActivated(bool on) {
  MutexLock g(mutex);
  activated = on;
}

namespace {

int clampCode(std::int64_t v) {
  return v < -1 || v > 1000 ? -1 : static_cast<int>(v);
}

}  // namespace

connectPageStatus connectPageStatusOf(const connectionStateType& s) {
  connectPageStatus st;
  st.hostname = s.hostname;
  st.state = stateCodeFor(clampCode(s.stateCode), clampCode(s.connectorCode));
  st.profile = s.profileActiveIdx >= 0 &&
                       s.profileActiveIdx < static_cast<std::int64_t>(s.profileNames.size())
                   ? s.profileNames[static_cast<size_t>(s.profileActiveIdx)]
                   : "N/A";
  st.connector = connectionType::resolveConnectorCode(clampCode(s.connectorCode));
  st.connectedTo = s.connectedTo.empty() ? "N/A" : s.connectedTo;
  st.readOnly = s.readOnly;
  return st;
}

connectPageStatus connectionType::statusSnapshot() {
  connectionStateType s;
  {
    MutexLock g(mutex);
    s.hostname = state.hostname;
    s.profileNames = state.profileNames;
    s.profileActiveIdx = state.profileActiveIdx;
    s.stateCode = state.stateCode;
    s.connectorCode = state.connectorCode;
    s.connectedTo = state.connectedTo;
    s.readOnly = state.readOnly;
  }
  return connectPageStatusOf(s);
}

// Set by the device before it goes away: the session ends here, so the
// device's close that follows starts no reconnect.
std::optional<std::string> closedByDeviceText(const std::string& stateText) {
  if (stateText == "Rebooting") return "The device is rebooting.";
  if (stateText == "Powering down") return "The device has been powered down.";
  return std::nullopt;
}

void connectionType::updateStatus() {
  const connectPageStatus st = statusSnapshot();
  if (ConnectionUiPort* ui = ui_.load()) ui->updateStatus(st);
  const auto text = closedByDeviceText(st.state.text);
  if (!text) return;
  Finish fin;
  bool first;
  {
    MutexLock g(mutex);
    // Several tasks refresh the status (messages, replies): the page closes
    // and the notice shows once per attempt.
    first = closedNoticeFor_ != attempt_;
    if (first) {
      closePageInternal(fin);
      closedNoticeFor_ = attempt_;
    }
  }
  finish(fin);
  if (first) dialogs().showInfo("Connection closed", *text);
}

void connectionType::sendMicData(micDataType type, std::span<const std::uint8_t> payload) {
  mic_->push(attempt_.load(), type, payload);
}

std::uint64_t connectionType::sessionId() const {
  return attempt_.load();
}

bool connectionType::isCurrentSession(std::uint64_t id) {
  MutexLock g(mutex);
  return activated && id == attempt_;
}

bool isJwtText(std::string_view jwt) {
  if (jwt.empty()) return false;
  for (char c : jwt) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kvn
