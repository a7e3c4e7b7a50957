// libFuzzer target: any bytes as the device's side of a WebSocket
// connection after its upgrade reply, read by the library through the frame
// follower (TextAsBinary), in chunks of any size. The same bytes read by the
// library alone are the reference: up to where one of the two stops, both
// give the same messages, and the follower gives each its true kind. Where
// they part, the follower's frame bound or the library's UTF-8 check of
// text (which the follower spares the session) is why. A close frame's code
// is the same in both.
//
// Byte 0: bits 0-1 the chunk sizes, bits 2-3 the frame bound, bit 4: byte 1
// is the length of extra header text for the upgrade reply, which follows.
// The rest is what the device sends.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ws_text_as_binary.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace fuzz {

// What the device sends, in chunks; what the library writes is looked at
// only for the upgrade request's key.
struct Script {
  std::string extraHeaders;
  std::string frames;
  unsigned chunkMode = 0;
  uint32_t seed = 1;
};

class MemStream {
 public:
  using executor_type = asio::io_context::executor_type;
  MemStream(asio::io_context& ioc, const Script& script)
      : ioc_(ioc), script_(script), rng_(script.seed) {}
  executor_type get_executor() { return ioc_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          error_code ec;
          size_t n = read(b, ec);
          asio::post(ioc_, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          error_code ec;
          size_t n = asio::buffer_size(b);
          if (closed_) {
            ec = asio::error::operation_aborted;
            n = 0;
          } else if (!replied_) {
            written_ += beast::buffers_to_string(b);
          }
          asio::post(ioc_, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, b);
  }
  void close() { closed_ = true; }

 private:
  template <class Buffers>
  size_t read(const Buffers& b, error_code& ec) {
    if (closed_) {
      ec = asio::error::operation_aborted;
      return 0;
    }
    if (!replied_) reply();
    if (pos_ == in_.size()) {
      ec = asio::error::eof;
      return 0;
    }
    size_t n = std::min({nextChunk(), asio::buffer_size(b), in_.size() - pos_});
    n = asio::buffer_copy(b, asio::buffer(in_.data() + pos_, n));
    pos_ += n;
    return n;
  }
  void reply() {
    replied_ = true;
    const std::string_view keyName = "Sec-WebSocket-Key: ";
    size_t at = written_.find(keyName);
    std::string key;
    if (at != std::string::npos) {
      at += keyName.size();
      key = written_.substr(at, written_.find("\r\n", at) - at);
    }
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, key);
    in_ =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(accept.data(), accept.size()) + "\r\n" + script_.extraHeaders + "\r\n" +
        script_.frames;
  }
  size_t nextChunk() {
    rng_ = rng_ * 1103515245u + 12345u;
    static constexpr size_t most[] = {3, 16, 300, 1u << 20};
    return 1 + (rng_ >> 8) % most[script_.chunkMode];
  }

  asio::io_context& ioc_;
  const Script& script_;
  uint32_t rng_;
  std::string written_;
  std::string in_;
  size_t pos_ = 0;
  bool replied_ = false;
  bool closed_ = false;
};

template <class Handler>
void async_teardown(beast::role_type, MemStream& s, Handler&& handler) {
  asio::post(s.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), error_code()));
}

void beast_close_socket(MemStream& s) {
  s.close();
}

struct Message {
  bool text;
  std::string data;
  bool operator==(const Message&) const = default;
};

struct Outcome {
  bool upgraded = false;
  std::vector<Message> messages;
  error_code end;
  websocket::close_reason reason;
};

// Reads every message the library gives, until it fails.
template <class Stream, class KindOf>
Outcome readAll(asio::io_context& ioc, Stream& ws, KindOf kindOf) {
  Outcome out;
  websocket::response_type res;
  beast::flat_buffer buf;
  std::function<void()> next = [&] {
    ws.async_read(buf, [&](error_code ec, size_t) {
      if (ec) {
        out.end = ec;
        out.reason = ws.reason();
        return;
      }
      out.messages.push_back({kindOf(), beast::buffers_to_string(buf.data())});
      buf.consume(buf.size());
      next();
    });
  };
  ws.async_handshake(res, "device", "/jwt", [&](error_code ec) {
    out.upgraded = !ec;
    if (!ec) next();
  });
  ioc.restart();
  ioc.run();
  return out;
}

}  // namespace fuzz

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static asio::io_context* ioc = new asio::io_context;
  Script script;
  const uint8_t config = data[0];
  script.chunkMode = config & 3;
  static constexpr size_t bounds[] = {1, 3, 16, kvn::wsMessageFramesMax};
  const size_t framesMax = bounds[(config >> 2) & 3];
  size_t at = 1;
  if (config & 0x10 && size > 1) {
    const size_t n = std::min<size_t>(data[1], size - 2);
    script.extraHeaders.assign(reinterpret_cast<const char*>(data + 2), n);
    at = 2 + n;
  }
  script.seed = 0x9e3779b9u ^ static_cast<uint32_t>(size * 2654435761u);
  script.frames.assign(reinterpret_cast<const char*>(data + at), size - at);
  constexpr size_t messageMax = 1u << 16;

  websocket::stream<kvn::TextAsBinary<MemStream>> followed(*ioc, script);
  followed.next_layer().setBounds(framesMax, std::chrono::milliseconds(1000));
  followed.read_message_max(messageMax);
  bool kindKnown = true;
  Outcome a = readAll(*ioc, followed, [&] {
    const auto& f = followed.next_layer().follower();
    if (f.knownMessages() == 0) kindKnown = false;
    return followed.next_layer().takeWasText();
  });
  // Each message's first frame passed the follower before the library read it.
  if (!kindKnown) __builtin_trap();

  websocket::stream<MemStream> plain(*ioc, script);
  plain.read_message_max(messageMax);
  Outcome b = readAll(*ioc, plain, [&] { return plain.got_text(); });

  if (a.upgraded != b.upgraded) __builtin_trap();
  const size_t common = std::min(a.messages.size(), b.messages.size());
  for (size_t i = 0; i < common; ++i) {
    if (!(a.messages[i] == b.messages[i])) __builtin_trap();
  }
  const bool bounded = followed.next_layer().tooManyFrames();
  const bool badText = b.end == websocket::error::bad_frame_payload;
  if (a.messages.size() < b.messages.size() && !bounded) __builtin_trap();
  if (a.messages.size() > b.messages.size() && !badText) __builtin_trap();
  if (a.messages.size() == b.messages.size() && a.end != b.end && !bounded && !badText)
    __builtin_trap();
  if (a.end == websocket::error::closed) {
    // The follower read the same close code as the library.
    auto code = followed.next_layer().follower().closeCode();
    const uint16_t want = a.reason.code == websocket::close_code::none ? 1005 : a.reason.code;
    if (!code || *code != want) __builtin_trap();
    if (b.end == websocket::error::closed && a.reason.code != b.reason.code) __builtin_trap();
  }
  return 0;
}
