/*
 * Implements a multicast DNS browse on POSIX sockets. newClient opens IPv4 and IPv6 sockets in two
 * pairs: unicast sockets on kernel-chosen ports, and multicast sockets on the mDNS port joined to
 * the group on each interface. query starts one receive thread per open socket. Each thread
 * decodes datagrams into the bounded messageQueue, and the browse loop drains that queue into
 * browseState, hands finished entries to the caller's EntryQueue and sends the follow-up queries
 * it asks for. A single Waker, registered with the message queue, the context and the entry queue,
 * wakes the loop. Close signals the threads through an eventfd and joins them before any socket is
 * closed.
 */
#include "mdns/client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/log.h"

namespace kvn::mdns {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct openResult {
  int fd = -1;
  Error err;
};

openResult openUdp(bool v6, uint16_t port, bool reuse) {
  std::string where =
      std::string(v6 ? "listen udp6 [::]:" : "listen udp4 0.0.0.0:") + std::to_string(port);
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Error(sysError(where + ": socket", errno))};
  int on = 1;
  // Address and port reuse let several processes on the host bind the mDNS port together.
  if (reuse && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
                setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0)) {
    Error e(sysError(where + ": setsockopt", errno));
    ::close(fd);
    return {-1, e};
  }
  int rc;
  if (v6) {
    // IPv6-only keeps the IPv6 socket from taking the IPv4 traffic, so both multicast sockets can
    // bind the same port.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc < 0) {
    Error e(sysError(where + ": bind", errno));
    ::close(fd);
    return {-1, e};
  }
  return {fd, {}};
}

// A group already joined on the interface counts as joined: newClient joins
// every interface, so setInterface would otherwise always fail.
Error joinV4(int fd, unsigned ifindex) {
  if (fd < 0) return Error("join " + std::string(mdnsGroupIPv4) + ": no socket");
  ip_mreqn m{};
  inet_pton(AF_INET, mdnsGroupIPv4, &m.imr_multiaddr);
  m.imr_ifindex = static_cast<int>(ifindex);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) < 0 && errno != EADDRINUSE) {
    return Error(sysError("join " + std::string(mdnsGroupIPv4), errno));
  }
  return {};
}

Error joinV6(int fd, unsigned ifindex) {
  if (fd < 0) return Error("join " + std::string(mdnsGroupIPv6) + ": no socket");
  ipv6_mreq m{};
  inet_pton(AF_INET6, mdnsGroupIPv6, &m.ipv6mr_multiaddr);
  m.ipv6mr_interface = ifindex;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) < 0 && errno != EADDRINUSE) {
    return Error(sysError("join " + std::string(mdnsGroupIPv6), errno));
  }
  return {};
}

void enableLoopback(int mc4, int mc6) {
  int on = 1;
  if (mc4 >= 0) setsockopt(mc4, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
  if (mc6 >= 0) setsockopt(mc6, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
}

struct idSource {
  Mutex m;
  std::mt19937 gen GUARDED_BY(m){std::random_device{}()};
};

uint16_t randomId() {
  // The generator is created once and never destroyed; the mutex serialises the receive threads
  // and callers that ask for IDs at the same time.
  static auto* s = new idSource;
  MutexLock g(s->m);
  return static_cast<uint16_t>(s->gen());
}

}  // namespace

interfacesResult getInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) < 0) return {{}, Error(sysError("getifaddrs", errno))};
  interfacesResult out;
  // getifaddrs returns one entry per address, so a name seen before is skipped; a name with no
  // index gets 0 from if_nametoindex.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    std::string name = a->ifa_name;
    bool seen = false;
    for (const auto& i : out.interfaces) seen = seen || i.name == name;
    if (!seen) out.interfaces.push_back({name, if_nametoindex(a->ifa_name)});
  }
  freeifaddrs(list);
  return out;
}

bool messageQueue::put(dnsMessage msg) {
  MutexLock g(mutex_);
  while (!closed_ && items_.size() >= capacity_) cv_.wait(mutex_);
  if (closed_) return false;
  items_.push_back(std::move(msg));
  // Wakes the browse loop, which may be waiting for messages.
  if (waker_) waker_->notify();
  return true;
}

