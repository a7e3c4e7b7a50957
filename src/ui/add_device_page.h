// The add-device page. For now a page with the logo and a way back; the
// scan and the manual add come with the device search.
#pragma once

#include <nanogui/widget.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kvn {

class addDevicePageType {
 public:
  // The page; its top holds the window's logo while it is shown.
  nanogui::Widget* create();
  // Event loop thread: the page is shown / another page replaces it.
  void activate();
  void deactivate();
  // Event loop thread: adds the device found by a scan. For now it only
  // notes the request.
  void addDevice(const std::string& uid);
  std::vector<std::string> addRequests();

  nanogui::Widget* logoSlot = nullptr;
  std::atomic<int> activations{0}, deactivations{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> addRequests_;
};

// Never destroyed.
addDevicePageType& addDevicePage();

}  // namespace kvn
