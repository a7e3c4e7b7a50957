#pragma once
// The one device session: the login handshake (locator, /checktok with the
// fallback address, /gettok, /login), the WebSocket dial and its set-up, the
// read loop, and the end of a session with its reconnect check.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/concurrency.h"
#include "platform/dialogs.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/websocket.h"
#include "veru/connection_ports.h"
#include "veru/session_port.h"
#include "veru/state_codes.h"
#include "veru/voice_frames.h"
#include "veru/ws_pinger.h"

namespace kvn {

class devicesType;
class cgiReqHandlerType;
class callLogType;
class csdType;
class wsType;
class micFrameWriter;

struct connectionMicSettings {
  std::int64_t DstID = 0;
  std::string DstCallsign;
  std::string Msg;
  std::string SrcSuffix;
  std::int64_t GainDbToDMR = 0;
  std::int64_t GainDbToDSTAR = 0;
  std::int64_t GainDbToC4FM = 0;
  std::int64_t GainDbToNXDN = 0;
  std::int64_t PrivateCall = 0;
  std::int64_t AGCEnabled = 0;
  std::int64_t AGCMaxGainDb = 0;
  friend bool operator==(const connectionMicSettings&, const connectionMicSettings&) = default;
};

// What is known of the device of the current attempt; reset by activate.
struct connectionStateType {
  std::string deviceAddr;
  std::string wsSubprotocol;
  std::string deviceTypeName;
  std::string uid;
  std::string hostname;
  std::vector<std::string> profileNames;
  std::int64_t profileActiveIdx = 0;
  std::int64_t stateCode = 0;
  std::int64_t connectorCode = 0;
  std::string connectedTo;
  bool readOnly = false;
  std::string tgList;
  connectionMicSettings micSettings;
};

// How a login step's request ended, in the order the cases are decided.
enum class stepOutcome {
  ok,
  cancelled,
  deadline,
  transport,
  status,
  bodyUnreadable,
  bodyUndecodable
};
struct stepResult {
  stepOutcome outcome = stepOutcome::ok;
  Error err;               // the text the step reports; none when ok
  bool wrongPass = false;  // /login: the status was 401
  bool ok() const { return outcome == stepOutcome::ok; }
};

// The 200 replies of /checktok, /gettok and /login read as the steps read
// them: none when the body is a JSON object of the step's shape, else the
// step's outcome ("Error parsing response").
std::optional<stepResult> decodeChecktokReply(const std::string& body, std::int64_t& noPass,
                                              std::string& tgList);
std::optional<stepResult> decodeGettokReply(const std::string& body, std::string& token);
std::optional<stepResult> decodeLoginReply(const std::string& body, std::string& hostname,
                                           std::string& jwt);

using checktokDoneFunc = std::function<void(bool noPass, std::string tgList, stepResult r)>;
using gettokDoneFunc = std::function<void(std::string token, stepResult r)>;
using loginDoneFunc =
    std::function<void(std::string hostname, std::string jwt, bool wrongPass, stepResult r)>;
using wsConnectDoneFunc = std::function<void(Error err)>;
// Ends a step in flight; empty when the step failed before its request.
using cancelFunc = std::function<void()>;

struct connectionOptions {
  Clock* clock = &realClock();
  Clock::Duration httpTimeout = std::chrono::seconds(5);
  Clock::Duration dialTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds writeTimeout{10000};
  Clock::Duration reconnectDelay = std::chrono::milliseconds(100);
  size_t readMessageMax = 1u << 20;
  WsDialer dialer;                          // default: wsDial
  devicesType* devices = nullptr;           // default: devices()
  cgiReqHandlerType* reqHandler = nullptr;  // default: cgiReqHandler()
  callLogType* callLog = nullptr;           // default: callLog()
  csdType* csd = nullptr;                   // default: csd()
  wsPingerOptions pinger;
  size_t micQueueFrames = 64;                 // uplink frames waiting for the network
  std::function<void(std::string_view)> log;  // default: logLine
};

class connectionType : public SessionPort {
 public:
  explicit connectionType(connectionOptions opts = {});
  // Tests' instances only; ends the uplink writer. The global is never destroyed.
  ~connectionType() override;
  connectionType(const connectionType&) = delete;
  connectionType& operator=(const connectionType&) = delete;

  // Not owned; set once before the first session. Without one nothing is drawn.
  void setUi(ConnectionUiPort* ui) EXCLUDES(mutex);
  void setAudioSink(AudioSink* sink) EXCLUDES(mutex);
  void setHooks(sessionHooks hooks) EXCLUDES(mutex);
  sessionHooks hooks() EXCLUDES(mutex);  // a copy

  // Starts an attempt for the device; reconnect: the retry of a lost session.
  void activate(const std::string& uid, bool reconnect);