std::optional<dnsMessage> messageQueue::tryTake() {
  MutexLock g(mutex_);
  if (items_.empty()) return std::nullopt;
  std::optional<dnsMessage> out(std::move(items_.front()));
  items_.pop_front();
  // Wakes a put waiting for room.
  cv_.notify_all();
  return out;
}

void messageQueue::close() {
  MutexLock g(mutex_);
  closed_ = true;
  cv_.notify_all();
}

void messageQueue::setWaker(Waker* w) {
  MutexLock g(mutex_);
  waker_ = w;
}

// Opens the sockets in the order of the steps of newClient; a failure closes
// whatever it opened (through the client's destructor).
struct clientOpener {
  static clientResult open(const std::function<interfacesResult()>& list) {
    auto c = std::make_unique<client>();
    // The eventfd is made first, so that Close, run by the client's destructor on any later
    // failure, can signal through it.
    c->closedCh = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->closedCh < 0) return {nullptr, Error(sysError("eventfd", errno))};

    auto u4 = openUdp(false, 0, false);
    auto u6 = openUdp(true, 0, false);
    c->ipv4UnicastConn = u4.fd;
    c->ipv6UnicastConn = u6.fd;
    // Only both members of a pair failing is an error; a single failure leaves that descriptor at
    // -1, and later code skips it.
    if (u4.err && u6.err) {
      logf("[ERR] mdns: Failed to bind to udp port: %s %s", u4.err.text().c_str(),
           u6.err.text().c_str());
      return {nullptr, Error("failed to bind to any unicast udp port")};
    }
    auto m4 = openUdp(false, mdnsPort, true);
    auto m6 = openUdp(true, mdnsPort, true);
    c->ipv4MulticastConn = m4.fd;
    c->ipv6MulticastConn = m6.fd;
    if (m4.err && m6.err) {
      logf("[ERR] mdns: Failed to bind to udp port: %s %s", m4.err.text().c_str(),
           m6.err.text().c_str());
      return {nullptr, Error("failed to bind to any multicast udp port")};
    }
    enableLoopback(c->ipv4MulticastConn, c->ipv6MulticastConn);

    interfacesResult ifs = list();
    if (ifs.err) return {nullptr, ifs.err};
    size_t failed4 = 0, failed6 = 0;
    for (const auto& i : ifs.interfaces) {
      if (joinV4(c->ipv4MulticastConn, i.index)) failed4++;
      if (joinV6(c->ipv6MulticastConn, i.index)) failed6++;
    }
    size_t n = ifs.interfaces.size();
    // An empty interface list also fails here, since both counts are 0.
    if (failed4 == n && failed6 == n) {
      return {nullptr, Error("Failed to join multicast group on all interfaces!")};
    }
    return {std::move(c), {}};
  }
};

clientResult newClient(const std::function<interfacesResult()>& list) {
  return clientOpener::open(list);
}

client::~client() {
  Close();
}

void client::Close() {
  {
    MutexLock g(closeLock);
    // Only the first call goes on; later calls, from the destructor as well, return at once.
    if (closed) return;
    closed = true;
    if (closedCh >= 0) {
      uint64_t one = 1;
      // Makes closedCh readable, which wakes every receive thread in its poll and cuts short any
      // back-off.
      [[maybe_unused]] ssize_t n = ::write(closedCh, &one, sizeof one);
    }
  }
  // Ends any put a receive thread is blocked in, so that thread can return and be joined.
  msgs_.close();
  // A receiver blocked in a read is not woken by closing its socket, so the
  // sockets are closed only once every receiver has seen the signal.
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  closeFd(ipv4UnicastConn);
  closeFd(ipv6UnicastConn);
  closeFd(ipv4MulticastConn);
  closeFd(ipv6MulticastConn);
  closeFd(closedCh);
}

bool client::isClosed() {
  MutexLock g(closeLock);
  return closed;
}

Error client::setInterface(const NetInterface& iface, bool loopback) {
  if (Error e = joinV4(ipv4UnicastConn, iface.index)) return e;
  if (Error e = joinV6(ipv6UnicastConn, iface.index)) return e;
  if (Error e = joinV4(ipv4MulticastConn, iface.index)) return e;
  if (Error e = joinV6(ipv6MulticastConn, iface.index)) return e;
  if (loopback) enableLoopback(ipv4MulticastConn, ipv6MulticastConn);
  return {};
}

