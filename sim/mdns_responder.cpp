/*
 * Answers mDNS questions for simulated devices and gives each device an HTTP /check endpoint.
 * MdnsResponder binds the mDNS port on IPv4 and IPv6, joins the multicast group on every interface
 * and runs one thread polling both sockets and an eventfd. Each query is parsed with ldns and its
 * question names are logged; for each name, every matching instance yields its own response
 * message built from records in presentation form. Per-instance faults, changeable at run time
 * under the mutex, silence an instance, trim its answers or give it a wrong name or TXT.
 * MdnsDevices builds check servers and instances from a device list, then starts the responder.
 */
#include "sim/mdns_responder.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/ascii_case.h"
#include "platform/json.h"

namespace kvn::sim {

namespace {

constexpr uint16_t kPort = 5353;
constexpr const char* kGroupV4 = "224.0.0.251";
constexpr const char* kGroupV6 = "ff02::fb";

// Every interface the system lists, loopback included; empty when listing fails.
std::vector<unsigned> interfaceIndexes() {
  std::vector<unsigned> out;
  if (struct if_nameindex* list = if_nameindex()) {
    for (struct if_nameindex* i = list; i->if_index != 0; i++) out.push_back(i->if_index);
    if_freenameindex(list);
  }
  return out;
}

// Returns -1 if the socket cannot be created or bound; a failed group join is ignored. Both reuse
// options let it share port 5353 with other mDNS software on the host.
int openSocket(bool v6) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  int rc;
  if (v6) {
    // Set before bind so this socket takes only IPv6, leaving IPv4 to the separate socket.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kPort);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Multicast loop lets messages sent to the group reach listeners on this same host.
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    unsigned char loop = 1;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  for (unsigned index : interfaceIndexes()) {
    if (v6) {
      ipv6_mreq m{};
      inet_pton(AF_INET6, kGroupV6, &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = index;
      setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    } else {
      ip_mreqn m{};
      inet_pton(AF_INET, kGroupV4, &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(index);
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
  }
  return fd;
}

// A response carrying records in presentation form; empty on a bad record.
std::vector<uint8_t> response(uint16_t id, const std::vector<std::string>& answers,
                              const std::vector<std::string>& additionals) {
  // QR and AA mark the packet as an authoritative answer, and it carries the query's id.
  ldns_pkt* pkt = ldns_pkt_new();
  ldns_pkt_set_id(pkt, id);
  ldns_pkt_set_qr(pkt, true);
  ldns_pkt_set_aa(pkt, true);
  bool ok = true;
  // One record ldns cannot parse marks the whole message bad, so the caller sends nothing rather
  // than a message with records missing.
  auto push = [&](ldns_pkt_section section, const std::string& text) {
    ldns_rr* rr = nullptr;
    if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) != LDNS_STATUS_OK) {
      ok = false;
      return;
    }
    ldns_pkt_push_rr(pkt, section, rr);
  };
  for (const auto& r : answers) push(LDNS_SECTION_ANSWER, r);
  for (const auto& r : additionals) push(LDNS_SECTION_ADDITIONAL, r);
  std::vector<uint8_t> out;
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ok && ldns_pkt2wire(&wire, pkt, &size) == LDNS_STATUS_OK) out.assign(wire, wire + size);
  // Harmless while wire is still null, as it is when ok was false.
  std::free(wire);
  ldns_pkt_free(pkt);
  return out;
}

// Case-insensitive prefix test: "KVN-ZNW-x" gives "znw"; any other product, empty included, gives
// "zne" unless it starts with kvn-znb.
std::string kindOf(const std::string& product) {
  std::string p = lower(product);
  if (p.rfind("kvn-znw", 0) == 0) return "znw";
  if (p.rfind("kvn-znb", 0) == 0) return "znb";
  return "zne";
}

}  // namespace

// True only when every listed interface is named lo; otherwise why holds the last other one found.
// why is written only on failure.
bool onlyLoopbackInterface(std::string* why) {
  struct if_nameindex* list = if_nameindex();
  if (!list) {
    *why = "cannot list the network interfaces";
    return false;
  }
  bool ok = true;
  for (struct if_nameindex* i = list; i->if_index != 0; i++) {
    if (std::string(i->if_name) == "lo") continue;
    ok = false;
    *why = std::string("interface ") + i->if_name + " is present";
  }
  if_freenameindex(list);
  return ok;
}

// Names match exactly, case included; out is left unchanged when none does.
bool parseMdnsFault(const std::string& text, MdnsFault& out) {
  const std::pair<const char*, MdnsFault> names[] = {{"silent", MdnsFault::silent},
                                                     {"partial", MdnsFault::partial},
                                                     {"wrong-name", MdnsFault::wrongName},
                                                     {"wrong-txt", MdnsFault::wrongTxt},
                                                     {"none", MdnsFault::none}};
  for (const auto& [name, f] : names) {
    if (text == name) {
      out = f;
      return true;
    }
  }
  return false;
}

std::string MdnsInstance::instanceName() const {
  // One hex digit short of what the app accepts.
  std::string h = fault == MdnsFault::wrongName ? hex.substr(0, hex.size() - 1) : hex;
  return "Zephnode-" + h + "._kvn-" + kind + "._tcp.local.";
}
std::string MdnsInstance::hostName() const {
  return "zephnode-" + hex + ".local.";
}
std::string MdnsInstance::txt() const {
  if (fault == MdnsFault::wrongTxt) return "http_URL=http://zephnode.example";
  return "http_URL=http://zephnode-" + hex + ".local";
}

// Example: UID "AB12" gives hex "a0b1ab12" and, for a product not starting kvn-znw or kvn-znb,
// instance "Zephnode-a0b1ab12._kvn-zne._tcp.local."; the fault stays at its default.
MdnsInstance mdnsInstanceFor(const SimDevice& d, const std::string& v4, const std::string& v6,
                             uint16_t port) {
  MdnsInstance in;
  in.hex = "a0b1" + lower(d.UID);
  in.kind = kindOf(d.Product);
  in.v4 = v4;
  in.v6 = v6;
  in.port = port;
  return in;
}

// Throws only when neither family could bind; a side that failed keeps -1, which poll skips. The
// thread starts last, once both sockets and the eventfd exist.
MdnsResponder::MdnsResponder(std::vector<MdnsInstance> instances)
    : instances_(std::move(instances)) {
  v4_ = openSocket(false);
  v6_ = openSocket(true);
  if (v4_ < 0 && v6_ < 0) throw std::runtime_error("mdns: cannot bind port 5353");
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

MdnsResponder::~MdnsResponder() {
  stop();
}

// A second call returns at once because the thread is no longer joinable. The descriptors are
// closed only after the join, so run never polls a closed one.
void MdnsResponder::stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  thread_.join();
  for (int fd : {v4_, v6_, wake_})
    if (fd >= 0) close(fd);
  v4_ = v6_ = wake_ = -1;
}

void MdnsResponder::setFault(const std::string& hex, MdnsFault fault) {
  std::lock_guard g(mutex_);
  for (MdnsInstance& in : instances_)
    if (in.hex == hex) in.fault = fault;
}

std::vector<std::string> MdnsResponder::questions() {
  std::lock_guard g(mutex_);
  return questions_;
}

// 64 KiB fits any UDP datagram. A readable eventfd or a failed poll ends the thread; MSG_DONTWAIT
// keeps a readiness that has gone from blocking the loop.
void MdnsResponder::run() {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd fds[3] = {{wake_, POLLIN, 0}, {v4_, POLLIN, 0}, {v6_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 || fds[0].revents) return;
    for (int i = 1; i < 3; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n > 0) answer(fds[i].fd, buf.data(), static_cast<size_t>(n), &from, fromLen);
    }
  }
}

