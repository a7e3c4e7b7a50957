/*
 * Tests the HTTP client (httpGet, httpPost, httpGetStream) against a loopback sim::HttpServer
 * wrapped in Site. Site serves canned answers per path and records each request, so tests can
 * check what reached the server. Each test sets its answers first, then calls the client, then
 * reads the result's failure kind, error text and response. Timing cases rely on answers the
 * server holds back or streams in pieces. Cancellation uses a second thread that waits on Site's
 * condition variable until a request has arrived. Serializing and parsing HttpResponse are tested
 * as a round trip, and the HTTPS cases build a self-signed certificate and a temporary CA file.
 */
#include "platform/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "sim/http_server.h"
#include "support/test_cert.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;

// A loopback server whose answers are set per path, and which records what
// it was asked.
class Site {
 public:
  // The handler captures this, so server_ must be built after the mutex, maps and condition
  // variable, which the member order ensures. The real port is read back through baseUrl() and
  // port().
  explicit Site(std::optional<sim::TlsConfig> tls = std::nullopt)
      : server_(
            "127.0.0.1", 0, [this](const sim::HttpRequest& r) { return handle(r); },
            std::move(tls)) {}

  // Replaces any earlier answer for the path. This runs under the lock because handle reads
  // answers_ under the same lock.
  void answer(const std::string& path, sim::HttpResponse resp) {
    std::lock_guard g(mutex_);
    answers_[path] = std::move(resp);
  }
  std::string url(const std::string& path) const { return server_.baseUrl() + path; }
  // Returns a copy, so callers can look at it while more requests come in.
  std::vector<sim::HttpRequest> requests() const {
    std::lock_guard g(mutex_);
    return requests_;
  }
  // Blocks until n requests have arrived.
  void awaitRequests(size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups and returns at once if n requests were already
    // seen.
    arrived_.wait(lock, [&] { return requests_.size() >= n; });
  }
  sim::HttpServer& server() { return server_; }

 private:
  // Records the request and wakes waiters before picking an answer, so awaitRequests sees a
  // request whose answer the server then holds back.
  sim::HttpResponse handle(const sim::HttpRequest& r) {
    std::lock_guard g(mutex_);
    requests_.push_back(r);
    arrived_.notify_all();
    // Drops any query string, so /secret?k=v looks up /secret. With no '?', find gives npos and
    // substr keeps the whole target.
    auto path = r.target.substr(0, r.target.find('?'));
    auto it = answers_.find(path);
    // A path with no answer set gets a 404 with a short body.
    return it != answers_.end() ? it->second : sim::HttpResponse{404, "", {}, "no such page"};
  }

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, sim::HttpResponse> answers_;
  std::vector<sim::HttpRequest> requests_;
  sim::HttpServer server_;  // last: stopped before the members it uses go
};

// Sets only the overall deadline; every other option keeps its default.
HttpOptions withTimeout(std::chrono::milliseconds t) {
  HttpOptions o;
  o.timeout = t;
  return o;
}

TEST(HttpClient, StatusCodeAndReasonAsSent) {
  Site site;
  struct Case {
    int status;
    std::string reason;
    std::string want;
  };
  // With an empty reason, the text comes out as the standard phrase for the code; a custom reason
  // comes through as sent.
  const Case cases[] = {
      {200, "", "200 OK"},
      {500, "", "500 Internal Server Error"},
      {404, "", "404 Not Found"},
      {401, "", "401 Unauthorized"},
      {418, "Custom Teapot Reason", "418 Custom Teapot Reason"},
  };
  for (const auto& c : cases) {
    site.answer("/s", {c.status, c.reason, {}, "body of " + c.want});
    auto r = httpGet(site.url("/s"), withTimeout(5s));
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.response.status, c.status);
    EXPECT_EQ(r.response.statusText(), c.want);
    EXPECT_EQ(r.response.body, "body of " + c.want);
  }
}

