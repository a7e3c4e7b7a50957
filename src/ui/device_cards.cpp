#include "ui/device_cards.h"

#include "ui/device_box.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/text.h"

namespace kvn {

using nanogui::Widget;

deviceCardsView::deviceCardsView(kit::Screen* window, std::function<Widget*()> column,
                                 deviceBoxType& box)
    : window_(window), column_(std::move(column)), box_(box) {}

void deviceCardsView::replace(std::function<void(Widget*)> fill) {
  // Always posted, also from the loop's own thread: a card's button that
  // leads here must not be torn down inside its own handler.
  // Copies only: the work may run after this port has gone.
  kit::Screen* window = window_;
  window->post([window, find = column_, fill = std::move(fill)] {
    Widget* column = find();
    if (!column) return;
    while (column->childCount() > 0)
      window->removeWidget(column->childAt(column->childCount() - 1));
    fill(column);
    window->relayout();
  });
}

void deviceCardsView::showLoading() {
  replace([](Widget* column) {
    new kit::Spacer(column);
    auto* text = new kit::Text(column, "Loading...", true);
    text->setColor(kit::color("disabled"));
    text->setAlign(kit::Align::centre);
    new kit::Spacer(column);
  });
}

void deviceCardsView::showCards(std::vector<deviceEntry> entries) {
  deviceBoxType* box = &box_;
  replace([box, entries = std::move(entries)](Widget* column) {
    for (const deviceEntry& e : entries) column->addChild(box->New(e.UID, e.Product, e.Name));
  });
}

}  // namespace kvn
