// The connect page's "Settings" tab: the device's microphone settings.
#pragma once

#include <nanogui/widget.h>

namespace kvn {

class connectPageSettingsType {
 public:
  // Start-up, once: container becomes empty, its one child filling it.
  void init();
  // Event loop thread: rebuilds the form from the connector and the
  // microphone settings.
  void update();

  nanogui::Widget* container = nullptr;
};

// Never destroyed.
connectPageSettingsType& connectPageSettings();

}  // namespace kvn