TEST(HttpClient, AllHeaderValuesCaseInsensitive) {
  Site site;
  // Two header names differ only in case, and one value has spaces around it.
  site.answer("/h",
              {200, "", {{"X-Multi", "one"}, {"x-multi", "two"}, {"X-Single", "  padded  "}}, ""});
  auto r = httpGet(site.url("/h"), withTimeout(5s));
  ASSERT_TRUE(r.ok()) << r.error.text();
  // values gathers every header whose name matches without regard to case, in arrival order. get
  // returns the first match with the padding gone.
  EXPECT_EQ(r.response.headers.values("X-MULTI"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r.response.headers.get("x-multi"), "one");
  EXPECT_EQ(r.response.headers.get("x-single"), "padded");
  // The server adds Content-Length 0 for the empty body, and it reads like any other header.
  EXPECT_EQ(r.response.headers.get("Content-Length"), "0");
  EXPECT_FALSE(r.response.headers.has("X-Absent"));
  // A missing header reads as empty; has is how to tell it apart from an empty value.
  EXPECT_EQ(r.response.headers.get("X-Absent"), "");
}

TEST(HttpClient, DeadlineCoversTheWholeExchange) {
  Site site;
  // The server holds its answer far past the deadline; its stop ends the wait.
  site.answer("/slow", {200, "", {}, "late", 1h});
  // The 200 ms deadline runs out long before the hour-long hold, so the call returns Timeout.
  auto r = httpGet(site.url("/slow"), withTimeout(200ms));
  EXPECT_EQ(r.failure, HttpFailure::Timeout);
  EXPECT_EQ(r.error.text(), "timeout");
}

TEST(HttpClient, CancelFromAnotherThread) {
  Site site;
  site.answer("/slow", {200, "", {}, "late", 1h});
  HttpOptions o = withTimeout(60s);
  // The token is shared: the options hold one pointer, and the canceller thread reaches the same
  // token through o.
  o.cancel = std::make_shared<HttpCancel>();
  std::thread canceller([&] {
    site.awaitRequests(1);  // the exchange is under way
    // Cancelling only after the request is seen makes this cover an exchange in progress, not the
    // check made before sending.
    o.cancel->cancel();
  });
  auto r = httpGet(site.url("/slow"), o);
  // Joined before o and site go out of scope, since the thread refers to both.
  canceller.join();
  EXPECT_EQ(r.failure, HttpFailure::Cancelled);
  EXPECT_EQ(r.error.text(), "cancelled");
}

TEST(HttpClient, CancelledTokenSendsNothing) {
  Site site;
  site.answer("/x", {200, "", {}, "x"});
  HttpOptions o;
  o.cancel = std::make_shared<HttpCancel>();
  // Cancelled before the call, so the client must fail without sending anything; requests() being
  // empty confirms it.
  o.cancel->cancel();
  auto r = httpGet(site.url("/x"), o);
  EXPECT_EQ(r.failure, HttpFailure::Cancelled);
  EXPECT_TRUE(site.requests().empty());
}

TEST(HttpClient, BodyCapIsAnErrorNotATruncation) {
  Site site;
  // 100000 bytes. The cap is set first to exactly that size, then to one byte less.
  std::string big(100000, 'b');
  site.answer("/big", {200, "", {}, big});
  auto at = [&](size_t cap) {
    HttpOptions o = withTimeout(5s);
    o.maxBodyBytes = cap;
    return httpGet(site.url("/big"), o);
  };
  // A cap equal to the body length is allowed, so the limit is inclusive.
  auto exact = at(big.size());
  ASSERT_TRUE(exact.ok()) << exact.error.text();
  EXPECT_EQ(exact.response.body, big);
  auto over = at(big.size() - 1);
  EXPECT_EQ(over.failure, HttpFailure::BodyTooLarge);
  EXPECT_EQ(over.error.text(), "response body too large");
  // On overflow the body is thrown away rather than cut down to the cap.
  EXPECT_TRUE(over.response.body.empty());
}

// An answer whose body the server writes piece by piece, pausing between.
// With thenStall, the server announces more than it sends and stalls.
sim::HttpResponse streamed(std::vector<std::string> pieces, std::chrono::milliseconds gap,
                           std::chrono::milliseconds thenStall = 0ms) {
  sim::HttpResponse r;
  r.headers = {{"X-Kind", "stream"}};
  // The announced length is the sum of the pieces, plus 100 when thenStall is set. For {"first
  // bytes"} with a stall that gives 11 + 100 = 111, so the stalled reply always stays short of
  // what it announced.
  for (auto& p : pieces) r.streamLength += p.size();
  if (thenStall > 0ms) r.streamLength += 100;
  // The pieces are copied into the lambda because the server runs it after streamed has returned.
  r.stream = [pieces, gap, thenStall](sim::BodyStream& out) {
    for (auto& p : pieces) {
      // Either call returning false ends the stream early.
      if (!out.write(p) || !out.pause(gap)) return;
    }
    // The 100 owed bytes never come; the pause keeps the connection open meanwhile.
    if (thenStall > 0ms) out.pause(thenStall);
  };
  return r;
}

TEST(HttpClient, ABodyThatBreaksOffAfterTheHeadIsABodyReadFailure) {
  Site site;
  // Both a success status and an error status must report the cut body as BodyRead, while still
  // giving the status from the head.
  for (int status : {200, 404}) {
    SCOPED_TRACE(status);
    // "Content-Length: 100", 11 bytes, then the connection closes.
    sim::HttpResponse cut;
    cut.status = status;
    cut.streamLength = 100;
    cut.stream = [](sim::BodyStream& out) { out.write(R"({"token":"a)"); };
    site.answer("/cut", cut);
    auto r = httpGet(site.url("/cut"), withTimeout(5s));
    EXPECT_EQ(r.failure, HttpFailure::BodyRead) << r.error.text();
    EXPECT_FALSE(r.error.text().empty());
    EXPECT_EQ(r.response.status, status);
    // The partial body is dropped, not handed back.
    EXPECT_TRUE(r.response.body.empty());
  }
  // Cut before the head is complete: the peer never answered.
  sim::HttpResponse reset;
  reset.resetConnection = true;
  site.answer("/reset", reset);
  // A reset before any head is Transport rather than BodyRead, since no status ever arrived.
  EXPECT_EQ(httpGet(site.url("/reset"), withTimeout(5s)).failure, HttpFailure::Transport);
}

TEST(HttpClient, StreamedBodyGoesToTheSinkAfterTheHead) {
  Site site;
  // Two 70000-byte pieces and a 3-byte one, streamed 10 ms apart.
  std::vector<std::string> pieces{std::string(70000, 'a'), std::string(70000, 'b'), "end"};
  site.answer("/s", streamed(pieces, 10ms));
  std::vector<std::string> events;
  std::string body;
  HttpBodySink sink;
  sink.onHead = [&](const HttpResponse& head) {
    events.push_back("head " + head.statusText() + " " + head.headers.get("X-Kind"));
    EXPECT_TRUE(head.body.empty());
    return true;
  };
  sink.onData = [&](std::string_view piece) {
    // Logs "data" only for the first piece, since the body may arrive in any number of pieces.
    if (body.empty()) events.push_back("data");
    body.append(piece);
    return true;
  };
  HttpOptions o = withTimeout(5s);
  o.maxBodyBytes = 10;  // kept bodies only
  HttpResult r = httpGetStream(site.url("/s"), o, sink);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 OK stream", "data"}));
  // The sink gets all 140003 bytes even though the cap is 10.
  EXPECT_EQ(body, pieces[0] + pieces[1] + pieces[2]);
  EXPECT_EQ(r.response.status, 200);
  // A streamed body goes only to the sink, so the result's body is empty.
  EXPECT_TRUE(r.response.body.empty());
}

TEST(HttpClient, SinkEndsTheExchangeAtTheHeadOrInTheBody) {
  Site site;
  site.answer("/s", streamed({"one", "two", "three"}, 20ms));
  site.answer("/missing", {404, "", {}, "nothing here"});
  int pieces = 0;
  // Refuses any head that is not 200, so the 404 ends the exchange before its body.
  HttpBodySink atHead{[](const HttpResponse& h) { return h.status == 200; },
                      [&](std::string_view) { return ++pieces, true; }};
  HttpResult r = httpGetStream(site.url("/missing"), withTimeout(5s), atHead);
  EXPECT_EQ(r.failure, HttpFailure::Stopped);
  EXPECT_EQ(r.error.text(), "stopped by the receiver");
  EXPECT_EQ(pieces, 0);
  // With no onHead the head is accepted. The first piece counts to 1 and returns true, the second
  // counts to 2 and returns false, which stops the exchange.
  HttpBodySink inBody{{}, [&](std::string_view) { return ++pieces < 2; }};
  r = httpGetStream(site.url("/s"), withTimeout(5s), inBody);
  EXPECT_EQ(r.failure, HttpFailure::Stopped);
  EXPECT_EQ(pieces, 2);
}

TEST(HttpClient, IdleTimeoutEndsAStalledBodyButNotASlowOne) {
  Site site;
  // Ten pieces 40 ms apart: slower than the idle limit as a whole, never
  // silent for that long.
  site.answer("/slow", streamed(std::vector<std::string>(10, "x"), 40ms));
  // One piece, then an hour of silence while 100 announced bytes are still owed.
  site.answer("/stall", streamed({"first bytes"}, 0ms, 1h));
  std::string body;
  HttpBodySink sink{{}, [&](std::string_view p) { return body.append(p), true; }};
  HttpOptions o;
  o.idleTimeout = 250ms;
  HttpResult slow = httpGetStream(site.url("/slow"), o, sink);
  ASSERT_TRUE(slow.ok()) << slow.error.text();
  EXPECT_EQ(body, std::string(10, 'x'));
  body.clear();
  const auto started = std::chrono::steady_clock::now();
  HttpResult stalled = httpGetStream(site.url("/stall"), o, sink);
  EXPECT_EQ(stalled.failure, HttpFailure::IdleTimeout);
  // The message gives the limit in milliseconds, with a no-break space before the unit.
  EXPECT_EQ(stalled.error.text(), "no data for 250\u00a0ms");
  EXPECT_EQ(body, "first bytes");
  // The stalled call ends far short of the hour-long hold, so the idle limit is what ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // With the idle limit raised to 30 s, the 100 ms overall deadline is what ends the same stall.
  o.idleTimeout = 30s;
  o.timeout = 100ms;
  EXPECT_EQ(httpGetStream(site.url("/stall"), o, sink).failure, HttpFailure::Timeout);
}

TEST(HttpClient, HeadTimeoutBoundsAHeadThatTricklesIn) {
  Site site;
  // One header line every 20 ms for about a second: never silent for the
  // idle limit.
  sim::HttpResponse trickled = streamed({"body"}, 0ms);
  trickled.headLineGap = 20ms;
  trickled.headFillerLines = 50;
  site.answer("/trickle", trickled);
  std::string body;
  HttpBodySink sink{{}, [&](std::string_view p) { return body.append(p), true; }};
  HttpOptions o;
  o.idleTimeout = 250ms;
  // headTimeout bounds the time until the whole head is in, however steadily it arrives.
  o.headTimeout = 250ms;
  HttpResult r = httpGetStream(site.url("/trickle"), o, sink);
  EXPECT_EQ(r.failure, HttpFailure::HeadTimeout);
  EXPECT_EQ(r.error.text(), "no complete reply within 250\u00a0ms");
  EXPECT_EQ(body, "");
  // Zero turns the head limit off, so the same trickle now completes.
  o.headTimeout = 0ms;
  body.clear();
  r = httpGetStream(site.url("/trickle"), o, sink);
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(body, "body");
  EXPECT_EQ(r.response.headers.get("X-Filler-49"), "x");
}

TEST(HttpClient, PostSendsContentTypeOnlyWhenGiven) {
  Site site;
  site.answer("/login", {200, "", {}, "{}"});
  const std::string body = "{\"token\":\"t\",\"digest\":\"d\"}\n";
  // No content type is given, so the first request must carry no Content-Type header at all.
  ASSERT_TRUE(httpPost(site.url("/login"), body, std::nullopt, withTimeout(5s)).ok());
  ASSERT_TRUE(httpPost(site.url("/login"), body, "application/json", withTimeout(5s)).ok());
  auto reqs = site.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/login");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Expect"), "");
  }
  bool hasType = false;
  // The names are scanned directly because header() returns empty both for a missing header and
  // for an empty value.
  for (auto& [n, v] : reqs[0].headers) hasType |= strcasecmp(n.c_str(), "Content-Type") == 0;
  EXPECT_FALSE(hasType) << "a Content-Type was sent: " << reqs[0].header("Content-Type");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
}

