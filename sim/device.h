#pragma once
// The simulated Zephnode V Plus: its HTTP login and its WebSocket session on
// one port, as on the real device, with fault controls for the tests and the
// demo. Optionally served on a second loopback address too, standing for the
// device as reached at its fallback address.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sim/device_calls.h"
#include "sim/devices.h"
#include "sim/http_server.h"
#include "sim/ws_session.h"

namespace kvn::sim {

// The steps of the login road a fault can hit.
enum class DeviceStep { checktok, gettok, login, upgrade, check };
inline constexpr int deviceStepCount = 5;
// "checktok", "gettok", "login", "ws" (the upgrade) and "check".
const char* deviceStepName(DeviceStep s);
std::optional<DeviceStep> parseDeviceStep(std::string_view name);

struct StepFault {
  std::chrono::milliseconds stall{0};  // answer this late (cut short by stop)
  int status = 0;                      // answer with this status instead (404, 500)
  bool reset = false;                  // drop the connection without an answer
};

// What a step's 200 answer carries instead of the usual.
struct StepReply {
  std::string body;  // this body instead (empty: the usual one)
  // The head announces the whole body, half of it follows, then the
  // connection closes.
  bool cutBody = false;
};

struct DeviceConfig {
  SimDevice device;  // UID, Product, Name, Password (empty: "nopass" 1)
  std::string tgList = "kvn-tg-default";
  int fwver = 28;
  int stateCode = 15;     // "Connected"
  int connectorCode = 2;  // "homebrew"
  std::string connectedTo = "master.example.test";
  std::vector<std::string> profileNames = {"Home", "Portable", "Club"};
  int activeProfile = 0;
  std::chrono::milliseconds voiceInterval{20};
  // New calls after the greeting, a step each period; off unless asked
  // (kvn-sim turns it on).
  bool callTraffic = false;
  std::chrono::milliseconds callPeriod{1500};
  // A profile switch reboots the device: its sessions are closed with 1001
  // this long after the reply, and it answers nothing for the downtime.
  std::chrono::milliseconds rebootCloseDelay{300};
  std::chrono::milliseconds rebootDowntime{2000};
  // The traffic's timer and every time stamp of the calls; null: the real
  // clock.
  Clock* clock = nullptr;
};

// One uplink frame as it arrived: type byte, the length field, the payload.
struct UplinkFrame {
  int type = -1;        // -1: shorter than the 3-byte header
  int length = -1;      // the length field, as sent
  std::string payload;  // the bytes after the header
};

struct DeviceRequest {
  std::string type, cgi, data;
  std::string id;  // as sent, JSON text
};

// The device's behaviour, shared by every address it is served on. No
// network of its own: DeviceServer feeds it.
class DeviceService {
 public:
  explicit DeviceService(DeviceConfig config);
  ~DeviceService();
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  // primary: the request came to the device's own address (not the fallback).
  HttpResponse handle(const HttpRequest& request, bool primary);
  WebSocketAnswer acceptWs(const HttpRequest& request, const std::vector<std::string>& offered,
                           bool primary);
  void onSession(std::shared_ptr<WsSession> session);

  // Fault controls; each holds until changed.
  void setStepFault(DeviceStep step, StepFault fault);
  StepFault stepFault(DeviceStep step) const;
  void setStepReply(DeviceStep step, StepReply reply);
  void clearFaults();                // steps, pongs, unanswered requests, reachability
  void setAnswerPings(bool answer);  // current and later sessions
  void setNeverAnswer(const std::string& cgi, bool never = true);
  // Every connection to the primary address is reset, so only the fallback
  // address serves.
  void setPrimaryUnreachable(bool unreachable);
  void setFwver(int fwver);
  // The replies to requests of that name do not decode: their integers
  // are sent as strings ({"connector":"5"}).
  void setBadReply(const std::string& cgi, bool bad = true);
  // A "connector" post makes this connector active, whatever was chosen;
  // none: the chosen one.
  void setConnectorReply(std::optional<int> connector);
  // Off: a profile switch answers "reboot" 0 and the device stays up.
  void setRebootOnProfileSwitch(bool reboot);
  void setRebootTimes(std::chrono::milliseconds closeDelay, std::chrono::milliseconds downtime);
  // Between a reboot's close of the sessions and the end of its downtime.
  bool rebooting() const;

