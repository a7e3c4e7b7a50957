#include "platform/websocket.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "sim/http_server.h"
#include "sim/ws_session.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using sim::HttpRequest;
using sim::WebSocketAnswer;
using sim::WsSession;

// Generous waits for things that happen at once on loopback; a failing test
// ends at the first one instead of hanging.
constexpr auto kWait = 5s;

// The test server with a WebSocket handler that records every upgrade and
// session. By default it accepts and answers the first offered subprotocol.
class WsServer {
 public:
  using Decide =
      std::function<WebSocketAnswer(const HttpRequest&, const std::vector<std::string>&)>;

  explicit WsServer(Decide decide = {}) : decide_(std::move(decide)) {
    sim::WebSocketHandler ws;
    ws.accept = [this](const HttpRequest& req, const std::vector<std::string>& offered) {
      {
        std::lock_guard g(m_);
        upgrades_.push_back(req);
        offered_.push_back(offered);
      }
      cv_.notify_all();
      if (decide_) return decide_(req, offered);
      WebSocketAnswer a;
      a.accept = true;
      if (!offered.empty()) a.subprotocol = offered.front();
      return a;
    };
    ws.onSession = [this](std::shared_ptr<WsSession> s) {
      {
        std::lock_guard g(m_);
        sessions_.push_back(std::move(s));
      }
      cv_.notify_all();
    };
    server_ = std::make_unique<sim::HttpServer>(
        "127.0.0.1", 0,
        [](const HttpRequest&) {
          sim::HttpResponse r;
          r.status = 404;
          return r;
        },
        std::nullopt, std::move(ws));
  }

  std::string url(const std::string& path = "/jwt") const {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  uint16_t port() const { return server_->port(); }
  void stop() { server_->stop(); }

  std::shared_ptr<WsSession> session(size_t i = 0) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, kWait, [&] { return sessions_.size() > i; })) return nullptr;
    return sessions_[i];
  }
  bool awaitUpgrades(size_t n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, kWait, [&] { return upgrades_.size() >= n; });
  }
  HttpRequest upgrade(size_t i = 0) {
    std::lock_guard g(m_);
    return upgrades_.at(i);
  }
  std::vector<std::string> offered(size_t i = 0) {
    std::lock_guard g(m_);
    return offered_.at(i);
  }

 private:
  Decide decide_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<HttpRequest> upgrades_;
  std::vector<std::vector<std::string>> offered_;
  std::vector<std::shared_ptr<WsSession>> sessions_;
  std::unique_ptr<sim::HttpServer> server_;  // last: stopped before the rest goes
};

// Never answers the upgrade (until the server stops).
WebSocketAnswer stall(const HttpRequest&, const std::vector<std::string>&) {
  WebSocketAnswer a;
  a.refusal.delay = 60s;
  return a;
}

WsDialOptions fastOptions(std::string subprotocol = "zephnodev") {
  WsDialOptions o;
  o.subprotocol = std::move(subprotocol);
  o.handshakeTimeout = 300ms;
  return o;
}

std::shared_ptr<WebSocket> dialOk(WsServer& server, WsDialOptions o = fastOptions()) {
  o.handshakeTimeout = kWait;
  auto r = wsDial(server.url(), o);
  EXPECT_TRUE(r.ok()) << r.error.text();
  return r.conn;
}

bool waitFor(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(WebSocketDial, OffersTheSubprotocolOrNoHeaderAtAll) {
  struct Case {
    std::string subprotocol;
    std::vector<std::string> offered;
  };
  for (const Case& c : {Case{"zephnodev", {"zephnodev"}}, Case{"", {}}}) {
    SCOPED_TRACE("subprotocol '" + c.subprotocol + "'");
    WsServer server;
    auto conn = dialOk(server, fastOptions(c.subprotocol));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(server.awaitUpgrades(1));
    EXPECT_EQ(server.offered(), c.offered);
    auto req = server.upgrade();
    EXPECT_EQ(req.target, "/jwt");
    bool hasHeader = false;
    for (auto& [name, value] : req.headers) {
      if (strcasecmp(name.c_str(), "Sec-WebSocket-Protocol") == 0) hasHeader = true;
    }
    EXPECT_EQ(hasHeader, !c.subprotocol.empty());
    EXPECT_TRUE(req.header("Sec-WebSocket-Extensions").empty()) << "no compression offered";
    auto s = server.session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->subprotocol(), c.subprotocol);
  }
}