TEST(HttpClient, GetSendsNoBodyAndExtraHeaders) {
  Site site;
  site.answer("/api/v1/uid/ABCD1234", {200, "", {}, "{}"});
  HttpOptions o = withTimeout(5s);
  o.headers.add("X-Test", "yes");
  ASSERT_TRUE(httpGet(site.url("/api/v1/uid/ABCD1234"), o).ok());
  auto reqs = site.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("x-test"), "yes");
  EXPECT_EQ(reqs[0].header("Content-Type"), "");
}

TEST(HttpClient, HeaderInjectionIsRefused) {
  Site site;
  HttpOptions o = withTimeout(5s);
  // The CR LF in the value would start a new header line; the client refuses it with BadRequest.
  o.headers.add("X-Evil", "a\r\nX-Injected: 1");
  auto r = httpGet(site.url("/x"), o);
  EXPECT_EQ(r.failure, HttpFailure::BadRequest);
  EXPECT_TRUE(site.requests().empty());
}

TEST(HttpClient, TransportFailures) {
  uint16_t closedPort;
  {
    Site gone;
    closedPort = gone.server().port();
  }
  auto refused =
      httpGet("http://127.0.0.1:" + std::to_string(closedPort) + "/secret?k=v", withTimeout(5s));
  EXPECT_EQ(refused.failure, HttpFailure::Transport);
  EXPECT_FALSE(refused.error.text().empty());
  // The text never carries the URL, which may hold a secret.
  EXPECT_EQ(refused.error.text().find("secret"), std::string::npos) << refused.error.text();

  Site site;
  sim::HttpResponse reset;
  reset.resetConnection = true;
  site.answer("/reset", reset);
  auto r = httpGet(site.url("/reset"), withTimeout(5s));
  EXPECT_EQ(r.failure, HttpFailure::Transport) << r.error.text();

  // An ftp URL is refused as BadRequest, not as a transport failure.
  auto bad = httpGet("ftp://127.0.0.1/x", withTimeout(5s));
  EXPECT_EQ(bad.failure, HttpFailure::BadRequest);
}

