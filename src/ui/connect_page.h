// The connect page: the connected device's name and status lines, the tabs
// "Active call", "Log", "Switch" and "Settings", and the control bar with
// mute, microphone mode and push-to-talk.
#pragma once

#include <nanogui/widget.h>

#include <atomic>
#include <optional>
#include <string>

#include "platform/mutex.h"
#include "veru/connection_ports.h"

namespace kvn {

namespace kit {
class Button;
class Circle;
class Rect;
class Tabs;
class Text;
}  // namespace kit
class PTTButton;
class ongoingCallPanel;

// Thread safety: the widgets belong to the event loop's thread; other
// tasks post their changes there and never wait for it. statusMutex_, a
// leaf, guards only the status waiting to be shown; it is held for a copy,
// never over a post or a widget change.
class connectPageType {
 public:
  // Start-up, once before the event loop runs: the page, with its ongoing-
  // call panel and the panel's duration task.
  nanogui::Widget* create();
  // Event loop thread: the page is shown (the call log renders again and
  // hands over its newest call) / any page switch (the call is hidden and
  // "Active call" selected).
  void activate();
  void deactivate();

  // Any thread: the status lines. Only the newest status of those that
  // come within one turn of the event loop is shown.
  void updateStatus(const connectPageStatus& status);
  // The mute button's icon from the session device's stored flag.
  void updateMuteButton();

  // The session's port over this page, the window and its dialogs.
  ConnectionUiPort& uiPort();

  // Any thread: posted to the event loop's thread, except the button's
  // enabled flag, which takes effect at once.
  void setPttButton(pttButtonState state);
  void setMicModeButtonVisible(bool visible);

  std::atomic<int> activations{0}, deactivations{0};

  // Event loop thread only.
  kit::Rect* lineSpacer = nullptr;
  nanogui::Widget* tabContainer = nullptr;  // the selected tab's content
  kit::Tabs* tabs = nullptr;
  kit::Button* deviceName = nullptr;
  struct deviceInfoType {
    kit::Text* profileName = nullptr;
    kit::Circle* statusCircle = nullptr;
    kit::Text* statusText = nullptr;
    kit::Text* connector = nullptr;
    kit::Text* connectedTo = nullptr;
    kit::Text* readOnly = nullptr;
  } deviceInfo;
  // Made by create; never destroyed.
  ongoingCallPanel* callInfo = nullptr;
  kit::Button* muteButton = nullptr;
  kit::Button* micModeActivateButton = nullptr;
  // Made at create, before any session; the capture path reads its Down.
  PTTButton* pttButton = nullptr;

 private:
  void selectTab(int index);
  void showStatus(const connectPageStatus& status);
  void toggleMute();
  bool pttOnDown();
  void confirmMicMode();
  void openDeviceName();

  nanogui::Widget* activeCall_ = nullptr;  // the "Active call" content
  Mutex statusMutex_;                      // a leaf
  std::optional<connectPageStatus> pendingStatus_ GUARDED_BY(statusMutex_);
  std::optional<connectPageStatus> shownStatus_;  // loop thread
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
inline constexpr const char* readOnlyText = "Read only connection";

}  // namespace kvn