TEST(WebSocketDial, UnansweredUpgradeTimesOut) {
  WsServer server(stall);
  auto o = fastOptions();
  o.handshakeTimeout = 150ms;
  auto r = wsDial(server.url(), o);
  EXPECT_EQ(r.failure, WsFailure::Timeout);
  EXPECT_EQ(r.error.text(), "timeout");
  EXPECT_FALSE(r.conn);
}

TEST(WebSocketDial, CancelFromAnotherThreadEndsABlockedDial) {
  WsServer server(stall);
  auto o = fastOptions();
  o.handshakeTimeout = 60s;  // only the cancel can end it
  o.cancel = std::make_shared<WsCancel>();
  std::thread canceller([&] {
    ASSERT_TRUE(server.awaitUpgrades(1));  // the dial is waiting for the answer
    o.cancel->cancel();
  });
  auto r = wsDial(server.url(), o);
  canceller.join();
  EXPECT_EQ(r.failure, WsFailure::Cancelled);
  EXPECT_EQ(r.error.text(), "cancelled");

  // A token cancelled beforehand ends the dial before it starts.
  auto again = wsDial(server.url(), o);
  EXPECT_EQ(again.failure, WsFailure::Cancelled);
  EXPECT_TRUE(server.awaitUpgrades(1));
}

// The URL's path may carry a secret token: no failure may echo it.
TEST(WebSocketDial, FailuresNameNeitherThePathNorTheAddress) {
  const std::string secret = "secret.jwt.token";
  WsServer refusing([](const HttpRequest& req, const std::vector<std::string>& offered) {
    WebSocketAnswer a;
    a.refusal.status = offered.empty() ? 400 : 401;
    a.refusal.body = "denied";
    (void)req;
    return a;
  });
  WsServer stalling(stall);
  uint16_t deadPort;
  {
    WsServer gone;
    deadPort = gone.port();
  }
  struct Case {
    const char* name;
    std::string url;
    WsDialOptions options;
    WsFailure failure;
    int status;
  };
  std::vector<Case> cases = {
      {"refused path", refusing.url("/" + secret), fastOptions(), WsFailure::Refused, 401},
      {"no subprotocol", refusing.url("/" + secret), fastOptions(""), WsFailure::Refused, 400},
      {"time-out", stalling.url("/" + secret), fastOptions(), WsFailure::Timeout, 0},
      {"nobody listening", "ws://127.0.0.1:" + std::to_string(deadPort) + "/" + secret,
       fastOptions(), WsFailure::Transport, 0},
      {"bad port", "ws://127.0.0.1:99999/" + secret, fastOptions(), WsFailure::BadUrl, 0},
      {"blank in path", "ws://127.0.0.1:1/" + secret + " x", fastOptions(), WsFailure::BadUrl, 0},
      {"other scheme", "http://127.0.0.1:1/" + secret, fastOptions(), WsFailure::BadUrl, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wsDial(c.url, c.options);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.httpStatus, c.status);
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.error.text().empty());
    EXPECT_EQ(r.error.text().find("secret"), std::string::npos) << r.error.text();
    EXPECT_EQ(r.error.text().find("127.0.0.1"), std::string::npos) << r.error.text();
  }
}

TEST(WebSocketDial, AddressForms) {
  WsServer server;
  std::string port = std::to_string(server.port());
  // No path means "/"; an IPv6 literal in brackets is accepted (nothing
  // listens there, so that one fails at connecting, not at parsing).
  auto r = wsDial("ws://127.0.0.1:" + port, fastOptions());
  ASSERT_TRUE(r.ok()) << r.error.text();
  ASSERT_TRUE(server.awaitUpgrades(1));
  EXPECT_EQ(server.upgrade().target, "/");
  EXPECT_EQ(server.upgrade().header("Host"), "127.0.0.1:" + port);
  auto v6 = wsDial("ws://[::1]:" + port + "/x", fastOptions());
  EXPECT_NE(v6.failure, WsFailure::BadUrl);
  // Leading zeros, as the address rule lets through for a fallback address.
  auto zeros = wsDial("ws://127.0.0.1:000" + port + "/z", fastOptions());
  ASSERT_TRUE(zeros.ok()) << zeros.error.text();
  ASSERT_TRUE(server.awaitUpgrades(2));
  EXPECT_EQ(server.upgrade(1).target, "/z");
  for (const char* bad : {"ws://", "ws:///x", "ws://[::1/x", "ws://a:b:c/x", "ws://h:/x",
                          "ws://h:0/x", "ws://h:00065536/x", "ws://h:+80/x"}) {
    EXPECT_EQ(wsDial(bad, fastOptions()).failure, WsFailure::BadUrl) << bad;
  }
}

