// Browses end to end over real sockets. Runs only inside a private network
// namespace (scripts/test makes one with lo up and the multicast routes on
// lo): every test here refuses to run when another interface is present.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "mdns/client.h"
#include "mdns/mdns.h"
#include "support/mdns_fixtures.h"
#include "support/netns_guard.h"
#include "support/temp_dir.h"

namespace kvn::mdns {
namespace {

using namespace std::chrono_literals;
using test::testInstance;

// Family picks both the responder's socket family and which of the instance's two addresses it
// answers with.
enum class Family { v4, v6 };
// allInOne answers the browse with the PTR plus SRV, TXT and address; ptrThenFollowUp sends the
// PTR alone, so the client must ask for the instance; multicastAnswers answers like allInOne but
// sends to the group instead of the asker.
enum class Style { allInOne, ptrThenFollowUp, multicastAnswers };

// A copy of one received question; cls keeps the unicast-response bit, so the tests can check it.
struct seenQuestion {
  std::string name;
  uint16_t cls;
  uint16_t flags;
};

// A minimal responder on port 5353 of one family, joined on lo. It answers
// the browse and the instance question for one testInstance.
class testResponder {
 public:
  // Binds, joins the group on ifname, then starts the reply thread; rc carries the first failure
  // of bind and join only, and ok() reports just those two.
  testResponder(Family fam, Style style, testInstance in, const char* ifname)
      : fam_(fam), style_(style), in_(std::move(in)) {
    bool v6 = fam == Family::v6;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Both reuse options let other sockets in the namespace bind port 5353 alongside this one.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    unsigned lo = if_nametoindex(ifname);
    int rc;
    if (v6) {
      // V6-only keeps IPv4 datagrams off this socket, so a v6 responder never sees v4 questions.
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(5353);
      rc = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ipv6_mreq m{};
      inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = lo;
      if (rc == 0) rc = setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
      // Group sends from sendToGroup leave through the named interface.
      setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &lo, sizeof lo);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5353);
      rc = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ip_mreqn m{};
      inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
      m.imr_ifindex = static_cast<int>(lo);
      if (rc == 0) rc = setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    ok_ = rc == 0;
    // The eventfd is the only way the destructor can break run() out of its endless poll.
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~testResponder() {
    uint64_t one = 1;
    // Waking the thread first is what lets join return; the descriptors are closed only after the
    // thread has stopped using them.
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    thread_.join();
    close(fd_);
    close(wake_);
  }
  bool ok() const { return ok_; }
  // Returns a copy taken under the lock, since run() keeps appending on its own thread.
  std::vector<seenQuestion> questions() {
    std::lock_guard g(mutex_);
    return questions_;
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // A poll error or any event on the wake fd ends the thread; a datagram alone goes on to the
      // read.
      if (poll(fds, 2, -1) < 0 || fds[1].revents) return;
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      // MSG_DONTWAIT keeps a wake-up with nothing to read from blocking here, where the wake fd is
      // no longer watched.
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      auto q = test::readQuestion(buf.data(), static_cast<size_t>(n));
      if (!q || (q->flags & 0x8000)) continue;  // answers, including our own
      {
        // Every query is recorded before answering, including names the responder does not answer.
        std::lock_guard g(mutex_);
        questions_.push_back({q->name, q->cls, q->flags});
      }
      auto reply = answer(q->name);
      if (reply.empty()) continue;
      // Only multicastAnswers replies to the group; the other styles reply straight to the asker's
      // address and port.
      if (style_ == Style::multicastAnswers) {
        sendToGroup(reply);
      } else {
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  }
  std::vector<uint8_t> answer(const std::string& name) {
    // The address record matches the responder's family, so a v6 case can only be satisfied by the
    // AAAA address.
    std::string addr = fam_ == Family::v6 ? in_.aaaa() : in_.a();
    // A browse gets the PTR, plus SRV, TXT and address unless the style withholds them to force a
    // follow-up; a question for the instance gets SRV, TXT and address; any other name gets an
    // empty reply, which run() does not send.
    if (name == in_.service) {
      if (style_ == Style::ptrThenFollowUp) return test::dnsResponse({in_.ptr()});
      return test::dnsResponse({in_.ptr()}, {in_.srv(), in_.txtRecord(), addr});
    }
    if (name == in_.instance) return test::dnsResponse({in_.srv(), in_.txtRecord(), addr});
    return {};
  }
  void sendToGroup(const std::vector<uint8_t>& msg) {
    if (fam_ == Family::v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(5353);
      inet_pton(AF_INET6, "ff02::fb", &a.sin6_addr);
      sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5353);
      inet_pton(AF_INET, "224.0.0.251", &a.sin_addr);
      sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
  }

  Family fam_;
  Style style_;
  testInstance in_;
  int fd_ = -1;
  int wake_ = -1;
  bool ok_ = false;
  // mutex_ guards questions_ only; every other field is set before the thread starts and not
  // changed afterwards.
  std::mutex mutex_;
  std::vector<seenQuestion> questions_;
  std::thread thread_;
};

// Takes entries until one matches, then ends the browse.
class matchingConsumer {
 public:
  // The thread starts in the initializer list and uses mutex_, all_ and found_, which are
  // declared, and so built, before thread_; it works on its captured copy of the queue because q_
  // is built after thread_.
  matchingConsumer(std::shared_ptr<EntryQueue> q, std::shared_ptr<Context> ctx,
                   std::function<bool(const ServiceEntry&)> match)
      : thread_([this, q, ctx, match] {
          // take() returning empty after finish() closes the queue is the only way out; entries
          // after the match are still recorded, so count() can show duplicates.
          while (auto e = q->take()) {
            std::lock_guard g(mutex_);
            all_.push_back(*e);
            if (match(**e)) {
              found_ = *e;
              // Cancelling the context is what makes Query return early instead of running to its
              // deadline.
              ctx->cancel();
            }
          }
        }),
        q_(q) {}
  ~matchingConsumer() { finish(); }
  // Closing the queue lets the thread's take return empty; the joinable check lets the destructor
  // call finish again after an explicit call.
  void finish() {
    q_->close();
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<ServiceEntry> found() {
    std::lock_guard g(mutex_);
    return found_;
  }
  size_t count() {
    std::lock_guard g(mutex_);
    return all_.size();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<ServiceEntry> found_;
  std::vector<std::shared_ptr<ServiceEntry>> all_;
  std::thread thread_;
  std::shared_ptr<EntryQueue> q_;
};

// Every test in this file derives from this fixture, so the namespace check runs before each one.
class QueryNetns : public ::testing::Test {
 protected:
  void SetUp() override { KVN_REQUIRE_PRIVATE_NETNS(); }
};

struct endToEndCase {
  Family fam;
  Style style;
  // Passed as WantUnicastResponse; it is expected in the class of the browse question only, never
  // in follow-ups.
  bool unicastBit;
};

class QueryEndToEnd : public QueryNetns, public ::testing::WithParamInterface<endToEndCase> {};

// Runs one browse against a testResponder on ifname, then checks both the delivered entry and the
// questions the responder saw.
void findsTheInstance(endToEndCase c, const char* ifname) {
  testInstance in;
  testResponder responder(c.fam, c.style, in, ifname);
  ASSERT_TRUE(responder.ok());

  // The service is given with extra dots at both ends; the first question the responder records
  // must still equal in.service.
  QueryParam p = DefaultParams("._kvn._tcp.");
  // An empty Domain must come back filled in as local, checked after the browse.
  p.Domain = "";
  p.WantUnicastResponse = c.unicastBit;
  p.Entries = std::make_shared<EntryQueue>(8);
  // The 20 second deadline only bounds a failing case; a match cancels the context well before it.
  p.Context = Context::withTimeout(realClock(), 20s);
  matchingConsumer consumer(p.Entries, p.Context,
                            [&](const ServiceEntry& e) { return e.Name == in.instance; });
  Error err = Query(p);
  // finish() runs before the checks so the consumer thread has stopped writing the results read
  // below.
  consumer.finish();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(p.Domain, "local");

  auto e = consumer.found();
  ASSERT_TRUE(e) << "no entry before the deadline";
  EXPECT_EQ(e->Info, in.txt);
  EXPECT_EQ(e->Host, in.host);
  EXPECT_EQ(e->Port, in.port);
  EXPECT_EQ(addrText(e->Addr), c.fam == Family::v6 ? in.v6 : in.v4);
  // Exactly one entry: the PTR, follow-up and address answers must merge into a single delivery,
  // with no duplicate from looped-back multicast.
  EXPECT_EQ(consumer.count(), 1u);

  auto qs = responder.questions();
  ASSERT_FALSE(qs.empty());
  EXPECT_EQ(qs[0].name, in.service);
  // 0x8001 is class IN with the mDNS unicast-response bit set, 1 is plain IN; flags 0 is a
  // standard query.
  EXPECT_EQ(qs[0].cls, c.unicastBit ? 0x8001 : 1);
  EXPECT_EQ(qs[0].flags, 0);
  // A question may arrive more than once (on each interface it was seen on).
  size_t followUps = 0;
  for (const seenQuestion& q : qs) {
    if (q.name == in.service) {
      EXPECT_EQ(q.cls, c.unicastBit ? 0x8001 : 1);
    }
    if (q.name != in.instance) continue;
    followUps++;
    EXPECT_EQ(q.cls, 1) << "no unicast-response bit in follow-ups";
  }
  // Only ptrThenFollowUp withholds the instance records, so only there must Query ask for the
  // instance; elsewhere a follow-up would be a needless question.
  EXPECT_EQ(followUps > 0, c.style == Style::ptrThenFollowUp);
}

// IPv6 multicast is not looped back on lo, so the IPv6 cases run on a veth
// pair whose two ends stay in a namespace of their own thread.
TEST_P(QueryEndToEnd, FindsTheInstance) {
  endToEndCase c = GetParam();
  // IPv4 runs directly on lo; the helper returns non-empty text when the veth namespace could not
  // be set up, which becomes a skip.
  if (c.fam == Family::v4) return findsTheInstance(c, "lo");
  std::string why = test::inVethNamespace([&] { findsTheInstance(c, "kvn0"); });
  if (!why.empty()) GTEST_SKIP() << why;
}

// The unicast bit is set only together with ptrThenFollowUp, so those cases check that the browse
// carries the bit while its follow-ups drop it.
INSTANTIATE_TEST_SUITE_P(Families, QueryEndToEnd,
                         ::testing::Values(endToEndCase{Family::v4, Style::allInOne, false},
                                           endToEndCase{Family::v4, Style::ptrThenFollowUp, true},
                                           endToEndCase{Family::v4, Style::multicastAnswers, false},
                                           endToEndCase{Family::v6, Style::allInOne, false},
                                           endToEndCase{Family::v6, Style::ptrThenFollowUp, true},
                                           endToEndCase{Family::v6, Style::multicastAnswers,
                                                        false}));

TEST_F(QueryNetns, NoResponderEndsWithoutErrorAtTheDeadline) {
  FakeClock clock;
  QueryParam p = DefaultParams("_kvn._tcp");
  // A zero Timeout and no Context make Query choose its own: the checks below require one second
  // and a deadline one second after start.
  p.Timeout = Clock::Duration::zero();
  p.clock = &clock;
  Clock::TimePoint start = clock.now();
  // The fake clock moves only here, after Query is asleep on it, so Query can return only once the
  // second step reaches the deadline.
  std::thread ender([&] {
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(999ms);
    clock.advance(1ms);
  });
  Error err = Query(p);
  ender.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(p.Timeout, std::chrono::seconds(1));
  ASSERT_TRUE(p.Context);
  EXPECT_EQ(p.Context->deadline(), start + 1s);
}

TEST_F(QueryNetns, ClientFailures) {
  // newClient takes the interface listing as a function; an empty list fails because no group was
  // joined, and a listing error is passed through unchanged.
  auto none = newClient([] { return interfacesResult{}; });
  EXPECT_FALSE(none.c);
  EXPECT_EQ(none.err.text(), "Failed to join multicast group on all interfaces!");

  auto listing = newClient([] { return interfacesResult{{}, Error("listing broke")}; });
  EXPECT_EQ(listing.err.text(), "listing broke");

  QueryParam p = DefaultParams("_kvn._tcp");
  // An interface index that does not exist makes Query fail before it creates a Context, so
  // p.Context stays empty.
  p.Interface = NetInterface{"missing", 987654};
  Error err = Query(p);
  EXPECT_TRUE(err);
  EXPECT_FALSE(p.Context) << "failed before the browse";

  auto lo = newClient();
  ASSERT_FALSE(lo.err) << lo.err.text();
  Error joined = lo.c->setInterface({"lo", if_nametoindex("lo")}, true);
  EXPECT_FALSE(joined) << joined.text();
  lo.c->Close();
  // A second Close on an already closed client must still return normally.
  lo.c->Close();
}

// --- A real, independent responder in a second namespace --------------------

// avahi-daemon in a child process with its own network and mount namespaces,
// joined to this thread's namespace by a veth pair.
class avahiPeer {
 public:
  // Call on a thread that has its own network namespace. `why` is set when the
  // peer cannot be made here (no privileges, no avahi).
  avahiPeer(const test::TempDir& dir, bool ipv4, std::string* why) {
    // Every early return leaves a reason in *why; the caller must check it before relying on the
    // peer.
    if (access("/usr/sbin/avahi-daemon", X_OK) != 0) {
      *why = "avahi-daemon is not installed";
      return;
    }
    std::string services = dir.path() + "/services";
    mkdir(services.c_str(), 0755);
    // The file goes into a directory the child bind-mounts over the daemon's services directory,
    // so the daemon publishes only this service.
    std::ofstream(services + "/kvn.service")
        << "<?xml version=\"1.0\" standalone='no'?>\n"
           "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
           "<service-group><name>Zephnode-0123456789ab</name><service>"
           "<type>_kvn._tcp</type><port>8080</port>"
           "<txt-record>http_URL=http://zephnode-0123456789ab.local</txt-record>"
           "</service></service-group>\n";
    std::string conf = dir.path() + "/avahi.conf";
    // Exactly one family is enabled and cross-family address records are off, so each case sees
    // only records of its own family; the daemon is limited to vB, the peer's end of the veth
    // pair.
    std::ofstream(conf) << "[server]\nhost-name=zephnode-0123456789ab\ndomain-name=local\n"
                        << "use-ipv4=" << (ipv4 ? "yes" : "no") << "\n"
                        << "use-ipv6=" << (ipv4 ? "no" : "yes") << "\n"
                        << "allow-interfaces=vB\nenable-dbus=no\nratelimit-burst=1000\n"
                        << "[wide-area]\nenable-wide-area=no\n"
                        << "[publish]\npublish-workstation=no\npublish-hinfo=no\n"
                        << "publish-aaaa-on-ipv4=no\npublish-a-on-ipv6=no\n";
    // ready carries the child's status after making its namespaces, go releases it to exec once
    // the veth pair exists, and err becomes the daemon's stderr for awaitEstablished.
    int ready[2], go[2], err[2];
    if (pipe2(ready, O_CLOEXEC) || pipe2(go, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
      *why = "pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) child(services.c_str(), conf.c_str(), ready[1], go[0], err[1]);
    // The parent closes its copies of the child's ends, so a read here sees end of file if the
    // child dies instead of blocking.
    close(ready[1]);
    close(go[0]);
    close(err[1]);
    errFd_ = err[0];
    char status = 0;
    // The child writes k on success or the number of the failing step; a child that dies before
    // writing leaves status 0.
    if (read(ready[0], &status, 1) != 1 || status != 'k') {
      *why = "cannot make namespaces for avahi-daemon (needs root): step " +
             std::to_string(static_cast<int>(status));
      close(ready[0]);
      // Closing go makes the child's read return end of file, so it exits with 98 and the
      // destructor reaps it.
      close(go[1]);
      return;
    }
    close(ready[0]);
    std::string pid = std::to_string(pid_);
    std::string peer = "nsenter -t " + pid + " -n ";
    // vB is created directly in the child's namespace by pid and set up there through nsenter; the
    // default DAD setting changes before vA exists so vA inherits it, vB is set by name, and the
    // multicast routes send group traffic over the pair.
    for (const std::string& cmd : std::vector<std::string>{
             "sysctl -qw net.ipv6.conf.default.accept_dad=0",
             "ip link add vA type veth peer name vB netns " + pid,
             "ip addr add 10.200.0.1/24 dev vA",
             "ip link set vA up",
             "ip route add 224.0.0.0/4 dev vA",
             peer + "sysctl -qw net.ipv6.conf.vB.accept_dad=0",
             peer + "ip addr add 10.200.0.2/24 dev vB",
             peer + "ip link set vB up",
             peer + "ip route add 224.0.0.0/4 dev vB",
         }) {
      std::string e = test::runCommand(cmd);
      if (!e.empty()) {
        *why = "cannot join the namespaces: " + e;
        close(go[1]);
        return;
      }
    }
    // Only now may the daemon start, so it finds vB already up and addressed.
    [[maybe_unused]] ssize_t n = write(go[1], "g", 1);
    close(go[1]);
    // A daemon that never reports success is still torn down by the destructor; only why tells the
    // caller.
    if (!awaitEstablished()) *why = "avahi-daemon did not publish the service: " + log_;
  }
  ~avahiPeer() {
    // SIGTERM then waitpid reaps the child whether it is the running daemon or one that exited
    // early.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) close(errFd_);
  }

 private:
  // Only system calls between fork and exec.
  [[noreturn]] static void child(const char* services, const char* conf, int ready, int go,
                                 int err) {
    auto fail = [&](char step) {
      [[maybe_unused]] ssize_t n = write(ready, &step, 1);
      _exit(97);
    };
    // Steps 1 to 5 report their number through ready on failure.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) fail(1);
    // Making every mount private keeps the tmpfs and bind mount below from spreading into the
    // parent's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(2);
    if (mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) fail(3);
    if (mkdir("/run/avahi-daemon", 0755) != 0) fail(4);
    if (mount(services, "/etc/avahi/services", nullptr, MS_BIND, nullptr) != 0) fail(5);
    [[maybe_unused]] ssize_t n = write(ready, "k", 1);
    close(ready);
    execAvahi(conf, go, err);
  }
  [[noreturn]] static void execAvahi(const char* conf, int go, int err) {
    char c;
    if (read(go, &c, 1) != 1) _exit(98);
    // dup2 clears close-on-exec on descriptor 2, so err survives exec as the daemon's stderr while
    // the other pipe ends close.
    dup2(err, 2);
    const char* argv[] = {"avahi-daemon",    "-f",          conf,
                          "--no-drop-root",  "--no-chroot", "--no-rlimits",
                          "--no-proc-title", nullptr};
    execv("/usr/sbin/avahi-daemon", const_cast<char* const*>(argv));
    // Reached only if execv fails; the exit codes 97, 98 and 99 tell the three stages apart.
    _exit(99);
  }
  bool awaitEstablished() {
    // Reads stderr in 200 ms slices for up to 30 seconds; end of file means the daemon exited, and
    // the whole log is kept for the failure message.
    auto until = std::chrono::steady_clock::now() + 30s;
    char buf[512];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{errFd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      ssize_t n = read(errFd_, buf, sizeof buf);
      if (n <= 0) return false;
      log_.append(buf, static_cast<size_t>(n));
      // Searching the accumulated log finds the marker even when it is split across two reads.
      if (log_.find("successfully established") != std::string::npos) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string log_;
};

class QueryAvahi : public QueryNetns, public ::testing::WithParamInterface<Family> {};

TEST_P(QueryAvahi, FindsTheServiceOfARealResponder) {
  if (geteuid() != 0) GTEST_SKIP() << "the avahi-daemon peer needs root to make namespaces";
  test::TempDir dir;
  bool ipv4 = GetParam() == Family::v4;
  std::string why;
  std::shared_ptr<ServiceEntry> found;
  Error err;
  // The browse and the veth end live on a thread of their own namespace, so
  // this process's namespace keeps only lo.
  std::thread side([&] {
    // unshare moves only this thread into a new network namespace; the daemon's child and the
    // browse both hang off it.
    if (unshare(CLONE_NEWNET) != 0) {
      why = "unshare: no privileges for a network namespace";
      return;
    }
    avahiPeer peer(dir, ipv4, &why);
    if (!why.empty()) return;
    // Query runs on this thread, so its sockets live in the new namespace and reach the peer only
    // over the veth pair.
    QueryParam p = DefaultParams("_kvn._tcp");
    p.Entries = std::make_shared<EntryQueue>(8);
    p.Context = Context::withTimeout(realClock(), 20s);
    // avahi also announces unsolicited; only the content counts.
    matchingConsumer consumer(p.Entries, p.Context, [](const ServiceEntry& e) {
      return e.Name == "Zephnode-0123456789ab._kvn._tcp.local." && e.Port == 8080;
    });
    err = Query(p);
    // found is copied out here; the main thread reads it only after join.
    consumer.finish();
    found = consumer.found();
  });
  side.join();
  // Any reason from the thread, unshare or the peer, turns the run into a skip rather than a
  // failure.
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_FALSE(err) << err.text();
  ASSERT_TRUE(found) << "avahi-daemon's service was not found";
  EXPECT_EQ(found->Info, "http_URL=http://zephnode-0123456789ab.local");
  EXPECT_EQ(found->InfoFields.size(), 1u);
  EXPECT_EQ(found->Host, "zephnode-0123456789ab.local.");
  if (ipv4) {
    EXPECT_EQ(addrText(found->Addr), "10.200.0.2");
  } else {
    // IPv6 gets only a link-local address on the veth pair, so just its prefix is checked.
    ASSERT_EQ(found->Addr.size(), 16u);
    EXPECT_EQ(addrText(found->Addr).substr(0, 5), "fe80:");
  }
}

INSTANTIATE_TEST_SUITE_P(Families, QueryAvahi, ::testing::Values(Family::v4, Family::v6));

}  // namespace
}  // namespace kvn::mdns