TEST(HttpClient, ManyThreadsAtOnce) {
  Site site;
  site.answer("/n", {200, "", {}, "ok"});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  // 8 threads of 5 requests each make 40 calls, and every one must succeed.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) good += httpGet(site.url("/n"), withTimeout(5s)).ok();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 40);
}

TEST(HttpResponseBytes, RoundTrip) {
  HttpResponse r;
  r.status = 200;
  r.reason = "OK";
  r.headers.add("Content-Type", "application/json");
  r.headers.add("Set-Cookie", "a=1");
  r.headers.add("Set-Cookie", "b=2");
  r.headers.add("Transfer-Encoding", "chunked");  // the stored body is decoded
  r.body = "{\"k\":\"v\r\n\r\nstill body\"}";
  // Serializing drops Transfer-Encoding and writes a Content-Length for the stored body, here 23
  // bytes.
  auto bytes = serializeHttpResponse(r);
  EXPECT_EQ(bytes,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nSet-Cookie: a=1\r\n"
            "Set-Cookie: b=2\r\nContent-Length: 23\r\n\r\n" +
                r.body);
  HttpResponse back;
  // Returns an Error that is empty on success. The CR LF pairs inside the body do not end it
  // early, because Content-Length bounds it.
  ASSERT_FALSE(parseHttpResponse(bytes, back));
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.reason, "OK");
  EXPECT_EQ(back.body, r.body);
  EXPECT_EQ(back.headers.values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(back.headers.has("Transfer-Encoding"));
  // Serializing the parsed copy gives the same bytes, so the round trip is stable.
  EXPECT_EQ(serializeHttpResponse(back), bytes);

  HttpResponse bare;
  // A status line with no reason still parses, and statusText then shows only the code.
  ASSERT_FALSE(parseHttpResponse("HTTP/1.1 299\r\n\r\n", bare));
  EXPECT_EQ(bare.statusText(), "299");
}