TEST(WebSocketSession, TextAndBinaryBothWays) {
  WsServer server;
  auto conn = dialOk(server);
  ASSERT_TRUE(conn);
  auto s = server.session();
  ASSERT_TRUE(s);

  std::string bin("\x00\x01\xff\x80", 4);
  std::string big(300000, 'z');  // beyond one frame and the 16-bit length
  EXPECT_FALSE(conn->writeText("{\"type\":\"check\"}"));
  EXPECT_FALSE(conn->writeBinary(bytesOf(bin)));
  EXPECT_FALSE(conn->writeText(big));
  for (auto& [binary, data] : std::vector<std::pair<bool, std::string>>{
           {false, "{\"type\":\"check\"}"}, {true, bin}, {false, big}}) {
    auto m = s->receive(kWait);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->binary, binary);
    EXPECT_EQ(m->data, data);
  }

  ASSERT_TRUE(s->sendText("{\"type\":\"state\"}"));
  ASSERT_TRUE(s->sendBinary(bin));
  ASSERT_TRUE(s->sendBinary(big));
  ASSERT_TRUE(s->sendText(""));
  for (auto& [binary, data] : std::vector<std::pair<bool, std::string>>{
           {false, "{\"type\":\"state\"}"}, {true, bin}, {true, big}, {false, ""}}) {
    auto r = conn->read();
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.message.binary, binary);
    EXPECT_EQ(r.message.data, data);
  }
}

// One task reads while another writes and the device pings: every frame
// arrives whole and in order on both sides.
TEST(WebSocketSession, ReadAndWriteRunTogether) {
  WsServer server;
  auto conn = dialOk(server);
  ASSERT_TRUE(conn);
  auto s = server.session();
  ASSERT_TRUE(s);
  constexpr int n = 300;
  std::thread reader([&] {
    for (int i = 0; i < n; ++i) {
      auto r = conn->read();
      ASSERT_TRUE(r.ok()) << r.error.text();
      ASSERT_EQ(r.message.data, "down " + std::to_string(i));
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(conn->writeText("up " + std::to_string(i)));
      if (i % 10 == 0) {
        ASSERT_FALSE(conn->ping());
      }
    }
  });
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(s->sendText("down " + std::to_string(i)));
    if (i % 7 == 0) {
      ASSERT_TRUE(s->ping("p"));
    }
  }
  writer.join();
  reader.join();
  for (int i = 0; i < n; ++i) {
    auto m = s->receive(kWait);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->data, "up " + std::to_string(i));
  }
  EXPECT_TRUE(waitFor([&] { return s->pongsReceived() == (n + 6) / 7; }));
  EXPECT_EQ(s->pingsReceived(), size_t(n / 10));
}

TEST(WebSocketSession, CloseCodeAndReasonReachRead) {
  for (int code : {4000, 1000}) {
    SCOPED_TRACE(code);
    WsServer server;
    auto conn = dialOk(server);
    ASSERT_TRUE(conn);
    auto s = server.session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->close(uint16_t(code), "taken over"));
    auto r = conn->read();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.peerClosed);
    EXPECT_EQ(r.closeCode, code);
    EXPECT_EQ(r.closeReason, "taken over");
    EXPECT_NE(r.error.text().find(std::to_string(code)), std::string::npos) << r.error.text();
    // The client answers with the same code and the session ends.
    EXPECT_TRUE(s->waitEnded(kWait));
    EXPECT_EQ(s->clientCloseCode(), code);
    EXPECT_TRUE(conn->writeText("late"));
  }
}

