#pragma once
// WebSocket client. One connection is read by one task with a blocking
// read() while other tasks write; close() may come from any task at any time
// and makes a blocked read or write fail at once.
//
// Error texts come from the network library or from this file and never hold
// the URL: its path may carry a secret.
//
// Thread safety: each connection runs every library operation on an I/O
// thread of its own; the public calls post there and wait. writeMutex_ lets
// one write at a time post and wait, whatever the callers do; pongMutex_
// guards the pong handler, which is called outside it. Nothing waits for
// another task while holding either, and no caller's lock is taken here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.h"
#include "platform/error.h"
#include "platform/ws_frame_follower.h"

namespace kvn {

using WsCancel = CancelToken;

struct WsDialOptions {
  // Offered in Sec-WebSocket-Protocol; empty: no such header at all.
  std::string subprotocol;
  // Covers resolving, connecting and the opening handshake.
  std::chrono::milliseconds handshakeTimeout{5000};
  // Each writeText, writeBinary and ping. A write that misses it fails and
  // closes the connection, since a frame may have gone out in part.
  std::chrono::milliseconds writeTimeout{10000};
  // Bounds every closing handshake, ours or the peer's: after it the
  // connection is dropped, whether or not the peer hung up.
  std::chrono::milliseconds closeTimeout{1000};
  // A longer incoming message fails the read and the connection.
  size_t readMessageMax = 1u << 20;
  // An incoming message of more frames is a protocol error: the read fails,
  // the peer is sent 1002 and the connection is dropped.
  size_t readMessageFramesMax = wsMessageFramesMax;
  std::shared_ptr<WsCancel> cancel;
};

struct WsMessage {
  bool binary = false;
  std::string data;  // the payload bytes
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
  }
};

struct WsReadResult {
  Error error;  // none: `message` holds the next message
  WsMessage message;
  // The peer sent a close frame first; its code (0 when it sent none) and
  // reason, however the closing handshake then ended.
  bool peerClosed = false;
  int closeCode = 0;
  std::string closeReason;
  bool ok() const { return !error; }
};

// One open connection. Writes from several tasks run one at a time; one
// read may run alongside them.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Blocks for the next text or binary message, with no deadline. Pings
  // from the peer are answered and pongs reported while it waits.
  virtual WsReadResult read() = 0;
  virtual Error writeText(std::string_view text) = 0;
  virtual Error writeBinary(std::span<const uint8_t> bytes) = 0;
  virtual Error ping(std::string_view payload = {}) = 0;  // at most 125 bytes
  // Called with each pong's payload, on the reading task inside read(); it
  // must not wait. Replaces an earlier handler.
  virtual void setPongHandler(std::function<void(std::string_view payload)> onPong) = 0;
  // Ends the connection with a close frame 1000, and drops it when the peer
  // has not finished the closing handshake within closeTimeout. A blocked
  // read ends at once; later writes fail. Never waits. Idempotent.
  virtual void close() = 0;
};

enum class WsFailure {
  None,
  Timeout,    // error text "timeout"
  Cancelled,  // error text "cancelled"
  BadUrl,     // "invalid WebSocket address"
  Refused,    // the server answered the upgrade with another status
  Transport,  // resolve, connect, handshake: the library's description
};

struct WsDialResult {
  WsFailure failure = WsFailure::None;
  Error error;                      // set exactly when failure != None
  int httpStatus = 0;               // Refused: the server's status code
  std::shared_ptr<WebSocket> conn;  // set exactly when ok()
  bool ok() const { return failure == WsFailure::None; }
};

// The parts of a "ws://host[:port]/path" address as the dial uses them;
// none when it is not one (another scheme, no host, a bad port, a blank or
// control byte anywhere).
struct WsUrl {
  std::string host;       // without brackets
  std::string port;       // in decimal without leading zeros; "80" when none is written
  std::string authority;  // as written: the Host header
  std::string target;     // the request line's path, "/" when none
};
std::optional<WsUrl> parseWsUrl(std::string_view url);

// Dials "ws://host[:port]/path" (host may be "[v6]"); blocks until the
// connection is open, the handshake time-out passes or the dial is cancelled.
WsDialResult wsDial(const std::string& url, const WsDialOptions& options = {});

// What code that dials takes, so tests can hand it a fake.
using WsDialer = std::function<WsDialResult(const std::string& url, const WsDialOptions& options)>;

}  // namespace kvn
