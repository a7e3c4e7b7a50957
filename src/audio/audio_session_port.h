#pragma once
#include <cstdint>
#include <span>

namespace kvn {

// What the audio engine needs of the device session. The connection
// implements it.
class AudioSessionPort {
 public:
  virtual ~AudioSessionPort() = default;

  // One uplink frame of 8 kHz signed 16-bit big-endian mono samples;
  // callEnd marks the last frame of a transmission (micDataTypeAudioEnd,
  // else micDataTypeAudio). Called on the audio thread, in order. Must copy
  // the payload and return without waiting on the network; with no
  // WebSocket the frame is dropped.
  virtual void sendMicData(bool callEnd, std::span<const std::uint8_t> payload) = 0;
  // The connection's reconnect check (it closes the WebSocket and sets the
  // session up again). Called on a task of the engine's, never on the audio
  // thread and never with a lock of the engine held.
  virtual void reconnectIfNeeded() = 0;
};

}  // namespace kvn
