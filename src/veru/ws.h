#pragma once
// The device's messages and requests over the session's WebSocket: the
// set-up requests and their replies, and the pushed-message handlers.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "veru/voice_frames.h"

namespace kvn {

class connectionType;
class JsonObject;

inline constexpr std::int64_t minFirmwareVersion = 27;

// The device's web-audio status.
struct webAudioData {
  std::int64_t Enabled = 0;
  std::int64_t MicEnabled = 0;
  std::int64_t MicCanBeDisabled = 0;
};

class wsType {
 public:
  explicit wsType(connectionType& c) : conn_(c) {}

  // Requests, through the request pool. Never call with the connection's
  // mutex held: each waits until the pool has taken it.
  void checkFWVersion(std::function<void()> onSuccess);
  void enableWebAudio();
  void getCPSettings();
  void getMicSettings();
  // Flips the microphone mode of the session's device.
  void toggleMic();

  // Pushed messages, on the read loop's task; msg is the whole text.
  void handleMsgTypeState(const std::string& msg);
  void handleMsgTypeConnector(const std::string& msg);
  void handleMsgTypeConnectedTo(const std::string& msg);
  // Handled with the call log, callsigns and audio; logged until then.
  void handleMsgTypeTalkerAlias(const std::string& msg);
  void handleMsgTypeCSD(const std::string& msg);
  void handleMsgTypeCallLog(const std::string& msg);
  void handleMsgTypeDstarMsg(const std::string& msg);
  void handleMsgTypeWebAudio(const std::string& msg);
  void handleMsgTypeCallUpdate(const std::string& msg);
  void handleMsgTypeCrossModeCallInfo(const std::string& msg);

  void handleRespWebAudio(const std::string& msg);
  void handleWebAudioData(const webAudioData& d);

  // An uplink microphone frame; on the audio device's thread.
  void sendMicData(micDataType type, std::span<const std::uint8_t> payload);

 private:
  // Decodes msg's root object (or its "resp" object) with read; on a
  // failure writes the log line and runs the reconnect check.
  bool decode(const std::string& msg, bool resp,
              const std::function<void(const JsonObject&)>& read);
  void notYetHandled(const char* type);

  connectionType& conn_;
};

// The session's; never destroyed.
wsType& ws();

}  // namespace kvn
