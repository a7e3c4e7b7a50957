#include "platform/websocket.h"

#include <pthread.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <thread>

#include "platform/mutex.h"
#include "platform/utf8.h"
#include "platform/ws_text_as_binary.h"

namespace kvn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// 1-65535 in decimal, leading zeros allowed as the address rule allows
// them; written back without them for the resolver.
std::optional<std::string> decimalPort(std::string_view p) {
  if (p.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v < 1) return std::nullopt;
  return std::to_string(v);
}

bool plainBytes(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<WsUrl> parseWsUrl(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  size_t slash = url.find('/');
  WsUrl u;
  u.authority = std::string(url.substr(0, slash));
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view a = u.authority;
  if (a.empty() || !plainBytes(a) || !plainBytes(u.target)) return std::nullopt;
  std::string_view port = "80";
  if (a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    u.host = std::string(a.substr(1, close - 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    size_t colon = a.find(':');
    if (colon != a.rfind(':')) return std::nullopt;
    u.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
  }
  auto decimal = decimalPort(port);
  if (u.host.empty() || !decimal) return std::nullopt;
  u.port = *decimal;
  return u;
}

namespace {

// One blocking caller waits here for an operation run on the I/O thread.
struct Waiter {
  Mutex m;
  CondVar cv;
  bool done GUARDED_BY(m) = false;
  error_code ec GUARDED_BY(m);

  void finish(error_code e) EXCLUDES(m) {
    // Notify under the lock: the waiter may destroy us as soon as it wakes.
    MutexLock g(m);
    ec = e;
    done = true;
    cv.notify_all();
  }
  error_code wait() EXCLUDES(m) {
    MutexLock g(m);
    cv.wait(m, [&]() REQUIRES(m) { return done; });
    return ec;
  }
};

const char* closedText = "connection closed";

// Every Beast operation runs on the connection's own I/O thread; the public
// calls post there and wait. So a read, a write and close() from different
// tasks never touch the stream at the same time, and Beast interleaves its
// own pongs and close replies with our writes frame by frame.
class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(const WsDialOptions& options) : opts_(options) {
    ws_.next_layer().setBounds(opts_.readMessageFramesMax, opts_.closeTimeout);
    io_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "ws-io");
      ioc_.run();
    });
  }

  ~BeastWebSocket() override {
    asio::post(ioc_, [this] { shutIo(); });
    work_.reset();
    if (io_.get_id() == std::this_thread::get_id()) {
      io_.detach();  // dropped from our own callback; never done by our callers
    } else {
      io_.join();
    }
  }

  WsDialResult dial(const WsUrl& url);

  WsReadResult read() override;
  Error writeText(std::string_view text) override { return write(Kind::Text, text); }
  Error writeBinary(std::span<const uint8_t> bytes) override {
    return write(Kind::Binary,
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  Error ping(std::string_view payload) override {
    if (payload.size() > websocket::ping_data::static_capacity) {
      return Error("ping payload too long");
    }
    return write(Kind::Ping, payload);
  }
  void setPongHandler(std::function<void(std::string_view)> onPong) override EXCLUDES(pongMutex_) {
    MutexLock g(pongMutex_);
    onPong_ = std::move(onPong);
  }
  void close() override {
    closed_ = true;
    asio::post(ioc_, [this] { startClose(); });
  }

 private:
  enum class Kind { Text, Binary, Ping };

  Error write(Kind kind, std::string_view data) EXCLUDES(writeMutex_);
  void startDial(const WsUrl& url, Waiter& w);
  void decideDial(WsFailure outcome);
  void finishDial(Waiter& w, error_code ec);
  void openIo();
  void shutIo();
  void pong(std::string_view payload) EXCLUDES(pongMutex_);
  void startClose();
  void sendClose();
  void armCloseTimer();

  const WsDialOptions opts_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  tcp::resolver resolver_{ioc_};
  websocket::stream<TextAsBinary<beast::tcp_stream>> ws_{ioc_};
  asio::steady_timer dialTimer_{ioc_};
  asio::steady_timer writeTimer_{ioc_};
  asio::steady_timer closeTimer_{ioc_};
  beast::flat_buffer readBuf_;
  websocket::response_type handshakeRes_;
  std::thread io_;

  // I/O thread only.
  bool dialFinished_ = false;
  WsFailure dialDecided_ = WsFailure::None;  // Timeout or Cancelled once decided
  bool shut_ = false;
  bool open_ = false;             // the dial succeeded
  bool closing_ = false;          // a closing handshake runs, whoever began it
  bool peerClosedFirst_ = false;  // the peer's close frame came before ours
  bool closeSent_ = false;
  uint64_t writeSeq_ = 0;
  bool writePending_ = false;
  bool writeTimedOut_ = false;

  std::atomic<bool> closed_{false};
  Mutex writeMutex_;  // one write at a time, whatever the callers do
  Mutex pongMutex_;
  std::function<void(std::string_view)> onPong_ GUARDED_BY(pongMutex_);
};

WsDialResult BeastWebSocket::dial(const WsUrl& url) {
  Waiter w;
  const auto& cancel = opts_.cancel;
  uint64_t hook = 0;
  if (cancel) {
    hook =
        cancel->addHook([this] { asio::post(ioc_, [this] { decideDial(WsFailure::Cancelled); }); });
    if (cancel->cancelled()) asio::post(ioc_, [this] { decideDial(WsFailure::Cancelled); });
  }
  asio::post(ioc_, [this, &url, &w] { startDial(url, w); });
  error_code ec = w.wait();
  if (cancel) cancel->removeHook(hook);

  // Read after the I/O thread is done with the dial: finishDial ran last.
  WsDialResult r;
  if (dialDecided_ != WsFailure::None) {
    r.failure = dialDecided_;
    r.error = Error(dialDecided_ == WsFailure::Timeout ? "timeout" : "cancelled");
    return r;
  }
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      r.failure = WsFailure::Refused;
      r.httpStatus = static_cast<int>(handshakeRes_.result_int());
    } else {
      r.failure = WsFailure::Transport;
    }
    r.error = Error(ec.message());
  }
  return r;
}