TEST(WebSocketSession, PongsReachTheHandlerUnlessTheServerStopsAnswering) {
  WsServer server;
  auto conn = dialOk(server);
  ASSERT_TRUE(conn);
  auto s = server.session();
  ASSERT_TRUE(s);
  std::mutex m;
  std::vector<std::string> pongs;
  conn->setPongHandler([&](std::string_view p) {
    std::lock_guard g(m);
    pongs.emplace_back(p);
  });
  auto pongCount = [&] {
    std::lock_guard g(m);
    return pongs.size();
  };
  std::atomic<int> texts = 0;
  std::thread reader([&] {
    while (conn->read().ok()) ++texts;
  });

  ASSERT_FALSE(conn->ping("one"));
  ASSERT_TRUE(waitFor([&] { return pongCount() == 1; }));
  EXPECT_EQ(pongs[0], "one");

  // With answers off the ping is seen but no pong comes. The server handles
  // frames in order, so once it has the text after the ping, any pong would
  // be on the wire ahead of its own text.
  s->setAnswerPings(false);
  ASSERT_FALSE(conn->ping("two"));
  ASSERT_FALSE(conn->writeText("after the ping"));
  ASSERT_TRUE(s->receive(kWait));
  EXPECT_EQ(s->pingsReceived(), 2u);
  ASSERT_TRUE(s->sendText("marker"));
  ASSERT_TRUE(waitFor([&] { return texts == 1; }));
  EXPECT_EQ(pongCount(), 1u);

  // The client answers the server's pings by itself while it reads.
  ASSERT_TRUE(s->ping("srv"));
  EXPECT_TRUE(waitFor([&] { return s->pongsReceived() == 1; }));

  conn->close();
  reader.join();
}

TEST(WebSocketSession, IncomingMessageSizeIsCapped) {
  WsServer server;
  auto o = fastOptions();
  o.readMessageMax = 1000;
  auto conn = dialOk(server, o);
  ASSERT_TRUE(conn);
  auto s = server.session();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->sendBinary(std::string(1000, 'a')));
  auto r = conn->read();
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.message.data.size(), 1000u);

  ASSERT_TRUE(s->sendBinary(std::string(1001, 'b')));
  r = conn->read();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.peerClosed);
  EXPECT_TRUE(s->waitEnded(kWait));
  EXPECT_EQ(s->clientCloseCode(), 1009);  // "message too big"
}

TEST(WebSocketSession, CloseUnblocksAReadAndEndsWrites) {
  WsServer server;
  auto conn = dialOk(server);
  ASSERT_TRUE(conn);
  auto s = server.session();
  ASSERT_TRUE(s);
  auto pending = std::async(std::launch::async, [&] { return conn->read(); });
  ASSERT_EQ(pending.wait_for(20ms), std::future_status::timeout);  // blocked: nothing sent
  conn->close();
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  auto r = pending.get();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.peerClosed);
  EXPECT_EQ(r.error.text(), "connection closed");
  EXPECT_TRUE(conn->writeText("x"));
  EXPECT_TRUE(conn->ping());
  EXPECT_FALSE(conn->read().ok());
  conn->close();  // idempotent
  EXPECT_TRUE(s->waitEnded(kWait));
}

TEST(WebSocketSession, AWriteThatMissesItsDeadlineFailsAndDropsTheConnection) {
  WsServer server;
  auto o = fastOptions();
  o.writeTimeout = 200ms;
  auto conn = dialOk(server, o);
  ASSERT_TRUE(conn);
  auto s = server.session();
  ASSERT_TRUE(s);
  s->setReading(false);
  auto pending = std::async(std::launch::async, [&] { return conn->read(); });
  std::string huge(32u << 20, 'x');  // far more than the socket buffers hold
  EXPECT_EQ(conn->writeBinary(bytesOf(huge)).text(), "timeout");
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(pending.get().ok());
  EXPECT_TRUE(conn->writeText("x"));
  // The client's hang-up queues behind the bytes the server has not read.
  s->setReading(true);
  EXPECT_TRUE(s->waitEnded(kWait));
}

TEST(WebSocketSession, ServerResetAndServerStopFailTheRead) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "stop");
    WsServer server;
    auto conn = dialOk(server);
    ASSERT_TRUE(conn);
    auto s = server.session();
    ASSERT_TRUE(s);
    auto pending = std::async(std::launch::async, [&] { return conn->read(); });
    if (reset) {
      s->resetConnection();
    } else {
      server.stop();
    }
    ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
    auto r = pending.get();
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.peerClosed);
    EXPECT_FALSE(r.error.text().empty());
    EXPECT_TRUE(s->waitEnded(kWait));
    EXPECT_FALSE(s->sendText("gone"));
  }
}

