/*
 * The server half of one WebSocket connection. runWsSession answers the upgrade, builds a
 * WsSession and blocks in run(), which reads, unmasks and reassembles client frames into an inbox
 * that test threads drain with receive(). Test threads send frames under writeMutex_, while reader
 * state (inbox, counters, open_) sits under mutex_ with changed_ as its signal. A self-pipe wakes
 * the reader's poll when resetConnection or setReading changes what it should do. Once run()
 * returns, endInternal clears fd_ so that every later send fails.
 */
#include "sim/ws_session.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kvn::sim {

namespace {

// Ample for any test message; a bigger one ends the session with 1009.
constexpr uint64_t maxMessage = 64u << 20;

// Close codes the reader sends itself: a malformed or out-of-order frame gets 1002, and an
// oversized frame or message gets 1009.
constexpr uint16_t closeProtocolError = 1002;
constexpr uint16_t closeTooBig = 1009;

// Writes v into exactly `bytes` bytes, most significant first, dropping any higher bits; 300 with
// 2 bytes gives 0x01 0x2C.
std::string bigEndian(uint64_t v, int bytes) {
  std::string out(bytes, '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[i] = char(v & 0xff);
  return out;
}

uint64_t readBigEndian(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | uint8_t(s[at + i]);
  return v;
}

// The reason is cut to 123 bytes because a control payload may hold at most 125, and the code
// takes 2 of them.
std::string closePayload(uint16_t code, std::string_view reason) {
  return bigEndian(code, 2) + std::string(reason.substr(0, 123));
}

// The Sec-WebSocket-Accept value: base64 of the SHA-1 of the client's key followed by the
// handshake's fixed GUID. The 20-byte digest encodes to 28 characters, well inside out[64].
std::string acceptKey(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, md, static_cast<int>(mdLen));
  return std::string(reinterpret_cast<char*>(out), n);
}

// Loops because send may take only part of the buffer. It retries on EINTR, and MSG_NOSIGNAL turns
// a write to a closed peer into a false return instead of SIGPIPE.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// If pipe2 fails, both ends stay -1: poll then watches only the socket, and resetConnection falls
// back to shutdown.
WsSession::WsSession(int fd, HttpRequest request, std::string subprotocol)
    : request_(std::move(request)), subprotocol_(std::move(subprotocol)), fd_(fd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    wakeRead_ = p[0];
    wakeWrite_ = p[1];
  }
}

WsSession::~WsSession() {
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

bool WsSession::sendText(std::string_view text) {
  return sendFrame(0x1, text);
}

bool WsSession::sendBinary(std::string_view bytes) {
  return sendFrame(0x2, bytes);
}

bool WsSession::ping(std::string_view payload) {
  return payload.size() <= 125 && sendFrame(0x9, payload);
}

bool WsSession::sendRaw(std::string_view bytes) {
  std::lock_guard g(writeMutex_);
  // Raw bytes respect the same gates as frames, but they never set closeSent_, even when they
  // carry a close frame.
  if (fd_ < 0 || reset_ || closeSent_) return false;
  return sendAllInternal(bytes);
}

bool WsSession::close(uint16_t code, std::string_view reason, CloseEnd end) {
  {
    std::lock_guard g(writeMutex_);
    // holdOpen_ is set only before the first close frame, so a second close call cannot switch a
    // session into holding.
    if (end == CloseEnd::holdOpen && !closeSent_) holdOpen_ = true;
  }
  // When a close frame was already sent, this returns false and the reset below is skipped.
  const bool sent = sendFrame(0x8, closePayload(code, reason));
  if (sent && end == CloseEnd::reset) resetConnection();
  return sent;
}

void WsSession::resetConnection() {
  std::lock_guard g(writeMutex_);
  if (fd_ < 0 || reset_) return;
  reset_ = true;
  // A reset throws away what the peer has not yet acknowledged, the close
  // frame too: let that go out first (bounded, the peer may not read).
  for (int i = 0; i < 200; ++i) {
    // Waits at most 200 × 5 ms, about one second, for the kernel's send queue to drain.
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) < 0 || queued == 0) break;
    ::usleep(5000);
  }
  // Linger 0: the server's close of the socket sends a reset, not a FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  char b = 1;
  // The wake byte makes fill see reset_ and return, and run() then ends. Without the pipe,
  // shutdown ends the blocked recv instead.
  if (::write(wakeWrite_, &b, 1) < 0) ::shutdown(fd_, SHUT_RDWR);
}

void WsSession::setAnswerPings(bool answer) {
  std::lock_guard g(mutex_);
  answerPings_ = answer;
}

void WsSession::setReading(bool reading) {
  {
    std::lock_guard g(mutex_);
    reading_ = reading;
  }
  // Wakes fill so that its poll is rebuilt with the new reading_ value.
  char b = 2;
  if (::write(wakeWrite_, &b, 1) < 0) {
    // No pipe: the change shows at the next frame.
  }
}

