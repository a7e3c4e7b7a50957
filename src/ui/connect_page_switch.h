// The connect page's "Switch" tab: the active connector and the
// configuration profile.
#pragma once

#include <nanogui/widget.h>

namespace kvn {

class connectPageSwitchType {
 public:
  // Start-up, once: container becomes an empty vertical box.
  void init();
  // Event loop thread: rebuilds the tab from the connection's state.
  void update();

  nanogui::Widget* container = nullptr;
};

// Never destroyed.
connectPageSwitchType& connectPageSwitch();

}  // namespace kvn
