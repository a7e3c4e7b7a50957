#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvn::sim {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string target;  // path and query as sent, e.g. "/api/v1/uid/ABCD1234"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
};

// The body of a streamed answer, written after the head.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // False once the client has gone.
  virtual bool write(std::string_view bytes) = 0;
  // Waits; false when the server stops first.
  virtual bool pause(std::chrono::milliseconds d) = 0;
};

struct HttpResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase for status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Test controls: answer only after this long (cut short when the server
  // stops), or drop the connection without answering.
  std::chrono::milliseconds delay{0};
  bool resetConnection = false;
  // Set: the head goes out with "Content-Length: streamLength", then stream
  // writes the body as it likes (more or fewer bytes too), and the
  // connection closes after it. body is not sent.
  std::function<void(BodyStream&)> stream{};
  std::uint64_t streamLength = 0;
  // Test control for a streamed answer: its head goes out one line at a
  // time, this long apart, with headFillerLines more header lines before
  // its end.
  std::chrono::milliseconds headLineGap{0};
  int headFillerLines = 0;
};

// The usual answers: a plain-text body, or a JSON body.
HttpResponse textResponse(int status, std::string body);
HttpResponse jsonResponse(std::string body, int status = 200);

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// "%41" becomes "A"; a "%" without two hex digits stays as it is.
std::string percentDecode(std::string_view s);
// The decoded value of a query parameter ("a=1&b=2"); nullopt when absent.
std::optional<std::string> queryParam(std::string_view query, std::string_view name);

class WsSession;  // sim/ws_session.h

// The answer to a WebSocket upgrade request.
struct WebSocketAnswer {
  bool accept = false;
  // Accepted: sent back in Sec-WebSocket-Protocol; empty: no such header.
  std::string subprotocol;
  // Accepted: wait this long before switching protocols (cut short by stop).
  std::chrono::milliseconds delay{0};
  // Refused: answered like any other response (delay and reset included).
  HttpResponse refusal = [] {
    HttpResponse r;
    r.status = 400;
    return r;
  }();
};

// Takes the requests that carry "Upgrade: websocket" (plain HTTP only).
struct WebSocketHandler {
  // Sees the request and the subprotocols offered, in order (none: no
  // Sec-WebSocket-Protocol header).
  std::function<WebSocketAnswer(const HttpRequest&, const std::vector<std::string>& offered)>
      accept;
  // Gets each accepted session on the connection's thread before its first
  // frame is read, so it must return promptly. The session is read on that
  // thread until it ends.
  std::function<void(std::shared_ptr<WsSession>)> onSession;
};

struct TlsConfig {
  std::string certPem;
  std::string keyPem;
};

// A small HTTP/1.1 server on Beast for the simulator and the tests. It
// serves each connection on its own thread, so a slow answer does not hold
// up the others. Listens only where it is told (tests use 127.0.0.1).
class HttpServer {
 public:
  // port 0 lets the system choose; port() tells which.
  HttpServer(std::string address, uint16_t port, HttpHandler handler,
             std::optional<TlsConfig> tls = std::nullopt,
             std::optional<WebSocketHandler> webSocket = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  std::string address() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT" or "https://..."
  // Idempotent; ends pending delays and connections and waits for their
  // threads, so it must not be called from a handler.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvn::sim
