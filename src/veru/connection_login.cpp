// The login road: the locator's answer, /checktok with the fallback
// address, /gettok, /login and the hand-over to the WebSocket dial.
#include <optional>

#include "platform/host_port.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/task.h"
#include "veru/connection.h"
#include "veru/devices.h"

namespace kvn {

namespace {

// One shared "Timeout" error for every step that ran out of time. It is allocated once and never
// freed, so it stays valid for completions that run late.
const Error& timeoutErr() {
  static const Error* e = new Error("Timeout");
  return *e;
}
// Its text is never shown: showStepFailure drops a cancelled outcome before it reads r.err.
const Error& cancelledErr() {
  static const Error* e = new Error("cancelled");
  return *e;
}

// Far above any real reply; a hostile device cannot make the process grow.
constexpr size_t loginReplyMaxBytes = 64 * 1024;

using replyReader = std::function<void(const JsonObject&)>;

// Reads a 200 reply's body into the step's values; none or the outcome.
std::optional<stepResult> readBody(const std::string& body, const replyReader& read) {
  // A reply counts as decoded only when it parses and its root is an object, and the reader still
  // reports ok after the step's field reads. For example, "[1]" parses but its root is an array,
  // so the result is bodyUndecodable.
  JsonReader r;
  bool ok = !r.parse(body) && r.root().type() == JsonType::object;
  if (ok) {
    read(r.rootObject());
    ok = r.ok();
  }
  if (ok) return std::nullopt;
  return stepResult{stepOutcome::bodyUndecodable, Error("Error parsing response")};
}

// A GET unless post is set; body is sent only with a POST.
struct httpStep {
  std::string url;
  bool post = false;
  std::string body;
};

// One request under a deadline that the cancel operation ends early; the
// deadline and the cancel decide before anything the reply says.
cancelFunc runHttpStep(Clock& clock, Clock::Duration timeout, const char* name, httpStep step,
                       std::function<void(stepResult, std::string body)> done) {
  // The deadline and the HTTP cancel are shared by the watch task, the request task and the
  // returned cancelFunc. The watch wakes when the deadline passes or is cancelled, and then it
  // cancels the exchange either way.
  auto deadline = std::make_shared<Deadline>(clock, timeout);
  auto cancel = std::make_shared<HttpCancel>();
  startTask(std::string("kvn-") + name + "-time", [deadline, cancel] {
    deadline->wait();
    cancel->cancel();
  });
  // Captures by copy. The task owns its step and completion, so it may outlive the caller's frame.
  startTask(std::string("kvn-") + name, [=, step = std::move(step), done = std::move(done)] {
    HttpOptions o;
    // The HTTP layer gets the same timeout, so it can report its own Timeout while the deadline
    // still reads Running. The classification below treats that case as a deadline too.
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    o.cancel = cancel;
    o.maxBodyBytes = loginReplyMaxBytes;
    HttpResult r =
        step.post ? httpPost(step.url, step.body, std::nullopt, o) : httpGet(step.url, o);
    // The state is read before the cancel below. Afterwards it would always read Cancelled, and an
    // expiry could no longer be told apart from the user's cancel.
    const Deadline::State st = deadline->state();
    deadline->cancel();  // ends the watch
    // The head arrived, so the status is known; only the body is missing.
    const bool bodyBroke =
        r.failure == HttpFailure::BodyRead || r.failure == HttpFailure::BodyTooLarge;
    // The cases are decided in the order of stepOutcome, and the first match wins. A 401 whose
    // body also failed to read is therefore `status` with wrongPass set. A 200 with BodyTooLarge
    // is bodyUnreadable. Anything left over stays ok.
    stepResult out;
    // The watch cancels the exchange when the deadline passes: the deadline's
    // own state says which of the two it was.
    if (st == Deadline::State::Expired ||
        (st == Deadline::State::Running && r.failure == HttpFailure::Timeout))
      out = {stepOutcome::deadline, timeoutErr()};
    else if (st == Deadline::State::Cancelled || r.failure == HttpFailure::Cancelled)
      out = {stepOutcome::cancelled, cancelledErr()};
    else if (!r.ok() && !bodyBroke)
      out = {stepOutcome::transport, r.error};
    else if (r.response.status != 200)
      out = {stepOutcome::status, Error(r.response.statusText()), r.response.status == 401};
    else if (bodyBroke)
      out = {stepOutcome::bodyUnreadable, Error("Error reading response")};
    // The completion gets the body only when the step succeeded; every failure passes an empty
    // string.
    done(out, out.ok() ? std::move(r.response.body) : std::string());
  });
  // Cancelling the deadline wakes the watch, which aborts the exchange. The request task then sees
  // the Cancelled state and reports `cancelled`.
  return [deadline] { deadline->cancel(); };
}

// The step's URL, or the reason there is none.
Error stepUrl(const std::string& address, const char* path, std::string& url) {
  // A non-empty Error means no URL was formed. Otherwise the path is appended directly to what
  // formHttpUrl wrote.
  if (Error e = formHttpUrl(address, url)) return e;
  url += path;
  return {};
}

}  // namespace

// The out-parameters are written only by the field reads, so the caller gives them their defaults.
std::optional<stepResult> decodeChecktokReply(const std::string& body, std::int64_t& noPass,
                                              std::string& tgList) {
  return readBody(body, [&](const JsonObject& o) {
    o.get("nopass", noPass);
    o.get("tglist", tgList);
  });
}

std::optional<stepResult> decodeGettokReply(const std::string& body, std::string& token) {
  return readBody(body, [&](const JsonObject& o) { o.get("token", token); });
}

std::optional<stepResult> decodeLoginReply(const std::string& body, std::string& hostname,
                                           std::string& jwt) {
  return readBody(body, [&](const JsonObject& o) {
    o.get("hostname", hostname);
    o.get("jwt", jwt);
  });
}

cancelFunc connectionType::checktok(const std::string& address, checktokDoneFunc done) {
  std::string url;
  // An address that forms no URL counts as unreachable, so the fallback rule applies.
  if (stepUrl(address, "checktok", url)) {
    done(false, "", {stepOutcome::transport, checktokConnectErr()});
    return {};
  }
  return runHttpStep(
      *opts_.clock, opts_.httpTimeout, "checktok", {url, false, {}},
      [done](stepResult r, std::string body) {
        std::int64_t noPass = 0;
        std::string tgList;
        // Both a deadline and a transport failure carry checktokConnectErr, because onChecktok
        // tries the fallback only for that error. A status such as 404 keeps its own text and gets
        // no fallback.
        if (r.outcome == stepOutcome::deadline || r.outcome == stepOutcome::transport)
          r.err = checktokConnectErr();
        if (r.ok()) {
          if (auto bad = decodeChecktokReply(body, noPass, tgList)) r = *bad;
        }
        // nopass must be positive to count: a value of 1 gives true, while 0 or -1 gives false.
        // The tglist is passed on only after a successful decode.
        done(r.ok() && noPass > 0, r.ok() ? tgList : "", r);
      });
}

cancelFunc connectionType::gettok(const std::string& address, gettokDoneFunc done) {
  std::string url;
  if (Error e = stepUrl(address, "gettok", url)) {
    done("", {stepOutcome::transport, e});
    return {};
  }
  return runHttpStep(*opts_.clock, opts_.httpTimeout, "gettok", {url, false, {}},
                     [done](stepResult r, std::string body) {
                       std::string token;
                       if (r.ok()) {
                         if (auto bad = decodeGettokReply(body, token)) r = *bad;
                       }
                       done(r.ok() ? token : "", r);
                     });
}

cancelFunc connectionType::login(const std::string& address, const std::string& token,
                                 const std::string& password, loginDoneFunc done) {
  std::string url;
  if (Error e = stepUrl(address, "login", url)) {
    done("", "", false, {stepOutcome::transport, e});
    return {};
  }
  JsonWriter w;
  // The digest is the SHA-256 hex of the token followed by the password. With noPass the password
  // is empty, so the digest covers only the token.
  w.beginObject().field("token", token).field("digest", sha256Hex(token + password)).endObject();
  httpStep step{url, true, w.take() + "\n"};
  return runHttpStep(*opts_.clock, opts_.httpTimeout, "login", std::move(step),
                     [done](stepResult r, std::string body) {
                       std::string hostname, jwt;
                       if (r.ok()) {
                         if (auto bad = decodeLoginReply(body, hostname, jwt)) r = *bad;
                       }
                       // A body that decoded only partway must not leak half-read values into the
                       // completion.
                       if (!r.ok()) hostname.clear(), jwt.clear();
                       done(hostname, jwt, r.wrongPass, r);
                     });
}

// --- the chain ---------------------------------------------------------

bool connectionType::closeLoadingIfCurrent(const attemptRef& a) {
  // Returns false when a newer attempt or a Cancel has ended `a`. The dialog is taken out under
  // the lock but hidden after the release.
  std::shared_ptr<LoadingDialogHandle> d;
  {
    MutexLock g(mutex);
    if (!currentInternal(a)) return false;
    d = std::exchange(loadingDialog, nullptr);
  }
  if (d) d->hide();
  return true;
}

std::shared_ptr<LoadingDialogHandle> connectionType::newAttemptLoading(const attemptRef& a,
                                                                       const std::string& title) {
  // The user's Cancel routes to cancelAttempt with this dialog's own pointer. cancelAttempt
  // compares that pointer with loadingDialog to tell a user close from a hide done by the program.
  auto d = dialogs().newLoading(title);
  // Attached before anything else can be: a "Cancel" at any moment ends the
  // attempt, even before the step in flight has attached its own cancel.
  d->setOnClosed([this, a, raw = d.get()] { cancelAttempt(a, raw); });
  return d;
}

void connectionType::cancelAttempt(const attemptRef& a, const LoadingDialogHandle* dialog) {
  std::shared_ptr<WebSocket> dialled;
  {
    MutexLock g(mutex);
    // The program takes its dialog out before it hides it; one still in
    // place was closed by the user.
    if (!currentInternal(a) || loadingDialog.get() != dialog) return;
    loadingDialog.reset();
    // Bumping the attempt id fails currentInternal for every step completion of `a` that is still
    // pending.
    ++attempt_;  // every completion of the attempt checks this
    // A dial that succeeded before its completion ran is this attempt's.
    dialled = std::exchange(wsConn, nullptr);
  }
  // Closed after the release, so the lock is not held while the connection shuts.
  if (dialled) dialled->close();
}

void connectionType::attachCancel(const attemptRef& a, cancelFunc cancel) {
  // An empty cancel means the step already failed before its request, and there is nothing in
  // flight to end.
  if (!cancel) return;
  std::shared_ptr<LoadingDialogHandle> d;
  bool current;
  {
    MutexLock g(mutex);
    current = currentInternal(a);
    if (current) d = loadingDialog;
  }
  if (!current) return cancel();  // a newer attempt owns the window
  // When no dialog is in place, the cancel is not kept anywhere.
  if (d) d->setOnClosed(std::move(cancel));
}

void connectionType::showErrorIfCurrent(const attemptRef& a, const Error& err) {
  // runLocked lets the deactivation's hooks and UI work run after the lock is released.
  runLocked([&](Finish& fin) REQUIRES(mutex) {
    if (currentInternal(a)) showConnectionErrorInternal(fin, err);
  });
}

void connectionType::showStepFailure(const attemptRef& a, const stepResult& r) {
  // A cancelled step was ended by the user or by a newer attempt, so no error dialog is shown.
  if (r.outcome == stepOutcome::cancelled) return;
  showErrorIfCurrent(a, r.err);
}

void connectionType::onLocated(const attemptRef& a, const std::string& product,
                               const std::string& localIP) {
  // The subprotocol is resolved outside the lock. The state is written only while `a` is still
  // current.
  const std::string sub = devicesType::resolveWSSubprotocol(product);
  ConnectionUiPort* ui;
  {
    MutexLock g(mutex);
    if (!currentInternal(a)) return;
    state.wsSubprotocol = sub;
    if (sub == "zephnodev") state.deviceTypeName = "Zephnode V";
    ui = ui_;
  }
  if (ui) {
    ui->setMicModeButtonVisible(false);
    ui->setPttButton(sub == "zephnodev" ? pttButtonState::disabled : pttButtonState::hidden);
  }
  // The first checktok goes to the locator's local IP, and a failure there may still try the
  // fallback.
  runChecktok(a, localIP, false);
}

void connectionType::runChecktok(const attemptRef& a, const std::string& address, bool fallback) {
  attachCancel(a, checktok(address, [this, a, address, fallback](bool noPass, std::string tgList,
                                                                 stepResult r) {
                 onChecktok(a, address, fallback, noPass, tgList, r);
               }));
}

void connectionType::onChecktok(const attemptRef& a, const std::string& address, bool fallback,
                                bool noPass, const std::string& tgList, const stepResult& r) {
  if (r.ok()) return tryGettok(a, address, noPass, tgList);
  // The loading dialog is closed first. A stale attempt or a user cancel stops here without any
  // message.
  if (!closeLoadingIfCurrent(a) || r.outcome == stepOutcome::cancelled) return;
  // The fallback gets one try, and only for checktok's connect error. A failure at the fallback
  // address itself goes straight to the error dialog.
  if (fallback || r.err != checktokConnectErr()) return showErrorIfCurrent(a, r.err);
  const std::string fb = devices_->getFallbackAddress(a.uid);
  if (fb.empty()) return showErrorIfCurrent(a, r.err);
  // The previous dialog was already taken out by closeLoadingIfCurrent, so nothing is left to
  // hide. If `a` went stale meanwhile, this dialog is never shown.
  auto d = newAttemptLoading(a, "Trying the fallback address...");
  {
    MutexLock g(mutex);
    if (!currentInternal(a)) return;
    loadingDialog = d;
    d->show();  // in the hold, as in activate
  }
  // fallback is true here, so a second connect failure ends in the error dialog rather than
  // looping.
  runChecktok(a, fb, true);
}

void connectionType::tryGettok(const attemptRef& a, const std::string& address, bool noPass,
                               const std::string& tgList) {
  {
    MutexLock g(mutex);
    if (!currentInternal(a)) return;
    // The tglist is stored before gettok starts, so the callsign database's tglist source sees it
    // for this attempt.
    state.tgList = tgList;
  }
  attachCancel(a, gettok(address, [this, a, address, noPass](std::string token, stepResult r) {
                 onGettok(a, address, noPass, token, r);
               }));
}

void connectionType::onGettok(const attemptRef& a, const std::string& address, bool noPass,
                              const std::string& token, const stepResult& r) {
  if (!r.ok()) {
    // closeLoadingIfCurrent runs first, so a stale attempt shows nothing.
    if (closeLoadingIfCurrent(a)) showStepFailure(a, r);
    return;
  }
  {
    MutexLock g(mutex);
    // A stale attempt stops here, before the stored password is read and before any login request
    // is sent.
    if (!currentInternal(a)) return;
  }
  // A device that needs no password gets an empty one, which makes the digest cover only the
  // token.
  const std::string password = noPass ? "" : devices_->getPassword(a.uid);
  attachCancel(
      a, login(address, token, password,
               [this, a, address, noPass](std::string host, std::string jwt, bool, stepResult r) {
                 onLogin(a, address, noPass, host, jwt, r);
               }));
}

void connectionType::onLogin(const attemptRef& a, const std::string& address, bool noPass,
                             const std::string& hostname, const std::string& jwt,
                             const stepResult& r) {
  if (!r.ok()) {
    if (!closeLoadingIfCurrent(a)) return;
    // A 401 asks for a new password only when the device requires one. With noPass, a 401 shows
    // the status error instead.
    if (r.outcome == stepOutcome::status && r.wrongPass && !noPass)
      return showPasswordPrompt(a.uid);
    return showStepFailure(a, r);
  }
  {
    MutexLock g(mutex);
    if (!currentInternal(a)) return;
    // The hostname is kept only for the current attempt, and only before the dial starts.
    state.hostname = hostname;
  }
  attachCancel(a, wsConnectFor(a, address, jwt, [this, a](Error err) { onDialled(a, err); }));
}

void connectionType::onDialled(const attemptRef& a, const Error& err) {
  // The loading dialog closes whatever the dial's result. Only a dial without an error goes on to
  // activate the session.
  if (!closeLoadingIfCurrent(a) || err) return;
  MutexLock g(mutex);
  if (!currentInternal(a)) return;
  // The activated flag and the page switch happen in one hold, so a concurrent deactivation sees
  // either both or neither.
  activated = true;
  if (auto* u = ui_.load()) u->switchPage(pageId::connectPage);
}

void connectionType::showPasswordPrompt(const std::string& uid) {
  ConnectionUiPort* ui;
  {
    MutexLock g(mutex);
    ui = ui_;
  }
  if (!ui) return;
  // Entering a password saves it for the device and starts a fresh attempt, not a reconnect, so
  // there is no reconnect delay.
  ui->showPasswordPrompt([this, uid](const std::string& password) {
    devices_->setPassword(uid, password);
    devices_->save();
    activate(uid, false);
  });
}

}  // namespace kvn