// A connection with a short close time-out, its server and its session.
struct OpenSession {
  WsServer server;
  WsDialOptions options = [] {
    auto o = fastOptions();
    o.closeTimeout = 200ms;
    return o;
  }();
  std::shared_ptr<WebSocket> conn = dialOk(server, options);
  std::shared_ptr<WsSession> s = server.session();
};

// A device may close with 4000 and then drop the link at once, or leave it
// open: the code reaches read() either way, within the close time-out.
TEST(WebSocketSession, PeerCloseCodeCountsHoweverTheDeviceHangsUp) {
  for (sim::CloseEnd end : {sim::CloseEnd::reset, sim::CloseEnd::holdOpen}) {
    SCOPED_TRACE(end == sim::CloseEnd::reset ? "reset" : "held open");
    OpenSession c;
    auto& conn = c.conn;
    auto& s = c.s;
    ASSERT_TRUE(conn && s);
    auto pending = std::async(std::launch::async, [&] { return conn->read(); });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(s->close(4000, "taken over", end));
    ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.options.closeTimeout + 300ms);
    auto r = pending.get();
    EXPECT_TRUE(r.peerClosed) << r.error.text();
    EXPECT_EQ(r.closeCode, 4000);
    EXPECT_TRUE(conn->ping());  // over: fails at once
  }
}

// The device's close 4000 and its reset both arrive before the next read,
// and a write meets the reset first: the code still reaches read().
TEST(WebSocketSession, ACloseCodeSurvivesAWriteThatMeetsTheResetFirst) {
  OpenSession c;
  ASSERT_TRUE(c.conn && c.s);
  ASSERT_TRUE(c.s->close(4000, "taken over", sim::CloseEnd::reset));
  ASSERT_TRUE(c.s->waitEnded(kWait));
  ASSERT_TRUE(waitFor([&] { return bool(c.conn->ping()); })) << "the reset never came";
  auto r = c.conn->read();
  EXPECT_TRUE(r.peerClosed) << r.error.text();
  EXPECT_EQ(r.closeCode, 4000);
}

// A close reason that is not UTF-8 makes the library refuse the frame; its
// code counts all the same.
TEST(WebSocketSession, ACloseCodeCountsWhateverBytesItsReasonHolds) {
  OpenSession c;
  ASSERT_TRUE(c.conn && c.s);
  auto pending = std::async(std::launch::async, [&] { return c.conn->read(); });
  ASSERT_TRUE(c.s->close(4000, "pris par Andr\xe9"));
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  auto r = pending.get();
  EXPECT_TRUE(r.peerClosed) << r.error.text();
  EXPECT_EQ(r.closeCode, 4000);
}

// Our close ends a blocked read at once, sends 1000, and waits for the
// peer's reply no longer than the close time-out before it hangs up.
TEST(WebSocketSession, CloseSendsACloseFrameAndHangsUpWithinTheCloseTimeout) {
  for (bool answering : {true, false}) {
    SCOPED_TRACE(answering ? "answered" : "never answered");
    OpenSession c;
    auto& conn = c.conn;
    auto& s = c.s;
    ASSERT_TRUE(conn && s);
    if (!answering) s->setReading(false);
    auto pending = std::async(std::launch::async, [&] { return conn->read(); });
    const auto start = std::chrono::steady_clock::now();
    conn->close();
    ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
    auto r = pending.get();
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.peerClosed);
    ASSERT_TRUE(s->waitEnded(kWait));
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.options.closeTimeout + 300ms);
    if (answering) {
      EXPECT_EQ(s->clientCloseCode(), 1000);
    }
  }
}

// One unmasked server frame: the first byte (FIN, opcode) as given.
std::string rawFrame(uint8_t first, std::string_view payload = {}) {
  std::string f(1, char(first));
  f += char(payload.size());  // short payloads only
  f += payload;
  return f;
}

// A text message of `frames` frames: "a" first, then empty continuations,
// a ping among them, and "b" last.
std::string fragmentedText(size_t frames) {
  std::string m = rawFrame(0x01, "a");  // text, not final
  for (size_t i = 2; i < frames; ++i) {
    m += rawFrame(0x00);
    if (i == 2) m += rawFrame(0x89, "p");  // control frames count for none
  }
  return m + rawFrame(0x80, "b");
}