TEST(HttpResponseBytes, FromARealExchange) {
  Site site;
  // The body is built with an explicit length of 7, so the zero byte inside it is kept.
  site.answer("/c", {404, "Not Here", {{"X-Cache", "miss"}}, std::string("bin\0ary", 7)});
  auto r = httpGet(site.url("/c"), withTimeout(5s));
  ASSERT_TRUE(r.ok());
  HttpResponse back;
  ASSERT_FALSE(parseHttpResponse(serializeHttpResponse(r.response), back));
  EXPECT_EQ(back, r.response);
  EXPECT_EQ(back.statusText(), "404 Not Here");
}

TEST(HttpResponseBytes, HeaderWithABlankNameIsDroppedSoTheBytesParseBack) {
  // Each reply has a header line whose name is blank or only whitespace, next to a normal A: b
  // header.
  const char* blankNames[] = {
      "HTTP/1.1 200 OK\r\n\r: x\r\nA: b\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r \t: x\r\nA: b\r\n\r\n",
      "HTTP/1.1 200 OK\r\nA: b\r\n\n\r: x\r\n\r\n",
  };
  for (const char* b : blankNames) {
    HttpResponse r;
    ASSERT_FALSE(parseHttpResponse(b, r)) << b;
    // Only A: b survives; the blank-named line is dropped while parsing.
    EXPECT_EQ(r.headers.all(), (std::vector<std::pair<std::string, std::string>>{{"A", "b"}})) << b;
    auto bytes = serializeHttpResponse(r);
    HttpResponse back;
    // Because of the drop, the serialized bytes parse back and serialize to themselves.
    ASSERT_FALSE(parseHttpResponse(bytes, back)) << bytes;
    EXPECT_EQ(serializeHttpResponse(back), bytes);
  }
}

