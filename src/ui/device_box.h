// The card that stands for one device: on the main page with its actions,
// on the add-device page with an add button or "Already added".
#pragma once

#include <nanogui/widget.h>

#include <functional>
#include <optional>
#include <string>

#include "veru/devices.h"

namespace kvn {

// The help text of the fallback address form.
std::string fallbackAddressHelpText();

// Opens "http://" + hostPort + "/" in the browser, once hostPort passes the
// address rule; else an "Error" dialog says why. The browser is started on
// a task of its own, which shows the "Error" dialog when it does not open
// and otherwise runs onOpened.
void openDeviceWebInterface(const std::string& hostPort, std::function<void()> onOpened = {});

// What "Error opening browser:" goes on with: the opener's error, which
// names the address unless it already does.
std::string browserErrorText(const std::string& url, const std::string& error);

class deviceBoxType {
 public:
  // The registry the cards read and change; null: the app's devices().
  // Tests point it at a registry of their own.
  devicesType* registry = nullptr;

  // Every builder makes its widgets without a parent; the caller adds them.
  // Event loop thread only.
  nanogui::Widget* Construct(const std::string& uid, const std::string& productName,
                             const std::string& name, const std::optional<productPicture>& imgRes,
                             nanogui::Widget* bottomRow);
  // A main-page card with the buttons its product allows.
  nanogui::Widget* New(const std::string& uid, const std::string& product, const std::string& name);
  // A scan card: "Already added" when the registry holds exactly this UID.
  nanogui::Widget* NewAddBox(const std::string& uid, const std::string& product,
                             const std::string& name);
  // Open, then connect and fallback address when addConnectButton, then
  // remove.
  nanogui::Widget* getDefaultButtons(const std::string& uid, bool addConnectButton);
  nanogui::Widget* getAddBoxButtons(const std::string& uid);

  devicesType& reg() { return registry ? *registry : devices(); }
};

// Never destroyed.
deviceBoxType& deviceBox();

}  // namespace kvn
