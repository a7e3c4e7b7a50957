/*
 * Tracks the server's byte stream in chunks of any size. It first waits for the blank line that
 * ends the upgrade reply, then alternates between gathering a frame header and skipping that
 * frame's payload. Opcodes are rewritten in place before the library parses them. All counters are
 * members, so a header, payload or close code may straddle calls.
 */
#include "platform/ws_frame_follower.h"

#include <algorithm>

namespace kvn {

namespace {

constexpr unsigned opContinuation = 0x0, opText = 0x1, opBinary = 0x2, opClose = 0x8;
// Reserved for data frames; the library refuses it.
constexpr unsigned opReserved = 0x3;

unsigned char withOpcode(unsigned char c, unsigned op) {
  return static_cast<unsigned char>((c & 0xf0) | op);
}

}  // namespace

void WsFrameFollower::follow(unsigned char* p, size_t n) {
  for (size_t i = 0; i < n;) {
    if (!upgraded_) {
      static constexpr char end[] = "\r\n\r\n";
      // A mismatching '\r' may itself start a new "\r\n\r\n", so it restarts the match at 1 rather
      // than 0.
      matched_ = p[i] == end[matched_] ? matched_ + 1 : p[i] == '\r' ? 1 : 0;
      upgraded_ = matched_ == 4;
      ++i;
    } else if (payloadLeft_ > 0) {
      const size_t skip = size_t(std::min<uint64_t>(payloadLeft_, n - i));
      // Only the first two payload bytes of a close frame are fed to closeByte, and only while
      // closeBytesLeft_ remains.
      for (size_t k = 0; k < skip && closeBytesLeft_ > 0; ++k) closeByte(p[i + k]);
      payloadLeft_ -= skip;
      i += skip;
    } else {
      header(p[i++]);
    }
  }
}

bool WsFrameFollower::takeWasText() {
  if (kinds_.empty()) return false;
  bool t = kinds_.front();
  kinds_.pop_front();
  return t;
}

void WsFrameFollower::header(unsigned char& c) {
  if (have_ == 0) firstHeaderByte(c);
  hdr_[have_++] = c;
  if (have_ == 2) {
    const unsigned len7 = hdr_[1] & 0x7f;
    // The header size comes from the 7-bit length and the mask bit; for example, len7 126 with a
    // mask gives 2+2+4=8 bytes.
    need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
  }
  if (have_ >= 2 && have_ >= need_) headerDone();
}

void WsFrameFollower::firstHeaderByte(unsigned char& c) {
  const unsigned op = c & 0x0f;
  const bool fin = c & 0x80;
  inClose_ = op == opClose;
  if (op == opText || op == opBinary) {
    kinds_.push_back(op == opText);
    // A single final frame leaves no open message, so the counter is 0.
    messageFrames_ = fin ? 0 : 1;
    if (op == opText) c = withOpcode(c, opBinary);
  } else if (op == opContinuation) {
    if (++messageFrames_ > framesMax_) {
      tooManyFrames_ = true;
      c = withOpcode(c, opReserved);
    }
    if (fin) messageFrames_ = 0;
  }
}

void WsFrameFollower::headerDone() {
  const unsigned len7 = hdr_[1] & 0x7f;
  uint64_t len = len7;
  if (len7 >= 126) {
    len = 0;
    // Extended lengths are big-endian: with len7 126, bytes 0x01 0x00 give 256.
    for (size_t k = 2; k < (len7 == 126 ? 4u : 10u); ++k) len = (len << 8) | hdr_[k];
  }
  payloadLeft_ = len;
  have_ = 0;
  need_ = 2;
  // Only the first close frame's code is kept.
  if (inClose_ && !closeCode_) {
    if (len < 2) {
      closeCode_ = 1005;
    } else {
      closeBytesLeft_ = 2;
      closeRaw_ = 0;
    }
  }
}

void WsFrameFollower::closeByte(unsigned char b) {
  closeRaw_ = static_cast<uint16_t>((closeRaw_ << 8) | b);
  if (--closeBytesLeft_ == 0) closeCode_ = closeRaw_;
}

}  // namespace kvn
