// The connect page: the device's name and its live status lines, with a way
// back. Its tabs and push-to-talk come later.
#pragma once

#include <nanogui/widget.h>

#include <atomic>

#include "veru/connection_ports.h"

namespace kvn {

namespace kit {
class Text;
}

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

  std::atomic<int> activations{0}, deactivations{0};

  // Event loop thread only.
  kit::Text* title = nullptr;
  kit::Text* stateText = nullptr;
  kit::Text* profileText = nullptr;
  kit::Text* connectorText = nullptr;
  kit::Text* connectedToText = nullptr;

 private:
  void show(const connectPageStatus& status);
};

// Never destroyed.
connectPageType& connectPage();

// The status lines as the page shows them.
std::string profileLine(const connectPageStatus& s);
std::string connectorLine(const connectPageStatus& s);
std::string connectedToLine(const connectPageStatus& s);

}  // namespace kvn
