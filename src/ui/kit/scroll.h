// A scroll container, vertical or horizontal, around one child that keeps
// its minimum length along the axis and fills the other.
#pragma once

#include <nanogui/layout.h>
#include <nanogui/widget.h>

namespace kvn::kit {

class Scroll : public nanogui::Widget {
 public:
  Scroll(nanogui::Widget* parent, nanogui::Orientation axis);

  nanogui::Widget* content() { return mChildren.empty() ? nullptr : mChildren.front(); }
  nanogui::Orientation orientation() const { return mAxis; }
  int offset() const { return mOffset; }
  void setOffset(int offset);
  // The content's length along the axis minus the visible length.
  int range() const;

  nanogui::Vector2i preferredSize(NVGcontext* ctx) const override;
  void performLayout(NVGcontext* ctx) override;
  bool scrollEvent(const nanogui::Vector2i& p, const nanogui::Vector2f& rel) override;
  bool mouseButtonEvent(const nanogui::Vector2i& p, int button, bool down, int modifiers) override;
  bool mouseDragEvent(const nanogui::Vector2i& p, const nanogui::Vector2i& rel, int button,
                      int modifiers) override;
  void draw(NVGcontext* ctx) override;

 private:
  int axis() const { return mAxis == nanogui::Orientation::Horizontal ? 0 : 1; }
  bool onBar(const nanogui::Vector2i& local) const;
  void barRect(float* pos, float* len) const;

  nanogui::Orientation mAxis;
  int mOffset = 0;
  bool mDraggingBar = false;
};

}  // namespace kvn::kit
