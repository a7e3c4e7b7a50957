/*
 * Runs push-to-talk capture. processMicData checks each 48 kHz stereo period against the button
 * and the capturing flag, and starts, continues or ends a transmission. Captured bytes gather in
 * captureBuf and are flushed once they reach maxBytes. The flush keeps one filtered left sample
 * per six frames as big-endian 8 kHz mono, and sends every 960 bytes of it through the session
 * port. The last payload of a transmission carries the end flag. makeBuffers must run before
 * capture, or the bytes are logged as unwritable and dropped.
 */
#include "audio/mic_capture.h"

#include <limits>
#include <string>

#include "platform/log.h"

namespace kvn {

namespace {

// One group is 6 frames × 2 channels × 2 bytes = 24 bytes, which give one output sample.
constexpr std::size_t kGroupBytes = micDecimation * 4;

// Reads one 16-bit sample at pos; a short read consumes what is left.
bool readSample(const std::vector<std::uint8_t>& buf, std::size_t& pos, byteOrder order,
                std::int16_t& v) {
  // pos never passes the size, so the subtraction cannot wrap. A lone trailing byte is consumed
  // and dropped.
  if (buf.size() - pos < 2) {
    pos = buf.size();
    return false;
  }
  const unsigned b0 = buf[pos], b1 = buf[pos + 1];
  pos += 2;
  v = static_cast<std::int16_t>(order == byteOrder::little ? b0 | b1 << 8 : b0 << 8 | b1);
  return true;
}

}  // namespace

Clock::Duration lockModeTimeout(std::int64_t minutes) {
  using D = Clock::Duration;
  constexpr std::int64_t perMinute = std::chrono::duration_cast<D>(std::chrono::minutes(1)).count();
  // most is the largest minute count whose tick count fits in the representation. Anything beyond
  // it saturates instead of overflowing.
  constexpr std::int64_t most = std::numeric_limits<D::rep>::max() / perMinute;
  if (minutes > most) return D::max();
  if (minutes < -most) return D::min();
  return D(minutes * perMinute);
}

micCapture::micCapture(micCaptureDeps d)
    : deps(std::move(d)), clock(deps.clock ? *deps.clock : realClock()) {}

void micCapture::makeBuffers(byteOrder order) {
  // captureBuf is under maxBytes before an insert, and an insert adds at most maxBytes, so its
  // size stays below this reserve and never reallocates.
  captureBuf.emplace().reserve(2 * maxBytes);
  downsampledBuf.emplace().reserve(micPayloadBytes);
  endianness = order;
}

void micCapture::dropBuffers() {
  captureBuf.reset();
  downsampledBuf.reset();
  capturing = false;
}

void micCapture::log(std::string_view line) const {
  if (deps.log)
    deps.log(line);
  else
    logLine(line);
}

bool micCapture::lockModeTimedOut() {
  // Without lock mode the capture never times out. A missing minutes getter means 0 minutes, which
  // times out on the second period.
  if (!deps.getPTTLockMode || !deps.getPTTLockMode()) return false;
  const std::int64_t minutes = deps.getPTTLockModeTimeoutMin ? deps.getPTTLockModeTimeoutMin() : 0;
  return clock.now() - captureStartedAt >= lockModeTimeout(minutes);
}

void micCapture::processMicData(std::span<const std::uint8_t> d) {
  pttState* button = ptt.load();
  const bool down = button && button->transmitting();
  if (down && !capturing) {
    // Each transmission starts from fresh filter state.
    resampler = kvn::resampler{};
    capturing = true;
    captureStartedAt = clock.now();
    captureMicData(d);
  } else if (down) {
    // On time-out the current period is dropped, and endCapture sends what is buffered with the
    // end flag.
    if (lockModeTimedOut()) {
      button->MouseDown();
      endCapture();
    } else {
      captureMicData(d);
    }
  } else if (capturing) {
    captureMicData(d);
    endCapture();
  }
}

void micCapture::captureMicData(std::span<const std::uint8_t> d) {
  if (d.size() > maxBytes) {
    log("truncating frame from mic from " + std::to_string(d.size()) + " to " +
        std::to_string(maxBytes));
    d = d.first(maxBytes);
  }
  if (!captureBuf) {
    log("can't write to capture buffer");
    return;
  }
  captureBuf->insert(captureBuf->end(), d.begin(), d.end());
  if (captureBuf->size() >= maxBytes) flushCapturedMicData(false);
}

void micCapture::flushCapturedMicData(bool callEnd) {
  bool endSent = false;
  if (captureBuf) {
    const std::vector<std::uint8_t>& buf = *captureBuf;
    const std::size_t n = buf.size();
    std::size_t pos = 0;
    while (pos < n) {
      const std::size_t groupStart = pos;
      std::int16_t left, right;
      if (!readSample(buf, pos, endianness, left)) {
        log("invalid capture buf read unexpected EOF");
        break;
      }
      // Only the first frame's left sample of each group is kept. The other five left samples go
      // through the filter only to advance its state, and every right sample is skipped.
      const std::int16_t y = resampler.downsampleLPF(left);
      if (downsampledBuf) {
        // High byte first, which makes the payload big-endian.
        downsampledBuf->push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(y) >> 8));
        downsampledBuf->push_back(static_cast<std::uint8_t>(y));
      } else {
        log("can't write to downsample buffer");
      }
      if (downsampledBuf && downsampledBuf->size() >= micPayloadBytes) {
        // The call's last sample: no further group yields one.
        const bool last = callEnd && n < groupStart + kGroupBytes + 2;
        flushMicData(last);
        endSent = endSent || last;
      }
      if (!readSample(buf, pos, endianness, right)) break;
      for (std::size_t i = 1; i < micDecimation; ++i) {
        if (!readSample(buf, pos, endianness, left)) break;
        resampler.downsampleLPF(left);
        if (!readSample(buf, pos, endianness, right)) break;
      }
    }
    captureBuf->clear();
  }
  // If no full payload carried the end, it goes with the remainder, which may be empty.
  if (callEnd && !endSent) flushMicData(true);
}

void micCapture::flushMicData(bool callEnd) {
  std::span<const std::uint8_t> payload;
  if (downsampledBuf) payload = *downsampledBuf;
  // With no session port the payload is discarded, but it is still cleared.
  if (AudioSessionPort* s = session.load()) s->sendMicData(callEnd, payload);
  if (downsampledBuf) downsampledBuf->clear();
}

void micCapture::endCapture() {
  flushCapturedMicData(true);
  capturing = false;
}

}  // namespace kvn
