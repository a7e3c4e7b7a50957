#pragma once

namespace kvn {

// The device requests sent over the session's WebSocket.
class wsType {
 public:
  // Flips the microphone mode of the session's device.
  void toggleMic();
};

// Never destroyed.
wsType& ws();

}  // namespace kvn
