/*
 * Runs a blocking HTTP/1.1 server with one thread per connection. An accept thread records each
 * new connection's descriptor and starts a thread for it. That thread does an optional TLS
 * handshake, then reads requests in a loop, passes each to the handler as an HttpRequest and
 * writes back the HttpResponse. Responses can be delayed, turned into a TCP reset, streamed by a
 * callback or have their head trickled line by line, and plain connections asking for a WebSocket
 * upgrade go to the WebSocket session code. One mutex guards the stopping flag, the live
 * descriptors and the connection list; stop() sets the flag, shuts every socket down, wakes all
 * delays and joins every thread.
 */
#include "sim/http_server.h"

#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "platform/log.h"
#include "sim/ws_session.h"

namespace kvn::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Ignores ASCII case; the length test comes first so strncasecmp never reads past either view,
// neither of which needs a terminating null.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Large enough for any test body; a bigger request ends the connection.
constexpr size_t maxRequestBody = 64u << 20;

// Copies Beast's parsed request into the server-neutral form, keeping headers in the order sent,
// duplicates included.
HttpRequest toRequest(const http::request<http::string_body>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  return r;
}

// prepare_payload sets Content-Length from the body, and keep_alive writes the Connection header
// that suits the request's HTTP version.
http::response<http::string_body> toBeast(const HttpResponse& resp, unsigned version,
                                          bool keepAlive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(resp.status));
  if (!resp.reason.empty()) res.reason(resp.reason);
  for (auto& [name, value] : resp.headers) res.insert(name, value);
  res.body() = resp.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

// A missing Upgrade header reads as empty, so it gives false.
bool isUpgrade(const http::request<http::string_body>& req) {
  return sameName(req[http::field::upgrade], "websocket");
}

// -1 for any non-hex character, which percentDecode treats as no escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Example: in "x%41" at i=1, hi=4 and lo=1 give 'A' (65) and i skips both digits; in "%4" the
    // bounds test fails, so the % is copied. A '+' is not turned into a space.
    int hi = i + 2 < s.size() && s[i] == '%' ? hexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Walks the &-separated pairs in order and returns the first whose decoded key equals name; a key
