/*
 * Tabs keeps parallel lists of labels and page widgets and shows only the selected page. The
 * header strip across the top is split into equal slots, one per tab. A click in the strip selects
 * a tab by its x position; a click below goes on to the pages. Layout gives every page, hidden or
 * not, the whole area under the header.
 */
#include "ui/kit/tabs.h"

#include <nanogui/opengl.h>

#include <algorithm>

#include "ui/kit/focus.h"
#include "ui/kit/layouts.h"
#include "ui/kit/style.h"

namespace kvn::kit {

using nanogui::Vector2i;

Tabs::Tabs(nanogui::Widget* parent) : Widget(parent) {}

int Tabs::headerHeight() const {
  // With the standard theme this is 34 + 4 = 38 pixels.
  return static_cast<int>(metric("inputHeight")) + 4;
}

nanogui::Widget* Tabs::addTab(const std::string& label) {
  auto* page = new nanogui::Widget(this);
  page->setLayout(new StackLayout);
  mLabels.push_back(label);
  mPages.push_back(page);
  // The first tab added becomes selected; pages added later start hidden.
  if (mSelected < 0) mSelected = 0;
  for (size_t i = 0; i < mPages.size(); ++i)
    mPages[i]->setVisible(static_cast<int>(i) == mSelected);
  return page;
}

void Tabs::select(int index) {
  // An out-of-range index is ignored. Selecting the tab that is already selected still calls the
  // hook.
  if (index < 0 || index >= tabCount()) return;
  mSelected = index;
  for (int i = 0; i < tabCount(); ++i) mPages[i]->setVisible(i == index);
  if (mOnSelected) mOnSelected(index);
}

void Tabs::tabArea(int index, Vector2i* pos, Vector2i* size) const {
  // Integer division splits the width. For width 100 and 3 tabs the slots are 0–33, 33–66 and
  // 66–100, so any leftover pixels go to the later slots. max(1, …) avoids dividing by zero when
  // there are no tabs.
  int n = std::max(1, tabCount());
  int x0 = mSize.x() * index / n, x1 = mSize.x() * (index + 1) / n;
  *pos = {x0, 0};
  *size = {x1 - x0, headerHeight()};
}

bool Tabs::mouseButtonEvent(const Vector2i& p, int button, bool down, int modifiers) {
  Vector2i local = p - mPos;
  if (local.y() < headerHeight()) {
    // Only a left-button release selects. For x = 70, width 100 and 3 tabs, 70*3/100 = 2, the
    // third tab. The clamp keeps the right edge in range, and the size check avoids dividing by
    // zero.
    if (button == GLFW_MOUSE_BUTTON_1 && !down && mSize.x() > 0)
      select(std::clamp(local.x() * tabCount() / mSize.x(), 0, tabCount() - 1));
    // Every press or release in the header is consumed, even one from another button, so pages
    // never see header clicks.
    return true;
  }
  return Widget::mouseButtonEvent(p, button, down, modifiers);
}

Vector2i Tabs::preferredSize(NVGcontext* ctx) const {
  Vector2i m(0, 0);
  // Big enough for the largest page, hidden pages included, so switching tabs does not resize the
  // widget.
  for (const auto* page : mPages) m = m.cwiseMax(minSize(ctx, page));
  return {m.x(), m.y() + headerHeight()};
}

void Tabs::performLayout(NVGcontext* ctx) {
  for (auto* page : mPages)
    place(ctx, page, {0, headerHeight()}, {mSize.x(), mSize.y() - headerHeight()});
}

void Tabs::draw(NVGcontext* ctx) {
  nvgBeginPath(ctx);
  // A 1-pixel separator along the bottom row of the header.
  nvgRect(ctx, mPos.x(), mPos.y() + headerHeight() - 1.0f, mSize.x(), 1);
  nvgFillColor(ctx, color("separator"));
  nvgFill(ctx);
  nvgFontFace(ctx, font({.bold = true}).c_str());
  nvgFontSize(ctx, metric("text"));
  nvgTextAlign(ctx, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE);
  for (int i = 0; i < tabCount(); ++i) {
    Vector2i p, s;
    tabArea(i, &p, &s);
    p += mPos;
    bool on = i == mSelected;
    nvgFillColor(ctx, color(on ? "primary" : "placeholder"));
    nvgText(ctx, p.x() + s.x() / 2.0f, p.y() + s.y() / 2.0f, mLabels[i].c_str(), nullptr);
    if (on) {
      nvgBeginPath(ctx);
      // The selected tab's underline is inset 8 pixels on each side, is 3 pixels tall and sits on
      // the header's bottom edge.
      nvgRoundedRect(ctx, p.x() + 8.0f, p.y() + s.y() - 3.0f, s.x() - 16.0f, 3, 1.5f);
      nvgFillColor(ctx, color("primary"));
      nvgFill(ctx);
    }
    // The ring is drawn 4 pixels short of the slot's height so it stays clear of the underline.
    if (showsFocusRing(this, i)) drawFocusRing(ctx, p.x(), p.y(), s.x(), s.y() - 4.0f, 6);
  }
  Widget::draw(ctx);
}

}  // namespace kvn::kit
