// Layouts that fill the area they are given, in the manner pages are
// described: border, boxes with flexible spacers, stack and a two-column
// form. Hidden children take no space unless the layout says otherwise.
#pragma once

#include <nanogui/layout.h>
#include <nanogui/widget.h>

#include <vector>

namespace kvn::kit {

// The minimum size a layout grants a widget: its preferred size, with a
// fixed size winning on each axis where one is set.
nanogui::Vector2i minSize(NVGcontext* ctx, const nanogui::Widget* w);

// Places a child and lays out its own children.
void place(NVGcontext* ctx, nanogui::Widget* w, const nanogui::Vector2i& pos,
           const nanogui::Vector2i& size);

// Edges take their minimum thickness along the sides; every other child
// fills the centre. A negative spacing means the theme's spacing.
class BorderLayout : public nanogui::Layout {
 public:
  BorderLayout(nanogui::Widget* top, nanogui::Widget* bottom, nanogui::Widget* left,
               nanogui::Widget* right, int spacing = -1);
  nanogui::Vector2i preferredSize(NVGcontext* ctx, const nanogui::Widget* w) const override;
  void performLayout(NVGcontext* ctx, nanogui::Widget* w) const override;
  // w's children as they are read: top, left, centre, right, bottom.
  std::vector<nanogui::Widget*> readingOrder(const nanogui::Widget* w) const;

 private:
  bool isEdge(const nanogui::Widget* c) const;
  int gap() const;
  nanogui::Widget *mTop, *mBottom, *mLeft, *mRight;
  int mSpacing;
};

// A flexible space inside a box: the leftover length is shared by spacers.
class Spacer : public nanogui::Widget {
 public:
  explicit Spacer(nanogui::Widget* parent) : Widget(parent) {}
  nanogui::Vector2i preferredSize(NVGcontext*) const override { return {0, 0}; }
};

// Children one after another along the axis, each stretched across it.
class BoxLayout : public nanogui::Layout {
 public:
  explicit BoxLayout(nanogui::Orientation axis, int spacing = -1);
  nanogui::Vector2i preferredSize(NVGcontext* ctx, const nanogui::Widget* w) const override;
  void performLayout(NVGcontext* ctx, nanogui::Widget* w) const override;

 private:
  int gap() const;
  nanogui::Orientation mAxis;
  int mSpacing;
};

inline BoxLayout* vbox(int spacing = -1) {
  return new BoxLayout(nanogui::Orientation::Vertical, spacing);
}
inline BoxLayout* hbox(int spacing = -1) {
  return new BoxLayout(nanogui::Orientation::Horizontal, spacing);
}

// Every child, shown or hidden, fills the whole area.
class StackLayout : public nanogui::Layout {
 public:
  nanogui::Vector2i preferredSize(NVGcontext* ctx, const nanogui::Widget* w) const override;
  void performLayout(NVGcontext* ctx, nanogui::Widget* w) const override;
};

// Children taken in pairs: a label on the left, its field filling the right.
// A row whose field is hidden takes no space.
class FormLayout : public nanogui::Layout {
 public:
  explicit FormLayout(int spacing = -1) : mSpacing(spacing) {}
  nanogui::Vector2i preferredSize(NVGcontext* ctx, const nanogui::Widget* w) const override;
  void performLayout(NVGcontext* ctx, nanogui::Widget* w) const override;

 private:
  int gap() const;
  int labelWidth(NVGcontext* ctx, const nanogui::Widget* w) const;
  int mSpacing;
};

}  // namespace kvn::kit