void BeastWebSocket::startDial(const WsUrl& url, Waiter& w) {
  if (dialDecided_ != WsFailure::None) return finishDial(w, asio::error::operation_aborted);
  dialTimer_.expires_after(opts_.handshakeTimeout);
  dialTimer_.async_wait([this](error_code ec) {
    if (!ec) decideDial(WsFailure::Timeout);
  });
  if (!opts_.subprotocol.empty()) {
    ws_.set_option(
        websocket::stream_base::decorator([p = opts_.subprotocol](websocket::request_type& req) {
          req.set(http::field::sec_websocket_protocol, p);
        }));
  }
  ws_.read_message_max(opts_.readMessageMax);
  resolver_.async_resolve(
      url.host, url.port, [this, &url, &w](error_code ec, tcp::resolver::results_type found) {
        if (!ec && dialDecided_ != WsFailure::None) ec = asio::error::operation_aborted;
        if (ec) return finishDial(w, ec);
        beast::get_lowest_layer(ws_).async_connect(
            found, [this, &url, &w](error_code ec, const tcp::endpoint&) {
              if (ec) return finishDial(w, ec);
              beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
              ws_.async_handshake(handshakeRes_, url.authority, url.target,
                                  [this, &w](error_code ec) { finishDial(w, ec); });
            });
      });
}

// The first of time-out and cancel wins; closing the socket ends the step in
// flight.
void BeastWebSocket::decideDial(WsFailure outcome) {
  if (dialFinished_ || dialDecided_ != WsFailure::None) return;
  dialDecided_ = outcome;
  resolver_.cancel();
  error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

void BeastWebSocket::finishDial(Waiter& w, error_code ec) {
  dialFinished_ = true;
  dialTimer_.cancel();
  if (!ec && dialDecided_ == WsFailure::None) openIo();
  if (ec || dialDecided_ != WsFailure::None) shutIo();
  w.finish(ec);
}

void BeastWebSocket::openIo() {
  // Keep-alive is the caller's: no idle pings or idle time-out here, and no
  // deadline on the stream itself. Only a closing handshake the peer starts
  // is bounded, so a read that got a close frame always returns.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = opts_.closeTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.control_callback([this](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::pong) pong(payload);
    if (kind != websocket::frame_type::close || closing_) return;
    // The library answers it and then waits for the peer to hang up, with
    // no bound of its own: ours ends the wait.
    closing_ = true;
    peerClosedFirst_ = true;
    closed_ = true;
    armCloseTimer();
  });
  open_ = true;
}

void BeastWebSocket::armCloseTimer() {
  closeTimer_.expires_after(opts_.closeTimeout);
  closeTimer_.async_wait([this](error_code ec) {
    if (!ec) shutIo();
  });
}

// Our side's close: a close frame 1000 once no write is on the wire, and
// the connection dropped when the peer has not finished within the close
// time-out.
void BeastWebSocket::startClose() {
  if (shut_ || closing_) return;
  if (!open_) return shutIo();
  closing_ = true;
  armCloseTimer();
  if (!writePending_) sendClose();
}

void BeastWebSocket::sendClose() {
  if (closeSent_ || shut_) return;
  closeSent_ = true;
  ws_.async_close(websocket::close_code::normal, [this](error_code) { shutIo(); });
}

void BeastWebSocket::pong(std::string_view payload) {
  std::function<void(std::string_view)> h;
  {
    MutexLock g(pongMutex_);
    h = onPong_;
  }
  if (h) h(payload);
}

