#pragma once
// The device's messages and requests over the session's WebSocket: the
// set-up requests and their replies, and the pushed-message handlers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "calls/call_log_entry.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "veru/voice_frames.h"

namespace kvn {

class callLogType;
class connectionType;
class csdType;
class JsonObject;
class JsonReader;
struct connectionMicSettings;

inline constexpr std::int64_t minFirmwareVersion = 27;

// The device's web-audio status.
struct webAudioData {
  std::int64_t Enabled = 0;
  std::int64_t MicEnabled = 0;
  std::int64_t MicCanBeDisabled = 0;
};

// A "calllog" message's keys as the device sends them.
struct callLogMsg {
  std::string id;
  std::uint32_t ts = 0;
  std::uint32_t startedTs = 0;
  std::string dst;
  std::string src;
  std::uint32_t entryType = 0;
  float duration = 0;  // seconds
  float ber = 0;       // percent
  float loss = 0;      // percent
  std::int64_t rssi = 0;
};

// The call record of a "calllog" message, over what the log already had of
// the call (e); the fields the message does not carry stay.
CallLogEntry callLogEntryFromMsg(CallLogEntry e, const callLogMsg& m);
// Seconds times 10^9 in float arithmetic, cut toward zero; NaN, negative or
// too large values are clamped to 0 ... INT64_MAX nanoseconds.
std::chrono::nanoseconds durationFromSeconds(float seconds);
// Decodes a device message with read: a reply's "resp" object (resp true)
// or a pushed message's root object. Keys match without regard to case; the
// first decoding error, or none.
Error decodeDeviceMessage(const std::string& msg, bool resp,
                          const std::function<void(const JsonObject&, JsonReader&)>& read);
// One pushed message as the read loop parsed it: the handlers read its
// root object and report what does not decode in the same reader, so the
// text is parsed once. text is the raw message, for the failure log line.
struct deviceMessage {
  const std::string& text;
  const JsonObject& root;
  JsonReader& reader;
};

// The decode-failure log line's text (before the date and time).
std::string decodeFailureLine(const std::string& error, const std::string& raw);
inline constexpr size_t decodeFailureRawMax = 1024;

class wsType {
 public:
  // The handlers record calls in callLog and stations in csd.
  wsType(connectionType& c, callLogType& callLog, csdType& csd)
      : conn_(c), callLog_(callLog), csd_(csd) {}

  // Requests, through the request pool. Never call with the connection's
  // mutex held: each waits until the pool has taken it.
  void checkFWVersion(std::function<void()> onSuccess);
  void enableWebAudio();
  void getCPSettings();
  void getMicSettings();
  // Flips the microphone mode of the session's device; with no session the
  // request still goes to the pool, which gives it up.
  void toggleMic();
  // The Settings tab's "Save": the reply's record becomes the state's.
  void saveMicSettings(const connectionMicSettings& m);

  // Pushed messages, on the read loop's task.
  void handleMsgTypeState(const deviceMessage& msg);
  void handleMsgTypeConnector(const deviceMessage& msg);
  void handleMsgTypeConnectedTo(const deviceMessage& msg);
  void handleMsgTypeTalkerAlias(const deviceMessage& msg);
  void handleMsgTypeCSD(const deviceMessage& msg);
  void handleMsgTypeCallLog(const deviceMessage& msg);
  void handleMsgTypeDstarMsg(const deviceMessage& msg);
  void handleMsgTypeWebAudio(const deviceMessage& msg);
  void handleMsgTypeCallUpdate(const deviceMessage& msg);
  void handleMsgTypeCrossModeCallInfo(const deviceMessage& msg);

  // session: the one the report belongs to (connectionType::sessionId);
  // a report of an ended session changes nothing.
  void handleRespWebAudio(const std::string& msg, std::uint64_t session);
  void handleWebAudioData(const webAudioData& d, std::uint64_t session);

  // An uplink microphone frame; on the audio device's thread.
  void sendMicData(micDataType type, std::span<const std::uint8_t> payload);

  // The Settings tab's rebuild, wired by the tab. Runs on the handler's or
  // reply's task with the connection's mutex released, after the state
  // field is stored; it posts its own work to the event loop.
  void setSettingsTabUpdate(std::function<void()> update);

 private:
  using readFunc = std::function<void(const JsonObject&, JsonReader&)>;
  // Decodes a reply's "resp" object, or a pushed message's root object,
  // with read; on a failure writes the log line and runs the reconnect check.
  bool decode(const std::string& msg, bool resp, const readFunc& read);
  bool decode(const deviceMessage& msg, const readFunc& read);
  bool decoded(const Error& err, const std::string& raw);
  void updateSettingsTab();

  connectionType& conn_;
  callLogType& callLog_;
  csdType& csd_;
  Mutex hookMutex_;
  std::function<void()> settingsTabUpdate_ GUARDED_BY(hookMutex_);
};

// The session's; never destroyed.
wsType& ws();

// The fields of a "micsettings" record (a reply, or the data of a save).
void readMicSettings(const JsonObject& o, connectionMicSettings& m);

}  // namespace kvn