  // The four locked operations.
  void closePage() EXCLUDES(mutex);
  void deactivate() EXCLUDES(mutex);
  void showConnectionError(const Error& err) EXCLUDES(mutex);
  void reconnectIfNeeded() override EXCLUDES(mutex);
  // The read loop's check, for its own connection only.
  void reconnectIfNeededFor(const std::shared_ptr<WebSocket>& own) EXCLUDES(mutex);

  // SessionPort: writes on the current WebSocket, taken under `mutex`.
  Error writeText(const std::string& msg) override;
  Error writePing() override;

  // The login steps: each starts its request on a task of its own; the
  // completion runs exactly once, on that task (or on this thread, before
  // the return, when the step failed before its request).
  cancelFunc checktok(const std::string& address, checktokDoneFunc done);
  cancelFunc gettok(const std::string& address, gettokDoneFunc done);
  cancelFunc login(const std::string& address, const std::string& token,
                   const std::string& password, loginDoneFunc done);
  cancelFunc wsConnect(const std::string& address, const std::string& jwt, wsConnectDoneFunc done);

  stateCodeText resolveStateCode(int code) EXCLUDES(mutex);  // takes `mutex` for code 14
  static std::string resolveConnectorCode(int code);
  static std::string resolveConnectorCodeInternal(int code);  // no lock needed

  // The state for a copy, or for one closure f(state), in one hold of
  // `mutex`. f must not wait, nor take another object's lock.
  connectionStateType stateCopy() EXCLUDES(mutex);
  template <class F>
  decltype(auto) withState(F&& f) EXCLUDES(mutex) {
    MutexLock g(mutex);
    return std::forward<F>(f)(state);
  }
  // The same for what the pages change beside the state: f(sessionFields&).
  struct sessionFields {
    bool& activated;
    connectionStateType& state;
    std::shared_ptr<DialogHandle>& enableMicModeDialog;
  };
  template <class F>
  decltype(auto) withSession(F&& f) EXCLUDES(mutex) {
    MutexLock g(mutex);
    sessionFields s{activated, state, enableMicModeDialog};
    return std::forward<F>(f)(s);
  }
  bool isActivated() EXCLUDES(mutex);
  void setActivated(bool on) EXCLUDES(mutex);
  // The current WebSocket; none when there is none or, with a session
  // given, when that session is over.
  std::shared_ptr<WebSocket> currentConn(std::optional<std::uint64_t> session = std::nullopt)
      EXCLUDES(mutex);
  connectPageStatus statusSnapshot() EXCLUDES(mutex);  // in one hold
  // The connect page's refresh from the current state; never under `mutex`.
  // A device that announces its reboot or power-down closes the page, with
  // the "Connection closed" dialog.
  void updateStatus() EXCLUDES(mutex);

  // An uplink frame from the audio thread; never waits for the network and
  // never allocates. It goes only to the WebSocket of the session it was
  // captured in.
  void sendMicData(micDataType type, std::span<const std::uint8_t> payload);

  // The session a reply or message belongs to: taken when its request goes
  // out, checked before acting on it. A deactivation ends the session.
  std::uint64_t sessionId() const;
  bool isCurrentSession(std::uint64_t id) EXCLUDES(mutex);

  // "calllogend": the device has sent its stored calls.
  void callLogEnd() EXCLUDES(mutex);
  // One text message of the read loop, dispatched by its "type"; end is set
  // when it is not a JSON object with a string "type".
  void handleText(const std::shared_ptr<WebSocket>& conn, const std::string& text, bool& end);

  wsType& wsApi() { return *ws_; }
  devicesType& devicesRef() { return *devices_; }
  cgiReqHandlerType& reqHandler() { return *pool_; }
  ConnectionUiPort* ui() const { return ui_.load(); }
  void logLineOf(std::string_view line) const { log_(line); }

  wsPinger pinger;

 private:
  friend struct connectionTestAccess;  // tests: a link put in place by hand
  // What a locked operation leaves for after the release of `mutex`.
  struct Finish {
    bool deactivated = false;
    std::optional<std::string> reconnectUid;
    // A connection let go of under `mutex`; its last owner may be this one.
    std::shared_ptr<WebSocket> dropped;
  };
  struct attemptRef {
    std::uint64_t id;
    std::string uid;
  };
  void closePageInternal(Finish& fin) REQUIRES(mutex);
  void deactivateInternal(Finish& fin) REQUIRES(mutex);
  void showConnectionErrorInternal(Finish& fin, const Error& err) REQUIRES(mutex);
  void reconnectIfNeededInternal(Finish& fin, const WebSocket* own) REQUIRES(mutex);
  void finish(Finish& fin) EXCLUDES(mutex);
  // op(fin) under `mutex`, then what it left for after the release.
  template <class Op>
  void runLocked(Op&& op) EXCLUDES(mutex) {
    Finish fin;
    {
      MutexLock g(mutex);
      std::forward<Op>(op)(fin);
    }
    finish(fin);
  }
  bool currentInternal(const attemptRef& a) const REQUIRES(mutex) { return a.id == attempt_; }
  bool closeLoadingIfCurrent(const attemptRef& a);
  // The attempt's loading dialog, with its "Cancel" marking the attempt.
  std::shared_ptr<LoadingDialogHandle> newAttemptLoading(const attemptRef& a,
                                                         const std::string& title);
  void cancelAttempt(const attemptRef& a, const LoadingDialogHandle* dialog);
  void attachCancel(const attemptRef& a, cancelFunc cancel);
  void showErrorIfCurrent(const attemptRef& a, const Error& err);
  void showStepFailure(const attemptRef& a, const stepResult& r);

