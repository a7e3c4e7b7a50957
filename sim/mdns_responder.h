#pragma once
// An mDNS responder for the simulated devices, and the /check service each
// of them answers the app's probe with.
//
// The responder binds port 5353 with address reuse and joins the mDNS groups
// on every interface: it multicasts, so it must only ever run inside a
// private network namespace (kvn-sim starts it only when asked to).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/devices.h"
#include "sim/http_server.h"

namespace kvn::sim {

// How one instance answers.
enum class MdnsFault {
  none,
  silent,     // answers nothing
  partial,    // the PTR record only, and no answer to follow-up questions
  wrongName,  // an instance name the app does not accept
  wrongTxt,   // a TXT record the app does not accept
};
// "silent", "partial", "wrong-name", "wrong-txt"; false for anything else.
bool parseMdnsFault(const std::string& text, MdnsFault& out);

struct MdnsInstance {
  std::string hex;   // 12 hex digits, lower case
  std::string kind;  // "znw", "znb" or "zne"
  std::string v4;    // address of the A record; "" for none
  std::string v6;    // address of the AAAA record; "" for none
  uint16_t port = 80;
  MdnsFault fault = MdnsFault::none;

  // "Zephnode-<hex>._kvn-<kind>._tcp.local." (as published, faults applied)
  std::string instanceName() const;
  std::string hostName() const;  // "zephnode-<hex>.local."
  std::string txt() const;       // "http_URL=http://zephnode-<hex>.local"
};

// The service type the app browses.
inline constexpr const char* mdnsServiceName = "_kvn._tcp.local.";

// The instance of a simulated device: its kind by product, its hex from its
// UID.
MdnsInstance mdnsInstanceFor(const SimDevice& d, const std::string& v4, const std::string& v6,
                             uint16_t port);

class MdnsResponder {
 public:
  // Throws when neither port 5353 socket can be made.
  explicit MdnsResponder(std::vector<MdnsInstance> instances);
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  void setFault(const std::string& hex, MdnsFault fault);
  // Questions seen so far, as "name type", in order.
  std::vector<std::string> questions();
  void stop();

 private:
  void run();
  void answer(int fd, const uint8_t* data, size_t size, const void* from, unsigned fromLen);
  struct message {
    std::vector<std::string> answers, additionals;
  };
  std::vector<message> messagesFor(const std::string& name);

  std::mutex mutex_;
  std::vector<MdnsInstance> instances_;
  std::vector<std::string> questions_;
  int v4_ = -1, v6_ = -1, wake_ = -1;
  std::thread thread_;
};

// What a device answers to GET /check: uid, product (a Zephnode V reports
// "kvn-zne-1.0" with its hardware version), hostname, hwver.
std::string checkReplyJson(const SimDevice& d);

// True when the process's network namespace has no interface but lo;
// otherwise false, with the reason.
bool onlyLoopbackInterface(std::string* why);

// The devices the responder publishes, each with a /check server of its own
// on its address (127.0.1.<n>:checkPort). Devices marked silent are left out.
class MdnsDevices {
 public:
  MdnsDevices(const std::vector<SimDevice>& devices, uint16_t checkPort,
              const std::vector<std::pair<std::string, MdnsFault>>& faults);
  std::vector<std::string> describe() const;
  MdnsResponder& responder() { return *responder_; }
  void stop();

 private:
  std::vector<std::string> lines_;
  std::vector<std::unique_ptr<HttpServer>> checks_;
  std::unique_ptr<MdnsResponder> responder_;
};

}  // namespace kvn::sim