// The answer to a question for name: one message per instance that knows
// it. The app's browse delivers only the instance a message names last, so
// instances are never mixed in one message.
std::vector<MdnsResponder::message> MdnsResponder::messagesFor(const std::string& name) {
  std::vector<message> out;
  // A question for the service name is a browse and reaches every instance; any other name reaches
  // only the instance with exactly that name, case included, which under wrongName is the
  // shortened one.
  const bool browse = name == mdnsServiceName;
  std::lock_guard g(mutex_);
  for (const MdnsInstance& in : instances_) {
    if (in.fault == MdnsFault::silent) continue;
    const std::string inst = in.instanceName();
    if (!browse && name != inst) continue;
    // A partial instance answers a browse with its PTR alone and a direct question not at all.
    if (!browse && in.fault == MdnsFault::partial) continue;
    message m;
    if (browse) m.answers.push_back(std::string(mdnsServiceName) + " 120 IN PTR " + inst);
    if (in.fault != MdnsFault::partial) {
      // The PTR answers a browse; the rest come as additional records.
      std::vector<std::string>& rest = browse ? m.additionals : m.answers;
      rest.push_back(inst + " 120 IN SRV 0 0 " + std::to_string(in.port) + " " + in.hostName());
      rest.push_back(inst + " 4500 IN TXT \"" + in.txt() + "\"");
      // The address that comes first completes the instance for the app's
      // browse, so the IPv4 address, when there is one, is what it probes.
      if (!in.v4.empty()) rest.push_back(in.hostName() + " 120 IN A " + in.v4);
      if (!in.v6.empty()) rest.push_back(in.hostName() + " 120 IN AAAA " + in.v6);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// A response packet, our own looped back included, leaves names empty and gets no reply. Each
// question is logged as its owner name and numeric type (12 for PTR), and each name can bring
// several messages, one per instance, all with the query's id.
void MdnsResponder::answer(int fd, const uint8_t* data, size_t size, const void* fromPtr,
                           unsigned fromLen) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, data, size) != LDNS_STATUS_OK) return;
  // Answers, our own included, are not questions.
  bool isQuery = !ldns_pkt_qr(pkt);
  uint16_t id = ldns_pkt_id(pkt);
  std::vector<std::string> names;
  ldns_rr_list* qs = ldns_pkt_question(pkt);
  for (size_t i = 0; isQuery && qs && i < ldns_rr_list_rr_count(qs); i++) {
    ldns_rr* q = ldns_rr_list_rr(qs, i);
    char* n = ldns_rdf2str(ldns_rr_owner(q));
    names.push_back(n ? n : "");
    std::free(n);
    // Locked per question because questions() reads the log from other threads.
    std::lock_guard g(mutex_);
    questions_.push_back(names.back() + " " + std::to_string(ldns_rr_get_type(q)));
  }
  ldns_pkt_free(pkt);

  const auto* from = static_cast<const sockaddr*>(fromPtr);
  // A question from port 5353 is answered to the group, any other directly.
  uint16_t port = from->sa_family == AF_INET6
                      ? ntohs(reinterpret_cast<const sockaddr_in6*>(from)->sin6_port)
                      : ntohs(reinterpret_cast<const sockaddr_in*>(from)->sin_port);
  sockaddr_in6 g6{};
  g6.sin6_family = AF_INET6;
  g6.sin6_port = htons(kPort);
  inet_pton(AF_INET6, kGroupV6, &g6.sin6_addr);
  sockaddr_in g4{};
  g4.sin_family = AF_INET;
  g4.sin_port = htons(kPort);
  inet_pton(AF_INET, kGroupV4, &g4.sin_addr);
  // Replies go out on the socket the query came in on, so the address family of to matches fd.
  const sockaddr* to = from;
  socklen_t toLen = fromLen;
  if (port == kPort && from->sa_family == AF_INET6) {
    to = reinterpret_cast<const sockaddr*>(&g6), toLen = sizeof g6;
  } else if (port == kPort) {
    to = reinterpret_cast<const sockaddr*>(&g4), toLen = sizeof g4;
  }
  for (const std::string& name : names) {
    for (const message& m : messagesFor(name)) {
      std::vector<uint8_t> msg = response(id, m.answers, m.additionals);
      if (!msg.empty()) sendto(fd, msg.data(), msg.size(), 0, to, toLen);
    }
  }
}