std::optional<WsClientMessage> WsSession::receive(std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  // Messages already in the inbox are still handed out after the session ends; nullopt comes only
  // once the inbox is empty.
  changed_.wait_for(l, timeout, [&] { return !inbox_.empty() || !open_; });
  if (inbox_.empty()) return std::nullopt;
  auto m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

bool WsSession::open() const {
  std::lock_guard g(mutex_);
  return open_;
}

bool WsSession::waitEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, timeout, [&] { return !open_; });
}

size_t WsSession::pingsReceived() const {
  std::lock_guard g(mutex_);
  return pings_;
}

size_t WsSession::pongsReceived() const {
  std::lock_guard g(mutex_);
  return pongs_;
}

std::optional<int> WsSession::clientCloseCode() const {
  std::lock_guard g(mutex_);
  return clientClose_;
}

bool WsSession::sendFrame(uint8_t opcode, std::string_view payload) {
  std::lock_guard g(writeMutex_);
  if (fd_ < 0 || reset_ || closeSent_) return false;
  // Marked before the write, so that concurrent senders are refused once a close frame is on its
  // way, even if this send then fails.
  if (opcode == 0x8) closeSent_ = true;
  std::string frame(1, char(0x80 | opcode));  // final frame, server frames unmasked
  // Length encoding: under 126 fits in the second byte; up to 65535 uses marker 126 plus 2 bytes;
  // anything larger uses 127 plus 8 bytes. For example, 70000 bytes gives 127 followed by 8 length
  // bytes.
  if (payload.size() < 126) {
    frame += char(payload.size());
  } else if (payload.size() <= 0xffff) {
    frame += char(126);
    frame += bigEndian(payload.size(), 2);
  } else {
    frame += char(127);
    frame += bigEndian(payload.size(), 8);
  }
  frame.append(payload);
  return sendAllInternal(frame);
}

bool WsSession::sendAllInternal(std::string_view bytes) {
  return sendAll(fd_, bytes);
}

