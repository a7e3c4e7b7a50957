/*
 * Tests HttpServer against a raw socket client, so the exact bytes and the connection's lifetime
 * are visible. The tests cover keep-alive ended by a closing request, stop() during a delayed
 * reply, a reset without a reply, and the request fields the handler receives. Each server binds
 * port 0 on loopback and reports the port it got.
 */
#include "sim/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kvn::sim {
namespace {

using namespace std::chrono_literals;

// A raw client, so the test sees the server's own bytes and connection use.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ok_ records whether connect succeeded; the descriptor is closed in the destructor either
    // way.
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool ok() const { return ok_; }
  void send(const std::string& s) { ASSERT_EQ(write(fd_, s.data(), s.size()), (ssize_t)s.size()); }
  // Reads until `want` has arrived or the peer closes.
  std::string readUntil(const std::string& want) {
    // buf_ is never cleared, so each call returns everything received so far, and later checks see
    // earlier replies too.
    while (buf_.find(want) == std::string::npos) {
      char b[4096];
      ssize_t n = read(fd_, b, sizeof b);
      // 0 means the peer closed and below 0 means an error; either ends the wait with whatever has
      // arrived.
      if (n <= 0) break;
      buf_.append(b, n);
    }
    return buf_;
  }
  // True when the peer has closed (read gives 0 or an error).
  bool closedByPeer() {
    char b;
    // Blocks until a byte, a close or an error arrives; a byte counts as not closed.
    return read(fd_, &b, 1) <= 0;
  }

 private:
  int fd_;
  bool ok_;
  std::string buf_;
};

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::atomic<int> n{0};
  HttpServer server("127.0.0.1", 0, [&](const HttpRequest& r) {
    // The counter numbers the replies, so "#n" marks the end of the n-th reply in the stream.
    return HttpResponse{200, "", {{"X-Target", r.target}}, "#" + std::to_string(++n)};
  });
  EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(server.port()));
  RawClient c(server.port());
  ASSERT_TRUE(c.ok());
  c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  c.readUntil("#1");
  c.send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  auto all = c.readUntil("#2");
  EXPECT_NE(all.find("X-Target: /one"), std::string::npos) << all;
  EXPECT_NE(all.find("X-Target: /two"), std::string::npos) << all;
  // Connection: close makes the server close the connection after this reply, as closedByPeer
  // checks.
  c.send("GET /three HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  all = c.readUntil("#3");
  EXPECT_NE(all.find("#3"), std::string::npos);
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HttpServer, StopEndsADelayAndOpenConnections) {
  std::atomic<bool> asked{false};
  auto server = std::make_unique<HttpServer>("127.0.0.1", 0, [&](const HttpRequest&) {
    asked = true;
    HttpResponse r;
    r.delay = 1h;
    return r;
  });
  RawClient delayed(server->port());
  RawClient idle(server->port());
  ASSERT_TRUE(delayed.ok() && idle.ok());
  delayed.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!asked) std::this_thread::yield();
  server->stop();  // returns although an answer is due only in an hour
  // stop() may be called a second time.
  server->stop();
  EXPECT_TRUE(delayed.closedByPeer());
  EXPECT_TRUE(idle.closedByPeer());
}

TEST(HttpServer, ResetDropsTheConnectionWithoutAnswer) {
  HttpServer server("127.0.0.1", 0, [](const HttpRequest&) {
    HttpResponse r;
    r.resetConnection = true;
    return r;
  });
  RawClient c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Nothing arrives before the close, so the buffer stays empty.
  EXPECT_EQ(c.readUntil("HTTP/1.1"), "");
}

TEST(HttpServer, HandlerSeesTheRequestAsSent) {
  HttpRequest seen;
  HttpServer server("127.0.0.1", 0, [&](const HttpRequest& r) {
    seen = r;
    return HttpResponse{201, "Made It", {}, ""};
  });
  RawClient c(server.port());
  c.send("POST /login?x=1 HTTP/1.1\r\nHost: x\r\nX-Mixed-Case: v\r\nContent-Length: 4\r\n\r\nbody");
  auto reply = c.readUntil("\r\n\r\n");
  // The custom reason phrase is sent as given.
  EXPECT_EQ(reply.rfind("HTTP/1.1 201 Made It\r\n", 0), 0u) << reply;
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/login?x=1");
  EXPECT_EQ(seen.body, "body");
  // Header lookup ignores case, and a missing header gives "".
  EXPECT_EQ(seen.header("x-mixed-case"), "v");
  EXPECT_EQ(seen.header("absent"), "");
}

}  // namespace
}  // namespace kvn::sim
