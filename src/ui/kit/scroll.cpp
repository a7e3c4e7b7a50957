/*
 * Keeps one child, the content, moved by minus the offset along the axis, so scrolling is only a
 * change of its position. Layout sizes the content to its minimum length along the axis, and
 * range() is how far that overhangs the visible length. Wheel input and dragging the bar both go
 * through setOffset, which clamps to 0..range(). The bar is drawn over the content, inside the
 * last 12 pixels across the axis.
 */
#include "ui/kit/scroll.h"

#include <nanogui/opengl.h>

#include <algorithm>

#include "ui/kit/layouts.h"
#include "ui/kit/style.h"

namespace kvn::kit {

using nanogui::Vector2i;

namespace {
// The preferred length along the axis never exceeds this, so a parent can give the scroll little
// room and the rest is scrolled.
constexpr int kMinVisible = 32;
// Pixels moved per unit of wheel movement.
constexpr float kStep = 40;
}  // namespace

Scroll::Scroll(nanogui::Widget* parent, nanogui::Orientation axis) : Widget(parent), mAxis(axis) {}

int Scroll::range() const {
  if (mChildren.empty()) return 0;
  return std::max(0, mChildren.front()->size()[axis()] - mSize[axis()]);
}

void Scroll::setOffset(int offset) {
  // With no content or content no longer than the view, range() is 0 and the offset is always 0.
  mOffset = std::clamp(offset, 0, range());
  if (!mChildren.empty()) {
    Vector2i p(0, 0);
    p[axis()] = -mOffset;
    mChildren.front()->setPosition(p);
  }
}

Vector2i Scroll::preferredSize(NVGcontext* ctx) const {
  if (mChildren.empty()) return {0, 0};
  Vector2i m = minSize(ctx, mChildren.front());
  // Across the axis the content's minimum is kept; along it at most kMinVisible.
  m[axis()] = std::min(m[axis()], kMinVisible);
  return m;
}

void Scroll::performLayout(NVGcontext* ctx) {
  Widget* c = content();
  if (!c) return;
  const int a = axis();
  // Across the axis the child fills; along it, its minimum at that width.
  Vector2i s = mSize;
  s[a] = std::max(c->size()[a], mSize[a]);
  place(ctx, c, c->position(), s);
  // The second pass measures the minimum at the width the first pass gave, since that minimum can
  // depend on the width.
  s[a] = std::max(minSize(ctx, c)[a], mSize[a]);
  place(ctx, c, c->position(), s);
  // The range may have shrunk, so the old offset is clamped again and the content moved to it.
  setOffset(mOffset);
}

bool Scroll::scrollEvent(const Vector2i& p, const nanogui::Vector2f& rel) {
  // Children handle the wheel first, so a nested scroll takes it before this one does.
  if (Widget::scrollEvent(p, rel)) return true;
  if (range() == 0) return false;
  // A horizontal scroll falls back to the vertical wheel; rel 1 moves the offset back by 40 toward
  // the start.
  float d = axis() == 0 ? (rel.x() != 0 ? rel.x() : rel.y()) : rel.y();
  setOffset(mOffset - static_cast<int>(d * kStep));
  return true;
}

void Scroll::barRect(float* pos, float* len) const {
  const int a = axis();
  const float visible = mSize[a];
  // For example visible 200 and range 600 give total 800, a bar 50 long, and pos 150 times offset
  // over 600.
  const float total = visible + range();
  *len = std::max(24.0f, visible * visible / total);
  *pos = range() ? (visible - *len) * mOffset / range() : 0;
}

bool Scroll::onBar(const Vector2i& local) const {
  if (range() == 0) return false;
  const int across = 1 - axis();
  // Within 12 pixels of the far edge across the axis.
  return local[across] >= mSize[across] - 12;
}

bool Scroll::mouseButtonEvent(const Vector2i& p, int button, bool down, int modifiers) {
  if (button == GLFW_MOUSE_BUTTON_1 && down && onBar(p - mPos)) {
    mDraggingBar = true;
    return true;
  }
  // Any release ends a bar drag.
  if (!down) mDraggingBar = false;
  return Widget::mouseButtonEvent(p, button, down, modifiers);
}

bool Scroll::mouseDragEvent(const Vector2i& p, const Vector2i& rel, int button, int modifiers) {
  if (!mDraggingBar) return Widget::mouseDragEvent(p, rel, button, modifiers);
  float pos, len;
  barRect(&pos, &len);
  float track = mSize[axis()] - len;
  // The pointer moves over track pixels while the offset spans range(); with track 150 and range
  // 600, one pixel scrolls 4.
  if (track > 0) setOffset(mOffset + static_cast<int>(rel[axis()] * range() / track));
  return true;
}

void Scroll::draw(NVGcontext* ctx) {
  // The bar is drawn after the children, over them.
  Widget::draw(ctx);
  if (range() == 0) return;
  float pos, len;
  barRect(&pos, &len);
  const float t = metric("scrollBar");
  nvgBeginPath(ctx);
  if (axis() == 1)
    nvgRoundedRect(ctx, mPos.x() + mSize.x() - t - 2, mPos.y() + pos, t, len, t / 2);
  else
    nvgRoundedRect(ctx, mPos.x() + pos, mPos.y() + mSize.y() - t - 2, len, t, t / 2);
  nvgFillColor(ctx, color("scrollBar"));
  nvgFill(ctx);
}

}  // namespace kvn::kit