TEST(HttpResponseBytes, MalformedInputIsAnError) {
  const char* bad[] = {
      "",
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n",  // no blank line
      "HTCPCP/1.0 200 OK\r\n\r\n",
      "HTTP/1.1 2x0 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
  };
  for (const char* b : bad) {
    HttpResponse out;
    // A marker value: each failure must leave the output as it was.
    out.status = 7;
    EXPECT_TRUE(parseHttpResponse(b, out)) << b;
    EXPECT_EQ(out.status, 7) << "output changed on failure: " << b;
  }
}

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "kvn-http.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory, which is why t must be a
    // writable buffer.
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    auto p = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

TEST(HttpClient, HttpsVerifiesTheCertificate) {
  auto pem = test::makeSelfSignedCert("127.0.0.1");
  Site site(sim::TlsConfig{pem.certPem, pem.keyPem});
  site.answer("/secure", {200, "", {}, "trusted"});
  ASSERT_EQ(site.url("/secure").rfind("https://", 0), 0u);

  // With no CA file, the self-signed certificate is not trusted, so the call fails as Transport.
  auto refused = httpGet(site.url("/secure"), withTimeout(5s));
  EXPECT_EQ(refused.failure, HttpFailure::Transport);
  EXPECT_FALSE(refused.error.text().empty());

  // The same server, once its certificate is trusted: the refusal was about trust.
  TempDir dir;
  HttpOptions o = withTimeout(5s);
  // Using the certificate itself as the CA lets the same request succeed.
  o.caFile = dir.file("ca.pem", pem.certPem);
  auto trusted = httpGet(site.url("/secure"), o);
  ASSERT_TRUE(trusted.ok()) << trusted.error.text();
  EXPECT_EQ(trusted.response.body, "trusted");
}

TEST(HttpClient, HttpsRefusesACertificateForAnotherHost) {
  auto pem = test::makeSelfSignedCert("127.0.0.2");
  Site site(sim::TlsConfig{pem.certPem, pem.keyPem});  // listens on 127.0.0.1
  site.answer("/secure", {200, "", {}, "wrong host"});
  TempDir dir;
  HttpOptions o = withTimeout(5s);
  o.caFile = dir.file("ca.pem", pem.certPem);
  EXPECT_EQ(httpGet(site.url("/secure"), o).failure, HttpFailure::Transport);
}

}  // namespace
}  // namespace kvn