// Until n bytes past pos are buffered; false when the connection ends or a
// reset is asked for.
bool WsSession::fill(std::string& in, size_t& pos, size_t n) {
  // Drops consumed bytes once more than 64 KiB have been parsed, so the buffer does not grow with
  // the whole conversation.
  if (pos > (1u << 16)) {
    in.erase(0, pos);
    pos = 0;
  }
  char buf[1 << 16];
  while (in.size() - pos < n) {
    bool reading;
    {
      std::lock_guard g(mutex_);
      reading = reading_;
    }
    // While not reading, a hang-up of either side still ends the session.
    pollfd fds[2] = {{fd_, short(reading ? POLLIN : POLLRDHUP), 0}, {wakeRead_, POLLIN, 0}};
    // Blocks without a timeout; only socket events or the wake pipe return control.
    int r = ::poll(fds, wakeRead_ >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (fds[1].revents & POLLIN) {
      char b;
      if (::read(wakeRead_, &b, 1) < 0) return false;
      std::lock_guard g(writeMutex_);
      // A wake with no reset pending (from setReading) just loops, picking up the new reading_.
      if (reset_) return false;
      continue;
    }
    if (!reading) {
      if (fds[0].revents & (POLLHUP | POLLERR | POLLRDHUP)) return false;
      continue;
    }
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    in.append(buf, size_t(got));
  }
  return true;
}

void WsSession::run(std::string early) {
  std::string in = std::move(early);
  size_t pos = 0;
  std::string message;
  int messageOp = -1;  // opcode of the message being assembled
  bool done = false;
  auto fail = [&](uint16_t code) {
    close(code);
    done = true;
  };
  while (!done) {
    // Each frame is parsed in up to three fills: the first 2 bytes, then the extended length and
    // mask, then the payload.
    if (!fill(in, pos, 2)) break;
    uint8_t b0 = uint8_t(in[pos]), b1 = uint8_t(in[pos + 1]);
    uint64_t len = b1 & 0x7f;
    int lenBytes = len == 126 ? 2 : len == 127 ? 8 : 0;
    bool masked = (b1 & 0x80) != 0;
    size_t header = 2 + lenBytes + (masked ? 4 : 0);
    if (!fill(in, pos, header)) break;
    if (lenBytes) len = readBigEndian(in, pos + 2, lenBytes);
    // Client frames must be masked, and RSV bits must be clear because no extension is negotiated.
    if (!masked || (b0 & 0x70)) {
      fail(closeProtocolError);
      break;
    }
    // Checked before waiting for the payload, so an oversized length never makes the buffer grow
    // to meet it.
    if (len > maxMessage) {
      fail(closeTooBig);
      break;
    }
    if (!fill(in, pos, header + len)) break;
    std::string payload = in.substr(pos + header, len);
    // The mask is the 4 bytes just before the payload, and byte i is XORed with mask[i % 4].
    const char* mask = in.data() + pos + header - 4;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    pos += header + len;

    uint8_t op = b0 & 0x0f;
    bool fin = (b0 & 0x80) != 0;
    if (op >= 0x8) {
      // Control frames may not be fragmented and carry at most 125 bytes.
      if (!fin || len > 125) {
        fail(closeProtocolError);
        break;
      }
      handleControl(op, payload, done);
      // Only a close ends the loop here, and holdUntilDropped returns at once unless
      // CloseEnd::holdOpen was asked for.
      if (done) holdUntilDropped();
      continue;
    }
    // A continuation is valid only inside a message, and a new text or binary frame only outside
    // one; any other mix is a protocol error.
    if (op == 0x0 && messageOp >= 0) {
      message += payload;
    } else if ((op == 0x1 || op == 0x2) && messageOp < 0) {
      messageOp = op;
      message = std::move(payload);
    } else {
      fail(closeProtocolError);
      break;
    }
    if (message.size() > maxMessage) {
      fail(closeTooBig);
      break;
    }
    if (fin) {
      {
        std::lock_guard g(mutex_);
        // The opcode of the first fragment decides whether the whole message counts as binary.
        inbox_.push_back({messageOp == 0x2, std::move(message)});
      }
      changed_.notify_all();
      message.clear();
      messageOp = -1;
    }
  }
  endInternal();
}

void WsSession::handleControl(uint8_t opcode, const std::string& payload, bool& done) {
  if (opcode == 0x9) {
    bool answer;
    {
      std::lock_guard g(mutex_);
      ++pings_;
      answer = answerPings_;
    }
    if (answer) sendFrame(0xA, payload);
  } else if (opcode == 0xA) {
    std::lock_guard g(mutex_);
    ++pongs_;
  } else if (opcode == 0x8) {
    // A close frame without a payload is recorded as code 0.
    int code = payload.size() >= 2 ? int(readBigEndian(payload, 0, 2)) : 0;
    {
      std::lock_guard g(mutex_);
      clientClose_ = code;
    }
    // Echo the code when the client started the closing handshake.
    sendFrame(0x8, code ? bigEndian(uint64_t(code), 2) : std::string());
    done = true;
  } else {
    // Unknown control opcodes (0xB to 0xF) end the session with 1002.
    close(closeProtocolError);
    done = true;
  }
}

// A server that never hangs up: the socket stays open until the client
// resets it, the server shuts it down or a reset is asked for.
void WsSession::holdUntilDropped() {
  {
    std::lock_guard g(writeMutex_);
    if (!holdOpen_) return;
  }
  for (;;) {
    // Events 0 still report POLLHUP and POLLERR, so only a hang-up, an error or the wake pipe
    // stops the hold.
    pollfd fds[2] = {{fd_, 0, 0}, {wakeRead_, POLLIN, 0}};
    int r = ::poll(fds, wakeRead_ >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[0].revents & (POLLHUP | POLLERR))) return;
    if (fds[1].revents & POLLIN) {
      char b;
      if (::read(wakeRead_, &b, 1) < 0) return;
      std::lock_guard g(writeMutex_);
      if (reset_) return;
    }
  }
}

void WsSession::endInternal() {
  {
    std::lock_guard g(writeMutex_);
    fd_ = -1;  // the server closes the socket once run() returns
  }
  {
    std::lock_guard g(mutex_);
    open_ = false;
  }
  changed_.notify_all();
}

// Comma-separated values from every matching header, trimmed, with empty items skipped: "chat, ,
// v2" yields chat and v2.
std::vector<std::string> offeredSubprotocols(const HttpRequest& request) {
  std::vector<std::string> out;
  for (auto& [name, value] : request.headers) {
    if (strcasecmp(name.c_str(), "Sec-WebSocket-Protocol") != 0) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      auto item = trim(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

void runWsSession(int fd, std::string early, const HttpRequest& request,
                  const std::string& subprotocol, const WebSocketHandler& handler) {
  std::string key = request.header("Sec-WebSocket-Key");
  // Without a key no accept value can be computed, so the upgrade is refused with 400.
  if (key.empty()) {
    sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(key) + "\r\n";
  if (!subprotocol.empty()) answer += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
  answer += "\r\n";
  if (!sendAll(fd, answer)) return;
  auto session = std::make_shared<WsSession>(fd, request, subprotocol);
  // The handler gets the session before any frame is read, so it can set controls first. run then
  // blocks this thread until the connection ends.
  if (handler.onSession) handler.onSession(session);
  session->run(std::move(early));
}

}  // namespace kvn::sim
