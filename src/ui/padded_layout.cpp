/*
 * Carries out the inset layout: nanogui's preferredSize and performLayout hooks pass the widget's
 * children to MinSize and Layout, with the float padding rounded to whole pixels.
 */
#include "ui/padded_layout.h"

#include <cmath>

#include "ui/kit/layouts.h"

namespace kvn {

using nanogui::Vector2i;

namespace {
int px(float v) {
  return static_cast<int>(std::lround(v));
}
}  // namespace

void paddedLayout::Layout(NVGcontext* ctx, const std::vector<nanogui::Widget*>& children,
                          const Vector2i& size) const {
  // For example, a padding of 7.5 rounds to 8, so in a 100x60 area each child sits at (8,8) and is
  // sized 84x44.
  const int p = px(Padding);
  for (nanogui::Widget* c : children) kit::place(ctx, c, {p, p}, size - Vector2i(2 * p, 2 * p));
}

Vector2i paddedLayout::MinSize(NVGcontext* ctx,
                               const std::vector<nanogui::Widget*>& children) const {
  Vector2i m(0, 0);
  // Hidden children add nothing to the minimum, though Layout still places them.
  for (const nanogui::Widget* c : children)
    if (c->visible()) m = m.cwiseMax(kit::minSize(ctx, c));
  const int p = px(Padding);
  return m + Vector2i(2 * p, 2 * p);
}

Vector2i paddedLayout::preferredSize(NVGcontext* ctx, const nanogui::Widget* w) const {
  return MinSize(ctx, w->children());
}

void paddedLayout::performLayout(NVGcontext* ctx, nanogui::Widget* w) const {
  Layout(ctx, w->children(), w->size());
}

paddedLayout* newPaddedLayout(float padding) {
  return new paddedLayout(padding);
}

}  // namespace kvn
