#pragma once
// The sockets of one browse and the tasks that read them.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mdns/mdns.h"
#include "mdns/message.h"
#include "platform/error.h"
#include "platform/mutex.h"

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
// Thread safety: mutex_ guards the messages, the closed flag and the browse
// loop's Waker, notified under it. A receive task waits in put (the wait
// releases mutex_) for room; close ends that wait.
class messageQueue {
 public:
  explicit messageQueue(size_t capacity) : capacity_(capacity) {}
  // Waits for room; false once closed.
  bool put(dnsMessage msg);
  std::optional<dnsMessage> tryTake();
  void close();
  void setWaker(Waker* w);

 private:
  Mutex mutex_;
  CondVar cv_;
  std::deque<dnsMessage> items_ GUARDED_BY(mutex_);
  const size_t capacity_;
  bool closed_ GUARDED_BY(mutex_) = false;
  Waker* waker_ GUARDED_BY(mutex_) = nullptr;
};

// Thread safety: closeLock, a leaf, guards the closed flag and the signal
// to the receive tasks; Close joins them with it released. The sockets are
// set up before the tasks start and closed after they end.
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

  Mutex closeLock;
  bool closed GUARDED_BY(closeLock) = false;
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