// with no '=' gives "" rather than nullopt. Example: in "a=1&b&c=%20", "b" gives "" and "c" gives
// " ". A leading '?' would become part of the first key.
std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// First match wins, so for a repeated header only the earliest value is returned.
std::string HttpRequest::header(std::string_view name) const {
  for (auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return {};
}

// State shared by the accept thread, the connection threads and stop(); stopping, liveSockets,
// conns and each done flag are only read or written with mutex held.
struct HttpServer::Impl {
  // done is set under mutex as serve's last step, so a thread marked done is about to exit and
  // joining it returns promptly.
  struct Conn {
    std::thread thread;
    bool done = false;
  };

  HttpHandler handler;
  std::optional<WebSocketHandler> webSocket;
  asio::io_context ioc;  // executor for the blocking sockets; never run
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls;
  std::string address;
  uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable stopped;  // wakes delays
  bool stopping = false;
  std::set<int> liveSockets;  // native handles, for stop() to shut down
  // A list, so the Conn* handed to each thread stays valid while other entries are added or
  // erased.
  std::list<Conn> conns;
  std::thread acceptThread;

  void acceptLoop();
  void serve(tcp::socket sock, Conn* self);
  template <class Stream>
  void serveRequests(Stream& stream, tcp::socket& sock);
  template <class Stream>
  void streamResponse(Stream& stream, const HttpResponse& resp, unsigned version);
  template <class Stream>
  bool trickleHead(Stream& stream, const http::response<http::empty_body>& head,
                   const HttpResponse& resp);
  bool waitDelay(std::chrono::milliseconds d);
  void reapDoneInternal();
};

// stop() shuts the acceptor down so accept fails; waitDelay then returns false at once and the
// loop ends. Any other accept error is logged and retried after 10 ms.
void HttpServer::Impl::acceptLoop() {
  pthread_setname_np(pthread_self(), "sim-accept");
  for (;;) {
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    if (ec) {
      if (waitDelay(std::chrono::milliseconds(10))) {
        logLine("http server: accept: " + ec.message());
        continue;
      }
      return;
    }
    // Checking stopping and registering the socket under the lock stop() also takes means a socket
    // accepted during stop is dropped here, closed by its destructor, instead of escaping stop's
    // shutdown pass.
    std::lock_guard g(mutex);
    if (stopping) return;
    // Finished threads are joined whenever a new connection arrives, so the list does not grow
    // over a long run.
    reapDoneInternal();
    liveSockets.insert(sock.native_handle());
    auto& conn = conns.emplace_back();
    conn.thread = std::thread(&Impl::serve, this, std::move(sock), &conn);
  }
}

void HttpServer::Impl::reapDoneInternal() {
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

// TCP_NODELAY keeps small trickled writes from being held back. A failed handshake skips straight
// to closing.
void HttpServer::Impl::serve(tcp::socket sock, Conn* self) {
  pthread_setname_np(pthread_self(), "sim-http");
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (tls) {
    asio::ssl::stream<tcp::socket&> stream(sock, *tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) serveRequests(stream, sock);
  } else {
    serveRequests(sock, sock);
  }
  // The descriptor leaves liveSockets under the lock before close, so stop() cannot shut down a
  // number the system has already given to another socket.
  std::lock_guard g(mutex);
  liveSockets.erase(sock.native_handle());
  sock.close(ec);
  self->done = true;
}

// buffer outlives each iteration because a read may pull in bytes of the next pipelined request,
// while the parser is rebuilt each time since a Beast parser takes one message.
template <class Stream>
void HttpServer::Impl::serveRequests(Stream& stream, tcp::socket& sock) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A larger body makes the read fail and the connection end with no answer.
    parser.body_limit(maxRequestBody);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    HttpResponse resp;
    bool refusedUpgrade = false;
    // Upgrades are only taken on plain TCP; over TLS such a request goes to the ordinary handler.
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (webSocket && isUpgrade(req)) {
        // The WebSocket side takes the connection, with the bytes already
        // read past the request.
        auto request = toRequest(req);
        auto answer = webSocket->accept(request, offeredSubprotocols(request));
        if (answer.accept) {
          if (answer.delay.count() > 0 && !waitDelay(answer.delay)) return;
          // The session gets the raw descriptor and any bytes already buffered past the request;
          // once it returns, serve drops the descriptor and closes it.
          runWsSession(sock.native_handle(), beast::buffers_to_string(buffer.data()), request,
                       answer.subprotocol, *webSocket);
          return;
        }
        // A refusal is sent like any response, but keepAlive is forced false below so the
        // connection closes after it.
        resp = std::move(answer.refusal);
        refusedUpgrade = true;
      }
    }
    if (!refusedUpgrade) {
      try {
        // Handler exceptions become a 500 carrying the message, so they do not escape the
        // connection thread.
        resp = handler(toRequest(req));
      } catch (const std::exception& e) {
        resp = HttpResponse{500, "", {}, std::string("handler failed: ") + e.what()};
      }
    }
    // If stop() comes during the delay the connection ends with no answer.
    if (resp.delay.count() > 0 && !waitDelay(resp.delay)) return;
    if (resp.resetConnection) {
      // Linger 0 makes the close a TCP reset.
      sock.set_option(asio::socket_base::linger(true, 0), ec);
      ::shutdown(sock.native_handle(), SHUT_RDWR);
      // Returning skips the graceful shutdown_send below, so nothing more is sent before serve
      // closes the socket.
      return;
    }
    // A streamed answer always ends the connection, since the callback may write more or fewer
    // bytes than the declared length.
    if (resp.stream) {
      streamResponse(stream, resp, req.version());
      break;
    }
    bool keepAlive = req.keep_alive() && !refusedUpgrade;
    auto res = toBeast(resp, req.version(), keepAlive);
    http::write(stream, res, ec);
    if (ec || !keepAlive) break;
  }
  boost::system::error_code ec;
  // Half-closes the sending side so the client sees the end of the data before serve closes the
  // socket.
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

