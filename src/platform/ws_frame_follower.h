#pragma once
// Follows the device's side of a WebSocket byte stream, from the upgrade
// reply on, header by header. Server frames are never masked, so every
// header is plain to read. The WebSocket layer reads through it, so it sees
// each byte before the library parses it. One task only (the I/O thread).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace kvn {

// Frames one incoming message may have. Empty continuation frames would
// keep a message open for ever, and its read busy; a message in frames of
// 256 bytes or more meets the 1 MiB message cap before this bound.
inline constexpr size_t wsMessageFramesMax = 4096;

class WsFrameFollower {
 public:
  explicit WsFrameFollower(size_t messageFramesMax = wsMessageFramesMax)
      : framesMax_(messageFramesMax) {}
  void setMessageFramesMax(size_t n) { framesMax_ = n; }

  // The next n bytes of the stream, changed in place for the library: a
  // text frame is marked binary, so its UTF-8 check never fails a session
  // (which messages were text is kept here, in order), and the frame that
  // makes a message longer than the bound gets a reserved opcode, which the
  // library fails as a protocol error.
  void follow(unsigned char* p, size_t n);

  // Whether the next whole message was sent as text; false when no message
  // is known.
  bool takeWasText();
  size_t knownMessages() const { return kinds_.size(); }
  // The code of the first close frame (1005: it carried none).
  std::optional<uint16_t> closeCode() const { return closeCode_; }
  // A message went past the frame bound.
  bool tooManyFrames() const { return tooManyFrames_; }

 private:
  void header(unsigned char& c);
  void firstHeaderByte(unsigned char& c);
  void headerDone();
  void closeByte(unsigned char b);

  size_t framesMax_;
  bool upgraded_ = false;
  int matched_ = 0;  // of the "\r\n\r\n" that ends the upgrade reply
  unsigned char hdr_[14] = {};
  size_t have_ = 0, need_ = 2;
  uint64_t payloadLeft_ = 0;
  std::deque<bool> kinds_;    // per message whose first frame was seen: text?
  size_t messageFrames_ = 0;  // frames of the message still open
  bool tooManyFrames_ = false;
  bool inClose_ = false;  // the frame whose header is read is a close frame
  size_t closeBytesLeft_ = 0;
  uint16_t closeRaw_ = 0;
  std::optional<uint16_t> closeCode_;
};

}  // namespace kvn