Error client::sendQuery(const std::string& name, bool unicastResponse) {
  encodeResult msg = encodeQuestion(name, unicastResponse, randomId());
  if (msg.err) return msg.err;
  if (ipv4UnicastConn >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(mdnsPort);
    inet_pton(AF_INET, mdnsGroupIPv4, &a.sin_addr);
    ::sendto(ipv4UnicastConn, msg.bytes.data(), msg.bytes.size(), 0,
             reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (ipv6UnicastConn >= 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(mdnsPort);
    inet_pton(AF_INET6, mdnsGroupIPv6, &a.sin6_addr);
    ::sendto(ipv6UnicastConn, msg.bytes.data(), msg.bytes.size(), 0,
             reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return {};
}

void client::recv(int fd) {
  std::vector<uint8_t> buf(65536);
  auto backOff = [&] {
    // The pause polls closedCh rather than sleeping, so Close is not delayed by it.
    pollfd w{closedCh, POLLIN, 0};
    ::poll(&w, 1, static_cast<int>(readErrorBackoff.count()));
  };
  for (;;) {
    if (isClosed()) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {closedCh, POLLIN, 0}};
    // Waits on the socket and the close signal together; with no timeout, only data, an error or
    // closedCh ends the wait.
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) backOff();
      continue;
    }
    if (fds[1].revents) return;
    // MSG_DONTWAIT keeps a readiness that yields no datagram from blocking the thread where the
    // close signal cannot reach it.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, nullptr, nullptr);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) backOff();
      continue;
    }
    auto msg = decodeMessage(buf.data(), static_cast<size_t>(n));
    if (!msg) continue;
    // A closed queue means the client is closing.
    if (!msgs_.put(std::move(*msg))) return;
  }
}

namespace {

struct loopHooks {
  messageQueue& msgs;
  Context& ctx;
  EntryQueue* entries;
  ~loopHooks() {
    msgs.setWaker(nullptr);
    ctx.detach();
    if (entries) entries->setWriterWaker(nullptr);
  }
};

}  // namespace

Error client::query(QueryParam& p) {
  // Service "_http._tcp." and domain ".local" give "_http._tcp.local.".
  std::string name = trimDot(p.Service) + "." + trimDot(p.Domain) + ".";
  Context& ctx = *p.Context;
  Waker waker(ctx.clock());
  msgs_.setWaker(&waker);
  ctx.attach(&waker);
  if (p.Entries) p.Entries->setWriterWaker(&waker);
  // Its destructor unregisters the Waker on every return path, before the Waker on this stack
  // frame is destroyed.
  loopHooks hooks{msgs_, ctx, p.Entries.get()};

  for (int fd : {ipv4UnicastConn, ipv6UnicastConn, ipv4MulticastConn, ipv6MulticastConn}) {
    if (fd < 0) continue;
    receivers_.emplace_back([this, fd] {
      pthread_setname_np(pthread_self(), "mdns-recv");
      recv(fd);
    });
  }
  if (Error e = sendQuery(name, p.WantUnicastResponse)) return e;

  browseState state(p.followUpInterval);
  for (;;) {
    if (ctx.done()) return {};
    auto msg = msgs_.tryTake();
    if (!msg) {
      waker.wait(ctx.deadline());
      continue;
    }
    browseAction act = state.onMessage(*msg, ctx.clock().now());
    if (act.deliver && p.Entries) {
      bool closedQueue = false;
      // A full entry queue makes the loop wait until a consumer takes an entry or the context
      // ends; a closed queue drops the entry.
      while (!p.Entries->tryPut(act.deliver, &closedQueue) && !closedQueue) {
        if (ctx.done()) return {};
        waker.wait(ctx.deadline());
      }
    }
    if (act.followUp) {
      // A failed follow-up is only logged, so the browse continues.
      if (Error e = sendQuery(*act.followUp, false)) {
        logf("[ERR] mdns: Failed to query instance %s: %s", act.followUp->c_str(),
             e.text().c_str());
      }
    }
  }
}

}  // namespace kvn::mdns
