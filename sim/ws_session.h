#pragma once
// The server side of one WebSocket connection of the test server, framed by
// hand so that tests can make it misbehave (no pongs, abrupt resets, any
// close code). Plain data frames only: no extensions.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/http_server.h"

namespace kvn::sim {

// What the server does with the TCP connection after its close frame.
enum class CloseEnd {
  handshake,  // waits for the client's reply, then hangs up
  reset,      // drops the connection with a reset at once
  holdOpen,   // keeps it open after the reply, until a reset or the server's stop
};

struct WsClientMessage {
  bool binary = false;
  std::string data;
};

class WsSession {
 public:
  WsSession(int fd, HttpRequest request, std::string subprotocol);
  ~WsSession();
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  const HttpRequest& request() const { return request_; }
  const std::string& subprotocol() const { return subprotocol_; }  // as answered

  // Each is false once the connection is gone or a close frame was sent.
  bool sendText(std::string_view text);
  bool sendBinary(std::string_view bytes);
  bool ping(std::string_view payload = {});
  // Bytes as they stand, for framing no well-behaved server sends.
  bool sendRaw(std::string_view bytes);
  // Starts the closing handshake; the session ends at the client's reply,
  // or as `end` says.
  bool close(uint16_t code, std::string_view reason = {}, CloseEnd end = CloseEnd::handshake);
  // Drops the TCP connection with a reset, without any close frame.
  void resetConnection();
  // Off: pings from the client are counted but not answered.
  void setAnswerPings(bool answer);
  // Off: nothing more is read from the socket, so the client's writes back
  // up (frames already buffered are still handled).
  void setReading(bool reading);

  // The next message from the client; none when `timeout` passes first or
  // the session has ended and every message has been taken.
  std::optional<WsClientMessage> receive(std::chrono::milliseconds timeout);
  bool open() const;
  bool waitEnded(std::chrono::milliseconds timeout) const;
  size_t pingsReceived() const;
  size_t pongsReceived() const;
  // The code of the client's close frame (0: one without a code).
  std::optional<int> clientCloseCode() const;

  // For the server: reads frames until the connection ends. `early` holds
  // bytes read past the upgrade request.
  void run(std::string early);

 private:
  bool sendFrame(uint8_t opcode, std::string_view payload);
  bool sendAllInternal(std::string_view bytes);
  bool fill(std::string& in, size_t& pos, size_t n);
  void handleControl(uint8_t opcode, const std::string& payload, bool& done);
  void endInternal();
  void holdUntilDropped();

  const HttpRequest request_;
  const std::string subprotocol_;

  std::mutex writeMutex_;  // guards fd_ and every write
  int fd_;
  int wakeRead_ = -1;  // a pipe that ends a blocked read for resetConnection
  int wakeWrite_ = -1;
  bool closeSent_ = false;
  bool reset_ = false;
  bool holdOpen_ = false;  // under writeMutex_

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<WsClientMessage> inbox_;
  bool open_ = true;
  bool answerPings_ = true;
  bool reading_ = true;
  size_t pings_ = 0;
  size_t pongs_ = 0;
  std::optional<int> clientClose_;
};

// The subprotocols of the request's Sec-WebSocket-Protocol headers, in order.
std::vector<std::string> offeredSubprotocols(const HttpRequest& request);

// For the server, on the connection's thread: answers the upgrade with 101,
// hands the session to handler.onSession and reads it until it ends. The
// caller keeps owning fd and closes it afterwards.
void runWsSession(int fd, std::string early, const HttpRequest& request,
                  const std::string& subprotocol, const WebSocketHandler& handler);

}  // namespace kvn::sim
