// The main page's column of device cards as the registry drives it.
#pragma once

#include <nanogui/widget.h>

#include <functional>
#include <vector>

#include "veru/devices.h"

namespace kvn {

namespace kit {
class Screen;
}

class deviceBoxType;

// Posts every change to the window's event loop and returns at once. The
// column is asked for when the change runs, so the port may be installed
// before the page that holds it is built; a null column is skipped.
class deviceCardsView : public DeviceCardsPort {
 public:
  deviceCardsView(kit::Screen* window, std::function<nanogui::Widget*()> column,
                  deviceBoxType& box);

  void showLoading() override;
  void showCards(std::vector<deviceEntry> entries) override;

 private:
  void replace(std::function<void(nanogui::Widget*)> fill);

  kit::Screen* window_;
  std::function<nanogui::Widget*()> column_;
  deviceBoxType& box_;
};

}  // namespace kvn
