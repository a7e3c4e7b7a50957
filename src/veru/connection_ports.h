#pragma once
// What the device session needs from the window and from subsystems that
// come later. The app installs the real ones; tests record.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "veru/state_codes.h"

namespace kvn {

enum class pageId { mainPage, connectPage, otherPage };

// The connect page's status lines, copied out of the connection state.
struct connectPageStatus {
  std::string hostname;
  stateCodeText state;
  std::string profile;    // the active profile's name, "N/A" when unknown
  std::string connector;  // display name
  std::string connectedTo;
  bool readOnly = false;
  friend bool operator==(const connectPageStatus&, const connectPageStatus&) = default;
};

enum class pttButtonState { enabled, disabled, hidden };

// Every call may come from any task, with the connection's mutex released,
// and must post widget work to the event loop without waiting for it.
class ConnectionUiPort {
 public:
  virtual ~ConnectionUiPort() = default;
  virtual void switchPage(pageId page) = 0;
  // Read from any task; the page shown now.
  virtual pageId activePage() = 0;
  virtual void updateStatus(const connectPageStatus& status) = 0;
  virtual void hideCall() = 0;
  virtual void setPttButton(pttButtonState state) = 0;
  virtual void setMicModeButtonVisible(bool visible) = 0;
  // "Device password": onConnect gets the entered text on "Connect";
  // "Cancel" calls nothing.
  virtual void showPasswordPrompt(std::function<void(const std::string& password)> onConnect) = 0;
};

// Playback of the downlink (the audio engine's writeOutput).
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void writeOutput(std::span<const std::uint8_t> pcm) = 0;
};

// Calls into the call log, callsign database and audio engine. Each runs
// with the connection's mutex released; empty ones do nothing.
struct sessionHooks {
  std::function<void()> flushCsd;              // set-up: drop the last device's callsigns
  std::function<void(bool online)> setOnline;  // the call log's online flag
  std::function<void()> audioDeinit;           // a deactivation's finishing step
  // The device's web audio is on: the audio engine takes the mode that the
  // microphone flag asks for, unless the session it came in has ended.
  std::function<void(std::uint64_t session, bool micEnabled)> applyAudioMode;
};

}  // namespace kvn
