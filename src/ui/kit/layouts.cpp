/*
 * Implements the kit's layouts on two helpers. minSize decides what a child needs, and place
 * positions and sizes a child and then lays out that child's own children, so one performLayout
 * call at the top reaches the whole tree. Each layout's preferredSize adds up its shown children's
 * minimum sizes and gaps. Its performLayout then divides the parent's actual size: border edges
 * get their minimum thickness and the centre gets the rest, boxes give leftover length to spacers,
 * a stack gives every child the whole area, and a form aligns labels and fields in two columns. A
 * spacing below zero falls back to the theme's spacing through each gap().
 */
#include "ui/kit/layouts.h"

#include <algorithm>

#include "ui/kit/style.h"

namespace kvn::kit {

using nanogui::Orientation;
using nanogui::Vector2i;
using nanogui::Widget;

// A fixed size of 0 on an axis means unset. For example, fixed (0, 40) with preferred (120, 24)
// gives (120, 40).
Vector2i minSize(NVGcontext* ctx, const Widget* w) {
  Vector2i pref = w->preferredSize(ctx);
  const Vector2i& fix = w->fixedSize();
  return {fix.x() ? fix.x() : pref.x(), fix.y() ? fix.y() : pref.y()};
}

void place(NVGcontext* ctx, Widget* w, const Vector2i& pos, const Vector2i& size) {
  w->setPosition(pos);
  // Sizes derived by subtraction can go negative. For example, if a border's edges are taller than
  // the parent, bottom - y is below zero and becomes 0 here.
  w->setSize(size.cwiseMax(0));
  w->performLayout(ctx);
}

BorderLayout::BorderLayout(Widget* top, Widget* bottom, Widget* left, Widget* right, int spacing)
    : mTop(top), mBottom(bottom), mLeft(left), mRight(right), mSpacing(spacing) {}

bool BorderLayout::isEdge(const Widget* c) const {
  return c == mTop || c == mBottom || c == mLeft || c == mRight;
}

// An edge pointer that is null, or that is not one of w's children, is left out.
std::vector<Widget*> BorderLayout::readingOrder(const Widget* w) const {
  std::vector<Widget*> out;
  auto edge = [&](Widget* e) {
    if (e && w->childIndex(e) >= 0) out.push_back(e);
  };
  edge(mTop);
  edge(mLeft);
  for (Widget* c : w->children())
    if (!isEdge(c)) out.push_back(c);
  edge(mRight);
  edge(mBottom);
  return out;
}

int BorderLayout::gap() const {
  return mSpacing >= 0 ? mSpacing : spacing();
}

static bool shown(const Widget* w) {
  return w && w->visible();
}

// For example, a centre needing 200x150, a shown left edge needing 100x300 and a gap of 5 give
// width 200 + 100 + 5 = 305 and height 300. A shown top edge needing 400x20 then raises the width
// to 400 and adds 25 to the height.
Vector2i BorderLayout::preferredSize(NVGcontext* ctx, const Widget* w) const {
  Vector2i centre(0, 0);
  for (const Widget* c : w->children())
    if (c->visible() && !isEdge(c)) centre = centre.cwiseMax(minSize(ctx, c));
  int width = centre.x(), height = centre.y();
  for (const Widget* side : {mLeft, mRight}) {
    if (!shown(side)) continue;
    Vector2i m = minSize(ctx, side);
    width += m.x() + gap();
    height = std::max(height, m.y());
  }
  for (const Widget* edge : {mTop, mBottom}) {
    if (!shown(edge)) continue;
    Vector2i m = minSize(ctx, edge);
    height += m.y() + gap();
    width = std::max(width, m.x());
  }
  return {width, height};
}

// Top and bottom are placed first across the full width. Left and right fill only the height
// between them. Every non-edge child gets the same remaining centre rectangle, so centre children
// overlap.
void BorderLayout::performLayout(NVGcontext* ctx, Widget* w) const {
  int x = 0, y = 0, right = w->width(), bottom = w->height();
  if (shown(mTop)) {
    int h = minSize(ctx, mTop).y();
    place(ctx, mTop, {0, 0}, {w->width(), h});
    y = h + gap();
  }
  if (shown(mBottom)) {
    int h = minSize(ctx, mBottom).y();
    place(ctx, mBottom, {0, w->height() - h}, {w->width(), h});
    bottom = w->height() - h - gap();
  }
  if (shown(mLeft)) {
    int wd = minSize(ctx, mLeft).x();
    place(ctx, mLeft, {0, y}, {wd, bottom - y});
    x = wd + gap();
  }
  if (shown(mRight)) {
    int wd = minSize(ctx, mRight).x();
    place(ctx, mRight, {w->width() - wd, y}, {wd, bottom - y});
    right = w->width() - wd - gap();
  }
  for (Widget* c : w->children())
    if (!isEdge(c)) place(ctx, c, {x, y}, {right - x, bottom - y});
}

BoxLayout::BoxLayout(Orientation axis, int spacing) : mAxis(axis), mSpacing(spacing) {}

int BoxLayout::gap() const {
  return mSpacing >= 0 ? mSpacing : spacing();
}

Vector2i BoxLayout::preferredSize(NVGcontext* ctx, const Widget* w) const {
  const int a = mAxis == Orientation::Horizontal ? 0 : 1;
  Vector2i total(0, 0);
  int n = 0;
  for (const Widget* c : w->children()) {
    if (!c->visible()) continue;
    Vector2i m = minSize(ctx, c);
    total[a] += m[a];
    total[1 - a] = std::max(total[1 - a], m[1 - a]);
    ++n;
  }
  if (n > 1) total[a] += (n - 1) * gap();
  return total;
}

void BoxLayout::performLayout(NVGcontext* ctx, Widget* w) const {
  const int a = mAxis == Orientation::Horizontal ? 0 : 1;
  const Vector2i need = preferredSize(ctx, w);
  int spacers = 0;
  for (const Widget* c : w->children())
    if (c->visible() && dynamic_cast<const Spacer*>(c)) ++spacers;
  // The leftover is 0 when the parent is smaller than needed, and spacers then keep their zero
  // length.
  int extra = std::max(0, w->size()[a] - need[a]);
  int pos = 0;
  for (Widget* c : w->children()) {
    if (!c->visible()) continue;
    Vector2i m = minSize(ctx, c);
    int len = m[a];
    // Each spacer takes an equal share of what is still left, so no pixel is lost to rounding. For
    // example, extra 10 over 3 spacers gives 3, then 7 / 2 = 3, then 4.
    if (spacers && dynamic_cast<Spacer*>(c)) {
      int share = extra / spacers;
      len += share;
      extra -= share;
      --spacers;
    }
    // Each child is stretched across the whole parent on the other axis.
    Vector2i p(0, 0), s = w->size();
    p[a] = pos;
    s[a] = len;
    place(ctx, c, p, s);
    pos += len + gap();
  }
}

Vector2i StackLayout::preferredSize(NVGcontext* ctx, const Widget* w) const {
  Vector2i m(0, 0);
  for (const Widget* c : w->children())
    if (c->visible()) m = m.cwiseMax(minSize(ctx, c));
  return m;
}

void StackLayout::performLayout(NVGcontext* ctx, Widget* w) const {
  for (Widget* c : w->children()) place(ctx, c, {0, 0}, w->size());
}

int FormLayout::gap() const {
  return mSpacing >= 0 ? mSpacing : spacing();
}

// Only rows whose field is shown widen the label column. An odd last child, having no field, is
// never laid out.
int FormLayout::labelWidth(NVGcontext* ctx, const Widget* w) const {
  int width = 0;
  const auto& ch = w->children();
  for (size_t i = 0; i + 1 < ch.size(); i += 2)
    if (ch[i + 1]->visible()) width = std::max(width, minSize(ctx, ch[i]).x());
  return width;
}

Vector2i FormLayout::preferredSize(NVGcontext* ctx, const Widget* w) const {
  const auto& ch = w->children();
  int fieldWidth = 0, height = 0, rows = 0;
  for (size_t i = 0; i + 1 < ch.size(); i += 2) {
    if (!ch[i + 1]->visible()) continue;
    Vector2i l = minSize(ctx, ch[i]), f = minSize(ctx, ch[i + 1]);
    fieldWidth = std::max(fieldWidth, f.x());
    height += std::max(l.y(), f.y());
    ++rows;
  }
  if (rows > 1) height += (rows - 1) * gap();
  // The label column and the field column are separated by two gaps, the same offset performLayout
  // uses for fx.
  return {labelWidth(ctx, w) + gap() * 2 + fieldWidth, height};
}

void FormLayout::performLayout(NVGcontext* ctx, Widget* w) const {
  const auto& ch = w->children();
  const int lw = labelWidth(ctx, w);
  const int fx = lw + gap() * 2;
  int y = 0;
  for (size_t i = 0; i + 1 < ch.size(); i += 2) {
    Widget* label = ch[i];
    Widget* field = ch[i + 1];
    if (!field->visible()) continue;
    Vector2i l = minSize(ctx, label), f = minSize(ctx, field);
    int h = std::max(l.y(), f.y());
    // The label is centred on the field's box, not on its hint line below.
    int box = std::min(f.y(), static_cast<int>(metric("inputHeight")));
    // If the label is taller than the box, it stays at the row's top instead of moving up.
    int dy = std::max(0, (box - l.y()) / 2);
    place(ctx, label, {0, y + dy}, {lw, l.y()});
    place(ctx, field, {fx, y}, {w->width() - fx, h});
    y += h + gap();
  }
}

}  // namespace kvn::kit
