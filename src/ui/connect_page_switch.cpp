#include "ui/connect_page_switch.h"

#include "ui/kit/layouts.h"

namespace kvn {

void connectPageSwitchType::init() {
  container = new nanogui::Widget(nullptr);
  container->setLayout(kit::vbox());
  container->incRef();  // lives for the whole run, also while no tab holds it
}

void connectPageSwitchType::update() {}

connectPageSwitchType& connectPageSwitch() {
  static auto* s = new connectPageSwitchType;
  return *s;
}

}  // namespace kvn