  void onLocated(const attemptRef& a, const std::string& product, const std::string& localIP);
  void runChecktok(const attemptRef& a, const std::string& address, bool fallback);
  void onChecktok(const attemptRef& a, const std::string& address, bool fallback, bool noPass,
                  const std::string& tgList, const stepResult& r);
  void tryGettok(const attemptRef& a, const std::string& address, bool noPass,
                 const std::string& tgList);
  void onGettok(const attemptRef& a, const std::string& address, bool noPass,
                const std::string& token, const stepResult& r);
  void onLogin(const attemptRef& a, const std::string& address, bool noPass,
               const std::string& hostname, const std::string& jwt, const stepResult& r);
  void onDialled(const attemptRef& a, const Error& err);
  cancelFunc wsConnectFor(const attemptRef& a, const std::string& address, const std::string& jwt,
                          wsConnectDoneFunc done);
  void showPasswordPrompt(const std::string& uid);

  void dialTask(attemptRef a, std::string address, std::string jwt, wsConnectDoneFunc done,
                std::shared_ptr<Deadline> deadline, std::shared_ptr<CancelToken> cancel);
  void setUp(const std::shared_ptr<WebSocket>& conn, const std::string& address);
  bool isCurrentConn(const std::shared_ptr<WebSocket>& conn) EXCLUDES(mutex);
  void readLoop(const std::shared_ptr<WebSocket>& conn);
  void endedByCloseCode4000(const std::shared_ptr<WebSocket>& conn) EXCLUDES(mutex);
  void handleVoiceFrame(const std::string& bytes, resampler& rs);

  // Guards the fields below. Held for in-memory work only: WebSocket writes
  // run without it (the connection serialises them itself). Taken after
  // the call log's and the callsign database's mutexes, never before.
  Mutex mutex;
  bool activated GUARDED_BY(mutex) = false;
  std::shared_ptr<WebSocket> wsConn GUARDED_BY(mutex);
  std::shared_ptr<LoadingDialogHandle> loadingDialog GUARDED_BY(mutex);
  std::shared_ptr<DialogHandle> errorDialog GUARDED_BY(mutex);
  std::shared_ptr<DialogHandle> enableMicModeDialog GUARDED_BY(mutex);
  connectionStateType state GUARDED_BY(mutex);

  connectionOptions opts_;
  std::function<void(std::string_view)> log_;
  devicesType* devices_;
  cgiReqHandlerType* pool_;
  std::unique_ptr<wsType> ws_;
  std::unique_ptr<micFrameWriter> mic_;
  std::atomic<ConnectionUiPort*> ui_{nullptr};
  std::atomic<AudioSink*> sink_{nullptr};
  sessionHooks hooks_ GUARDED_BY(mutex);
  // Changed under mutex; the attempt whose steps may act. Atomic for the
  // audio thread, which tags its frames with it.
  std::atomic<std::uint64_t> attempt_{0};
  // The attempt whose page a reboot or power-down has closed.
  std::uint64_t closedNoticeFor_ GUARDED_BY(mutex) = ~std::uint64_t{0};
};

// The process-wide session. Never destroyed.
connectionType& connection();

// The connect page's status lines from a state: the active profile's name
// or "N/A", the state's text and colour, the connector's display name,
// what it is connected to or "N/A".
connectPageStatus connectPageStatusOf(const connectionStateType& s);
// The "Connection closed" text for the state texts of a reboot and a
// power-down; none for any other.
std::optional<std::string> closedByDeviceText(const std::string& stateText);

// The connection-error dialog's text for an error and the device's type.
std::string connectionErrorText(const std::string& errorText, const std::string& deviceTypeName,
                                const std::string& wsSubprotocol);

// The characters a JWT is made of (letters, digits, "-", "_", ".", "~"); an
// empty text is none.
bool isJwtText(std::string_view jwt);

}  // namespace kvn