// Example: "kvn-zne-pro-1.0" gives product "kvn-zne-1.0" and hwver "pro", since substr(8, 3) skips
// "kvn-zne-"; any other product is sent as it is with an empty hwver.
std::string checkReplyJson(const SimDevice& d) {
  std::string product = d.Product, hwver;
  if (product == "kvn-zne-pro-1.0" || product == "kvn-zne-std-1.0") {
    hwver = product.substr(8, 3);
    product = "kvn-zne-1.0";
  }
  JsonWriter w;
  w.beginObject()
      .field("uid", d.UID)
      .field("product", product)
      .field("hostname", d.Name)
      .field("hwver", hwver)
      .endObject();
  return w.take();
}

MdnsDevices::MdnsDevices(const std::vector<SimDevice>& devices, uint16_t checkPort,
                         const std::vector<std::pair<std::string, MdnsFault>>& faults) {
  std::vector<MdnsInstance> instances;
  int n = 0;
  for (const SimDevice& d : devices) {
    // n counts skipped devices too, so device k always gets 127.0.1.k. A device marked silent gets
    // neither a check server nor an instance.
    n++;
    if (d.silent) continue;
    const std::string addr = "127.0.1." + std::to_string(n);
    std::string body = checkReplyJson(d);
    // Each server binds its own address, so all can share checkPort, or each gets its own port
    // when it is 0. Only GET with target exactly "/check" gets the JSON; anything else is a 404
    // with an empty body.
    auto server = std::make_unique<HttpServer>(addr, checkPort, [body](const HttpRequest& r) {
      HttpResponse out;
      if (r.method != "GET" || r.target != "/check") {
        out.status = 404;
        return out;
      }
      out.headers = {{"Content-Type", "application/json"}};
      out.body = body;
      return out;
    });
    // Every instance advertises ::1 for IPv6, while its /check server listens only on its
    // 127.0.1.x address.
    MdnsInstance in = mdnsInstanceFor(d, addr, "::1", server->port());
    // UIDs match ignoring case; when several faults name one UID, the last applies.
    for (const auto& [uid, fault] : faults)
      if (lower(uid) == lower(d.UID)) in.fault = fault;
    // Indexed by the fault's integer value, so the entries must stay in the order of MdnsFault's
    // values.
    static const char* const faultNames[] = {"", ", silent", ", partial", ", wrong name",
                                             ", wrong TXT"};
    lines_.push_back("mdns " + in.instanceName() + " for " + d.UID + ", /check at " + addr + ":" +
                     std::to_string(server->port()) + faultNames[static_cast<int>(in.fault)]);
    checks_.push_back(std::move(server));
    instances.push_back(std::move(in));
  }
  // Started only after every check server exists, so each advertised port is already listening.
  responder_ = std::make_unique<MdnsResponder>(std::move(instances));
}

std::vector<std::string> MdnsDevices::describe() const {
  return lines_;
}

void MdnsDevices::stop() {
  if (responder_) responder_->stop();
  for (auto& s : checks_) s->stop();
}

}  // namespace kvn::sim
