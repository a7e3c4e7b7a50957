#include "ui/add_device_page.h"

#include "platform/log.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/layouts.h"
#include "ui/kit/text.h"

namespace kvn {

using nanogui::Widget;

nanogui::Widget* addDevicePageType::create() {
  auto* page = new Widget(nullptr);
  auto* top = new Widget(page);
  top->setLayout(kit::vbox());
  logoSlot = new Widget(top);
  logoSlot->setLayout(new kit::StackLayout);
  auto* row = new Widget(top);
  row->setLayout(kit::hbox());
  auto* back = new kit::Button(row, "", "back", kit::Importance::low);
  back->setCallback([] { gui().switchPage(gui().mainPage); });
  auto* title = new kit::Text(row, "Add new device", false);
  title->setBold(true);
  new kit::Spacer(row);
  page->setLayout(new kit::BorderLayout(top, nullptr, nullptr, nullptr));
  return page;
}

void addDevicePageType::activate() {
  ++activations;
}

void addDevicePageType::deactivate() {
  ++deactivations;
}

void addDevicePageType::addDevice(const std::string& uid) {
  logf("add device %s (not built yet)", uid.c_str());
  std::lock_guard g(mutex_);
  addRequests_.push_back(uid);
}

std::vector<std::string> addDevicePageType::addRequests() {
  std::lock_guard g(mutex_);
  return addRequests_;
}

addDevicePageType& addDevicePage() {
  static auto* p = new addDevicePageType;
  return *p;
}

}  // namespace kvn
