// The connect page: the device's name and its live status lines, with a way
// back, and the control bar: mute, microphone mode and push-to-talk. Its
// tabs come later.
#pragma once

#include <nanogui/widget.h>

#include <atomic>
#include <string>

#include "veru/connection_ports.h"

namespace kvn {

namespace kit {
class Button;
class Text;
}  // namespace kit
class PTTButton;

class connectPageType {
 public:
  nanogui::Widget* create();
  // Event loop thread: the page is shown / another page replaces it.
  void activate();
  void deactivate();

  // Any thread: shows status (copied) on the event loop's thread.
  void updateStatus(const connectPageStatus& status);

  // The session's port over this page, the window and its dialogs.
  ConnectionUiPort& uiPort();

  // Any thread: posted to the event loop's thread, except the button's
  // enabled flag, which takes effect at once.
  void setPttButton(pttButtonState state);
  void setMicModeButtonVisible(bool visible);
  // The mute button's icon from the session device's stored flag.
  void updateMuteButton();

  std::atomic<int> activations{0}, deactivations{0};

  // Event loop thread only.
  kit::Text* title = nullptr;
  kit::Text* stateText = nullptr;
  kit::Text* profileText = nullptr;
  kit::Text* connectorText = nullptr;
  kit::Text* connectedToText = nullptr;
  kit::Button* muteButton = nullptr;
  kit::Button* micModeActivateButton = nullptr;
  // Made at create, before any session; the capture path reads its Down.
  PTTButton* pttButton = nullptr;

 private:
  void show(const connectPageStatus& status);
  void toggleMute();
  bool pttOnDown();
  void confirmMicMode();
};

// Never destroyed.
connectPageType& connectPage();

// Push-to-talk: hold to talk, or in lock mode a press latches and the next
// press releases.
bool pttDownResult(bool lockMode, bool down);
bool pttUpResult(bool lockMode);
// The microphone-mode question for the session's WebSocket subprotocol.
std::string micModeQuestion(const std::string& wsSubprotocol);

// The status lines as the page shows them.
std::string profileLine(const connectPageStatus& s);
std::string connectorLine(const connectPageStatus& s);
std::string connectedToLine(const connectPageStatus& s);

}  // namespace kvn
