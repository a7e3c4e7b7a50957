// The connect page. For now a page with a way back; the session's status,
// tabs and push-to-talk come with the connection.
#pragma once

#include <nanogui/widget.h>

#include <atomic>

namespace kvn {

class connectPageType {
 public:
  nanogui::Widget* create();
  // Event loop thread: the page is shown / another page replaces it.
  void activate();
  void deactivate();

  std::atomic<int> activations{0}, deactivations{0};
};

// Never destroyed.
connectPageType& connectPage();

}  // namespace kvn
