// A layout that insets its children by a fixed distance on every side.
#pragma once

#include <nanogui/layout.h>
#include <nanogui/widget.h>

#include <vector>

namespace kvn {

class paddedLayout : public nanogui::Layout {
 public:
  explicit paddedLayout(float padding) : Padding(padding) {}

  float Padding;

  // Every child, shown or hidden, at (Padding, Padding), sized to the area
  // minus the padding on both sides.
  void Layout(NVGcontext* ctx, const std::vector<nanogui::Widget*>& children,
              const nanogui::Vector2i& size) const;
  // The largest minimum width and height among the shown children, each
  // taken apart, plus the padding on both sides.
  nanogui::Vector2i MinSize(NVGcontext* ctx, const std::vector<nanogui::Widget*>& children) const;

  nanogui::Vector2i preferredSize(NVGcontext* ctx, const nanogui::Widget* w) const override;
  void performLayout(NVGcontext* ctx, nanogui::Widget* w) const override;
};

paddedLayout* newPaddedLayout(float padding);

}  // namespace kvn