  // Actions on the open sessions, now; false when none is open.
  bool closeSessions(uint16_t code, const std::string& reason = {},
                     CloseEnd end = CloseEnd::handshake);
  bool sendUndecodable();
  // Sends text as it stands on the open sessions, after their greeting.
  bool sendMessage(const std::string& text);
  // The device switches to the connector on its own and announces it.
  bool switchConnector(int connector);

  // One step of the call traffic now, to the sessions past their greeting
  // (the traffic goes on without any); its messages.
  std::vector<std::string> stepTraffic();
  // The traffic's own timer: on starts it, off pauses it.
  void setCallTraffic(bool on);
  // The downlink tone of sessions with web audio on (on at start).
  void setVoice(bool on);

  // Records, for tests.
  std::vector<UplinkFrame> uplink() const;
  std::vector<DeviceRequest> requests() const;
  std::vector<std::string> httpTargets() const;  // "GET /checktok", in order
  size_t sessionsStarted() const;
  // The client's close code of each ended session, in order; 1006 for one
  // that ended without a close frame from the client.
  std::vector<int> clientCloseCodes() const;
  // Until n sessions have started, or false after timeout.
  bool waitSessions(size_t n, std::chrono::milliseconds timeout) const;
  // The JWT of the last successful login ("" before one).
  std::string lastJwt() const;
  // Every token and JWT handed out, oldest first: what a client must keep
  // to itself.
  std::vector<std::string> issuedSecrets() const;
  const DeviceConfig& config() const { return config_; }

  // Ends the session workers; call after the servers stopped.
  void stop();

 private:
  struct Client;
  HttpResponse checktok();
  HttpResponse gettok();
  HttpResponse login(const std::string& body);
  HttpResponse check();
  void runSession(std::shared_ptr<Client> c);
  void sendGreeting(WsSession& ws, const std::vector<SimCall>& recent);
  void runTraffic();
  Clock& clock() const;
  uint32_t unixNow() const;
  void handleText(Client& c, const std::string& text);
  void handleBinary(Client& c, const std::string& bytes);
  std::string reply(Client& c, const std::string& cgi, const std::string& data);
  void sendVoiceFrame(Client& c);
  bool rebootingInternal(std::chrono::steady_clock::time_point now) const;

  const DeviceConfig config_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  StepFault faults_[deviceStepCount];
  StepReply replies_[deviceStepCount];
  bool answerPings_ = true;
  bool primaryUnreachable_ = false;
  bool stopping_ = false;
  int fwver_;
  int activeProfile_;
  int connectorCode_;
  std::string micSettings_;  // the "micsettings" record, JSON
  std::set<std::string> neverAnswer_;
  std::set<std::string> badReply_;
  std::optional<int> connectorReply_;
  bool rebootOnSwitch_ = true;
  std::chrono::milliseconds rebootCloseDelay_;
  std::chrono::milliseconds rebootDowntime_;
  // When the last reboot closes the sessions.
  std::optional<std::chrono::steady_clock::time_point> rebootAt_;
  std::string token_;
  std::vector<std::string> jwts_;  // accepted, newest last
  std::vector<std::string> issued_;
  std::list<std::shared_ptr<Client>> clients_;
  std::list<std::thread> workers_;
  size_t sessions_ = 0;
  std::vector<int> clientCloseCodes_;
  std::vector<UplinkFrame> uplink_;
  std::vector<DeviceRequest> requests_;
  std::vector<std::string> targets_;
  CallTraffic traffic_;
  bool trafficOn_ = false;
  std::atomic<bool> voiceOn_{true};
  std::thread trafficThread_;
  const std::shared_ptr<WaitPoint> trafficWake_ = std::make_shared<WaitPoint>();
  bool trafficStop_ = false;  // under trafficWake_->mutex
};

// The device on its own HTTP server, and on a second one at the fallback
// address when one is given (same port when free there).
class DeviceServer {
 public:
  // port 0: the system chooses. Throws when an address cannot be served.
  DeviceServer(DeviceConfig config, const std::string& address = "127.0.0.1", uint16_t port = 0,
               const std::string& fallbackAddress = {});
  ~DeviceServer();
  DeviceService& service() { return service_; }
  // host:port, as the locator and the app's settings write it.
  std::string address() const;
  std::string fallbackAddress() const;  // "" without a fallback server
  uint16_t port() const { return primary_->port(); }
  void stop();

 private:
  DeviceService service_;
  std::unique_ptr<HttpServer> primary_;
  std::unique_ptr<HttpServer> fallback_;
};

// The Zephnode V Plus of the table, as served by the simulator.
DeviceConfig plusDeviceConfig(const SimDevice& device);

}  // namespace kvn::sim