void BeastWebSocket::shutIo() {
  if (shut_) return;
  shut_ = true;
  closed_ = true;
  error_code ec;
  resolver_.cancel();
  dialTimer_.cancel();
  writeTimer_.cancel();
  closeTimer_.cancel();
  ws_.next_layer().stopTeardownTimer();
  // Both none: Beast stops its own timer, so no wait outlives the socket.
  websocket::stream_base::timeout off{};
  off.handshake_timeout = websocket::stream_base::none();
  off.idle_timeout = websocket::stream_base::none();
  off.keep_alive_pings = false;
  ws_.set_option(off);
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

WsReadResult BeastWebSocket::read() {
  WsReadResult r;
  if (closed_) {
    r.error = Error(closedText);
    return r;
  }
  Waiter w;
  bool tooManyFrames = false;
  asio::post(ioc_, [this, &w, &r, &tooManyFrames] {
    if (shut_) return w.finish(asio::error::not_connected);
    ws_.async_read(readBuf_, [this, &w, &r, &tooManyFrames](error_code ec, size_t) {
      if (!ec) {
        const bool text = ws_.next_layer().takeWasText();
        r.message.binary = !text;
        r.message.data = beast::buffers_to_string(readBuf_.data());
        if (text) r.message.data = validUtf8(r.message.data);
      } else if (peerClosedFirst_) {
        // Its code counts, however the closing handshake ended.
        r.peerClosed = true;
        r.closeCode = ws_.reason().code;
        r.closeReason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      } else if (ws_.next_layer().tooManyFrames()) {
        tooManyFrames = true;  // our 1002 went out; nothing the peer sent counts
      } else if (auto code = closing_ ? std::nullopt : ws_.next_layer().closeFrameCode()) {
        // Not the answer to our own close: the peer's, lost to a failed write.
        r.peerClosed = true;
        r.closeCode = *code;
      }
      readBuf_.consume(readBuf_.size());
      // The connection is over and pending writes fail now, unless our own
      // close still waits for the peer's reply (bounded by its timer).
      if (ec && !(closing_ && !peerClosedFirst_)) shutIo();
      w.finish(ec);
    });
  });
  error_code ec = w.wait();
  if (!ec) return r;
  if (r.peerClosed) {
    std::string text = "connection closed by peer (" + std::to_string(r.closeCode);
    if (!r.closeReason.empty()) text += " " + r.closeReason;
    r.error = Error(text + ")");
  } else if (tooManyFrames) {
    r.error = Error("protocol error: a message of too many frames");
  } else if (closed_) {
    r.error = Error(closedText);  // by close() or a missed write deadline
  } else {
    r.error = Error(ec.message());
  }
  return r;
}

Error BeastWebSocket::write(Kind kind, std::string_view data) {
  MutexLock g(writeMutex_);
  if (closed_) return Error(closedText);
  Waiter w;
  bool timedOut = false;
  asio::post(ioc_, [this, kind, data, &w, &timedOut] {
    if (shut_ || closing_) return w.finish(asio::error::not_connected);
    uint64_t seq = ++writeSeq_;
    writePending_ = true;
    writeTimer_.expires_after(opts_.writeTimeout);
    writeTimer_.async_wait([this, seq](error_code ec) {
      if (ec || seq != writeSeq_ || !writePending_) return;
      // A frame may be out in part: the connection is unusable now.
      writeTimedOut_ = true;
      shutIo();
    });
    auto done = [this, seq, &w, &timedOut](error_code ec, size_t = 0) {
      writePending_ = false;
      writeTimer_.cancel();
      timedOut = writeTimedOut_ && seq == writeSeq_;
      if (closing_ && !peerClosedFirst_) sendClose();
      w.finish(ec);
    };
    switch (kind) {
      case Kind::Text:
        ws_.text(true);
        ws_.async_write(asio::buffer(data), done);
        break;
      case Kind::Binary:
        ws_.binary(true);
        ws_.async_write(asio::buffer(data), done);
        break;
      case Kind::Ping:
        ws_.async_ping(websocket::ping_data(data.data(), data.size()), done);
        break;
    }
  });
  error_code ec = w.wait();
  if (timedOut) return Error("timeout");
  if (ec) return Error(closed_ ? closedText : ec.message());
  return {};
}

}  // namespace

WsDialResult wsDial(const std::string& url, const WsDialOptions& options) {
  auto parsed = parseWsUrl(url);
  if (!parsed) return {WsFailure::BadUrl, Error("invalid WebSocket address"), 0, nullptr};
  if (options.cancel && options.cancel->cancelled()) {
    return {WsFailure::Cancelled, Error("cancelled"), 0, nullptr};
  }
  auto conn = std::make_shared<BeastWebSocket>(options);
  WsDialResult r = conn->dial(*parsed);
  if (r.ok()) r.conn = std::move(conn);
  return r;
}

}  // namespace kvn
