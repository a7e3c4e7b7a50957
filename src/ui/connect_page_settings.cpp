#include "ui/connect_page_settings.h"

#include "ui/kit/layouts.h"

namespace kvn {

void connectPageSettingsType::init() {
  container = new nanogui::Widget(nullptr);
  container->setLayout(new kit::StackLayout);
  container->incRef();  // lives for the whole run, also while no tab holds it
}

void connectPageSettingsType::update() {}

connectPageSettingsType& connectPageSettings() {
  static auto* s = new connectPageSettingsType;
  return *s;
}

}  // namespace kvn
