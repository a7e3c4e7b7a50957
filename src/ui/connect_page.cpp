#include "ui/connect_page.h"

#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/layouts.h"
#include "ui/kit/text.h"

namespace kvn {

using nanogui::Widget;

nanogui::Widget* connectPageType::create() {
  auto* page = new Widget(nullptr);
  auto* row = new Widget(page);
  row->setLayout(kit::hbox());
  auto* back = new kit::Button(row, "", "back", kit::Importance::low);
  back->setCallback([] { gui().switchPage(gui().mainPage); });
  auto* title = new kit::Text(row, "Device", false);
  title->setBold(true);
  new kit::Spacer(row);
  page->setLayout(new kit::BorderLayout(row, nullptr, nullptr, nullptr));
  return page;
}

void connectPageType::activate() {
  ++activations;
}

void connectPageType::deactivate() {
  ++deactivations;
}

connectPageType& connectPage() {
  static auto* p = new connectPageType;
  return *p;
}

}  // namespace kvn