// Empty continuation frames would keep one message open for ever, each
// read a busy loop: a message of too many frames is a protocol error, and
// the device hears so (1002) before the connection is dropped.
TEST(WebSocketSession, AMessageOfTooManyFramesIsAProtocolError) {
  struct Case {
    size_t bound;  // 0: the default
    size_t frames;
    bool read;
  };
  for (auto [bound, frames, read] : {Case{8, 8, true}, Case{8, 9, false},
                                     Case{0, wsMessageFramesMax, true}, Case{0, 20000, false}}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    OpenSession c;
    if (bound) {
      c.options.readMessageFramesMax = bound;
      c.conn = dialOk(c.server, c.options);
      c.s = c.server.session(1);
    }
    ASSERT_TRUE(c.conn && c.s);
    ASSERT_TRUE(c.s->sendRaw(fragmentedText(frames)));
    auto r = c.conn->read();
    if (read) {
      ASSERT_TRUE(r.ok()) << r.error.text();
      EXPECT_FALSE(r.message.binary);
      EXPECT_EQ(r.message.data, "ab");
      EXPECT_TRUE(c.s->open());
      continue;
    }
    EXPECT_FALSE(r.ok()) << "read a message of " << r.message.data.size() << " bytes";
    EXPECT_FALSE(r.peerClosed);
    EXPECT_NE(r.error.text().find("too many frames"), std::string::npos) << r.error.text();
    ASSERT_TRUE(c.s->waitEnded(kWait));
    EXPECT_EQ(c.s->clientCloseCode(), 1002);
  }
}

// After a protocol error the library says 1002 and waits for the device to
// hang up: a device that neither hangs up nor reads, silent or sending on,
// is dropped within the close time-out.
TEST(WebSocketSession, AProtocolErrorEndsTheReadWithinTheCloseTimeout) {
  for (bool flooding : {false, true}) {
    SCOPED_TRACE(flooding ? "sending on" : "silent");
    OpenSession c;
    ASSERT_TRUE(c.conn && c.s);
    c.s->setReading(false);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      const std::string junk(4096, '\x82');
      const auto until = std::chrono::steady_clock::now() + kWait;
      while (flooding && !stop && std::chrono::steady_clock::now() < until && c.s->sendRaw(junk)) {
      }
    });
    auto pending = std::async(std::launch::async, [&] { return c.conn->read(); });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.s->sendRaw(rawFrame(0x83)));  // a reserved opcode
    const bool ended = pending.wait_for(c.options.closeTimeout + 1s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the read still waits for the device";
    if (!ended) c.conn->close();  // lets the read end, so the test can
    auto r = pending.get();
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.options.closeTimeout + 300ms);
    stop = true;
    flood.join();
  }
}

// Radio text may hold any bytes: a text message is read as text, with each
// ill-formed sequence as U+FFFD, and binary messages stay as they are.
TEST(WebSocketSession, TextWithIllFormedUtf8IsReadAsText) {
  OpenSession c;
  auto& conn = c.conn;
  auto& s = c.s;
  ASSERT_TRUE(conn && s);
  const std::string odd = "Jos\xe9 \xed\xa0\x80 ok";
  const std::string mended = "Jos\uFFFD \uFFFD\uFFFD\uFFFD ok";
  const std::string longOdd = std::string(70000, 'a') + "\xff";
  ASSERT_TRUE(s->sendText(odd));
  ASSERT_TRUE(s->ping("p"));
  ASSERT_TRUE(s->sendBinary(odd));
  ASSERT_TRUE(s->sendText(std::string(200, 'b') + "\xc3"));
  ASSERT_TRUE(s->sendText(longOdd));
  ASSERT_TRUE(s->sendText("caf\xc3\xa9"));
  for (auto& [binary, data] :
       std::vector<std::pair<bool, std::string>>{{false, mended},
                                                 {true, odd},
                                                 {false, std::string(200, 'b') + "\uFFFD"},
                                                 {false, std::string(70000, 'a') + "\uFFFD"},
                                                 {false, "caf\xc3\xa9"}}) {
    auto r = conn->read();
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.message.binary, binary);
    EXPECT_EQ(r.message.data, data);
  }
  EXPECT_TRUE(s->open());
}

}  // namespace
}  // namespace kvn