// Sends a head with streamLength as Content-Length and Connection: close, then hands the callback
// a BodyStream whose write puts raw bytes on the stream with no chunking or length check, and
// whose pause ends early on stop. If the head cannot be sent, the callback never runs.
template <class Stream>
void HttpServer::Impl::streamResponse(Stream& stream, const HttpResponse& resp, unsigned version) {
  http::response<http::empty_body> head;
  head.version(version);
  head.result(static_cast<unsigned>(resp.status));
  if (!resp.reason.empty()) head.reason(resp.reason);
  for (auto& [name, value] : resp.headers) head.insert(name, value);
  head.content_length(resp.streamLength);
  head.keep_alive(false);
  boost::system::error_code ec;
  if (resp.headLineGap.count() > 0) {
    if (!trickleHead(stream, head, resp)) return;
  } else {
    http::response_serializer<http::empty_body> sr(head);
    http::write_header(stream, sr, ec);
    if (ec) return;
  }
  struct Writer : BodyStream {
    Impl& impl;
    Stream& stream;
    Writer(Impl& i, Stream& s) : impl(i), stream(s) {}
    bool write(std::string_view bytes) override {
      boost::system::error_code ec;
      asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
      return !ec;
    }
    bool pause(std::chrono::milliseconds d) override { return impl.waitDelay(d); }
  } writer(*this, stream);
  resp.stream(writer);
}

// Serializes the head, splits it after each CRLF and writes the pieces headLineGap apart, the
// first at once. Example: status line, Content-Length, Connection and the empty line make four
// pieces; headFillerLines 2 inserts X-Filler-0 and X-Filler-1 before the empty line, giving six
// writes and five gaps. False on stop or a write error, and then no body is sent.
template <class Stream>
bool HttpServer::Impl::trickleHead(Stream& stream, const http::response<http::empty_body>& head,
                                   const HttpResponse& resp) {
  std::ostringstream text;
  text << head.base();
  std::vector<std::string> lines;
  std::string all = text.str();
  for (size_t from = 0, end; (end = all.find("\r\n", from)) != std::string::npos; from = end + 2)
    lines.push_back(all.substr(from, end + 2 - from));
  // The blank line that ends the head comes after the filler.
  for (int i = 0; i < resp.headFillerLines; ++i)
    lines.insert(lines.end() - 1, "X-Filler-" + std::to_string(i) + ": x\r\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0 && !waitDelay(resp.headLineGap)) return false;
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(lines[i]), ec);
    if (ec) return false;
  }
  return true;
}

// False when the server stops first.
bool HttpServer::Impl::waitDelay(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex);
  // With a predicate, wait_for returns the predicate's value, so the result is true only when the
  // whole delay passed without stopping; spurious wakeups are absorbed.
  return !stopped.wait_for(lock, d, [&] { return stopping; });
}

// Errors from address parsing, TLS setup, bind or listen throw out of the constructor before any
// thread starts; the certificate and key are PEM text held in memory.
HttpServer::HttpServer(std::string address, uint16_t port, HttpHandler handler,
                       std::optional<TlsConfig> tls, std::optional<WebSocketHandler> webSocket)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->webSocket = std::move(webSocket);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->certPem));
    impl_->tls->use_private_key(asio::buffer(tls->keyPem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(address), port);
  impl_->acceptor.open(ep.protocol());
  // Lets a restarted server bind a port whose old connections are still in TIME_WAIT.
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->address = address;
  // Read back from the socket, so a requested port 0 becomes the port the system chose.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread(&Impl::acceptLoop, impl_.get());
}

HttpServer::~HttpServer() {
  stop();
}

uint16_t HttpServer::port() const {
  return impl_->port;
}

std::string HttpServer::address() const {
  return impl_->address;
}

std::string HttpServer::baseUrl() const {
  std::string host =
      impl_->address.find(':') != std::string::npos ? "[" + impl_->address + "]" : impl_->address;
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(port());
}

void HttpServer::stop() {
  std::list<Impl::Conn> conns;
  {
    std::lock_guard g(impl_->mutex);
    // Only the first call gets past here, which makes stop idempotent.
    if (impl_->stopping) return;
    impl_->stopping = true;
    // shutdown() wakes threads blocked in accept or read on these sockets.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->liveSockets) ::shutdown(fd, SHUT_RDWR);
  }
  // Every waitDelay wakes and returns false.
  impl_->stopped.notify_all();
  // Joined first so no connection can be added after conns is taken below.
  impl_->acceptThread.join();
  {
    std::lock_guard g(impl_->mutex);
    // The threads are joined outside the lock because each takes mutex as its last step in serve;
    // joining while holding it would deadlock.
    conns.splice(conns.end(), impl_->conns);
  }
  for (auto& c : conns) c.thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

// Only status, Content-Type and body are set; the rest keep HttpResponse's defaults.
HttpResponse textResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

HttpResponse jsonResponse(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

}  // namespace kvn::sim
