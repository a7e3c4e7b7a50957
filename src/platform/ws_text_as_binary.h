#pragma once
// The layer under the WebSocket library: every byte read passes the frame
// follower (platform/ws_frame_follower.h) before the library sees it, so the
// device's text frames reach the library marked as binary and a message of
// too many frames fails as a protocol error. It also bounds the library's
// teardown, which otherwise waits for the device to hang up for as long as
// the device likes. For websocket.cpp and the fuzz target only: it includes
// the network library. All of it runs on the connection's I/O thread.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>

#include "platform/ws_frame_follower.h"

namespace kvn {

template <class Next>
class TextAsBinary {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit TextAsBinary(Args&&... args)
      : next_(std::forward<Args>(args)...), teardownTimer_(next_.get_executor()) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // Before the first read.
  void setBounds(size_t messageFramesMax, std::chrono::milliseconds teardownTimeout) {
    follower_.setMessageFramesMax(messageFramesMax);
    teardownTimeout_ = teardownTimeout;
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return next_.async_write_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          next_.async_read_some(
              b, [this, b, h = std::move(handler)](boost::system::error_code ec, size_t n) mutable {
                follow(b, n);
                std::move(h)(ec, n);
              });
        },
        token, b);
  }

  // Whether the next whole message read was sent as text.
  bool takeWasText() { return follower_.takeWasText(); }
  bool tooManyFrames() const { return follower_.tooManyFrames(); }
  const WsFrameFollower& follower() const { return follower_; }

  // The code of the peer's close frame (1005: it gave none), if one came:
  // also one the library never read, because a failed write ended the
  // stream first. What still waits on the socket is looked through.
  std::optional<uint16_t> closeFrameCode() {
    if (!follower_.closeCode()) drain();
    return follower_.closeCode();
  }

  // The library's teardown, bounded: past the time-out the socket is
  // closed, which ends it.
  template <class Handler>
  void teardown(boost::beast::role_type role, Handler&& handler) {
    teardownTimer_.expires_after(teardownTimeout_);
    teardownTimer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) boost::beast::close_socket(boost::beast::get_lowest_layer(next_));
    });
    using boost::beast::websocket::async_teardown;
    auto ex = boost::asio::get_associated_executor(handler, get_executor());
    async_teardown(role, next_,
                   boost::asio::bind_executor(ex, [this, h = std::forward<Handler>(handler)](
                                                      boost::system::error_code ec) mutable {
                     teardownTimer_.cancel();
                     std::move(h)(ec);
                   }));
  }
  void stopTeardownTimer() { teardownTimer_.cancel(); }

 private:
  template <class Buffers>
  void follow(const Buffers& b, size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(b);
         n > 0 && it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::mutable_buffer m = *it;
      const size_t len = std::min(n, m.size());
      follower_.follow(static_cast<unsigned char*>(m.data()), len);
      n -= len;
    }
  }
  // Reads what has arrived and no one read, without waiting; the stream is
  // over by then, so the bytes go nowhere else.
  void drain() {
    if constexpr (requires { next_.socket(); }) {
      auto& sock = next_.socket();
      boost::system::error_code ec;
      sock.non_blocking(true, ec);
      unsigned char buf[4096];
      for (size_t total = 0; !ec && !follower_.closeCode() && total < 65536;) {
        const size_t n = sock.read_some(boost::asio::buffer(buf), ec);
        if (n == 0) break;
        follower_.follow(buf, n);
        total += n;
      }
    }
  }

  Next next_;
  WsFrameFollower follower_;
  boost::asio::steady_timer teardownTimer_;
  std::chrono::milliseconds teardownTimeout_{1000};
};

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, TextAsBinary<Next>& s, Handler&& handler) {
  s.teardown(role, std::forward<Handler>(handler));
}

}  // namespace kvn
