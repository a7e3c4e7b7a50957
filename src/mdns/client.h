#pragma once
// The sockets of one browse and the tasks that read them.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mdns/mdns.h"
#include "mdns/message.h"
#include "platform/error.h"

namespace kvn::mdns {

constexpr const char* mdnsGroupIPv4 = "224.0.0.251";
constexpr const char* mdnsGroupIPv6 = "ff02::fb";
constexpr uint16_t mdnsPort = 5353;

struct interfacesResult {
  std::vector<NetInterface> interfaces;
  Error err;
};
// Every network interface of the system, unfiltered.
interfacesResult getInterfaces();

// Decoded messages from the receive tasks to the browse loop.
class messageQueue {
 public:
  explicit messageQueue(size_t capacity) : capacity_(capacity) {}
  // Waits for room; false once closed.
  bool put(dnsMessage msg);
  std::optional<dnsMessage> tryTake();
  void close();
  void setWaker(Waker* w);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<dnsMessage> items_;
  size_t capacity_;
  bool closed_ = false;
  Waker* waker_ = nullptr;
};

class client {
 public:
  client() = default;
  ~client();  // closes
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Joins the groups on `iface` on every present socket; the first failure is
  // returned. With `loopback`, also enables multicast loopback.
  Error setInterface(const NetInterface& iface, bool loopback);
  // The browse loop; returns when ctx ends.
  Error query(QueryParam& params);
  // Sends one message from each unicast socket to the group.
  Error sendQuery(const std::string& name, bool unicastResponse);
  // Ends the receive tasks, then closes the sockets. Safe to call again.
  void Close();

  // Receive-error back-off; small so tests stay fast, long enough that a
  // socket in a persistent error state does not spin a core.
  std::chrono::milliseconds readErrorBackoff{20};

 private:
  friend struct clientOpener;
  void recv(int fd);
  bool isClosed();

  int ipv4UnicastConn = -1;
  int ipv6UnicastConn = -1;
  int ipv4MulticastConn = -1;
  int ipv6MulticastConn = -1;

  std::mutex closeLock;
  bool closed = false;
  int closedCh = -1;  // eventfd, readable once closed
  messageQueue msgs_{32};
  std::vector<std::thread> receivers_;
};

struct clientResult {
  std::unique_ptr<client> c;
  Error err;
};
// Opens the four sockets (at least one of each pair) and joins the groups on
// every interface that `list` gives.
clientResult newClient(const std::function<interfacesResult()>& list = getInterfaces);

}  // namespace kvn::mdns
