/*
 * Three plain shapes, a rectangle, a circle and a line, each drawn with nanovg across its whole
 * area. Their setters store a new look and call the kit's damage() so the screen repaints only
 * that widget's area. A setter given the current value returns early, so it causes no repaint.
 * Preferred sizes come from a minimum size, or from the thickness for a line.
 */
#include "ui/kit/shapes.h"

#include <nanogui/layout.h>
#include <nanogui/opengl.h>

#include <algorithm>
#include <cmath>

#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"

namespace kvn::kit {

using nanogui::Vector2i;

Rect::Rect(nanogui::Widget* parent, const nanogui::Color& fill, const Vector2i& minSize)
    : Widget(parent), mFill(fill), mMinSize(minSize) {}

void Rect::setFill(const nanogui::Color& c) {
  // Unchanged values cause no damage and so no repaint.
  if (c == mFill) return;
  mFill = c;
  damage(this);
}

void Rect::setStroke(const nanogui::Color& c, float width) {
  // Width and colour are compared together; changing either repaints.
  if (c == mStroke && width == mStrokeWidth) return;
  mStroke = c, mStrokeWidth = width;
  damage(this);
}

void Rect::setCornerRadius(float r) {
  if (r == mRadius) return;
  mRadius = r;
  damage(this);
}

void Rect::setMinSize(const Vector2i& s) {
  if (s == mMinSize) return;
  mMinSize = s;
  damage(this);
}

Vector2i Rect::preferredSize(NVGcontext* ctx) const {
  // A rectangle may serve as a background holding children.
  Vector2i s = mMinSize;
  // A rectangle with a layout grows to what its children need, never below mMinSize.
  if (mLayout) s = s.cwiseMax(mLayout->preferredSize(ctx, this));
  return s;
}

void Rect::draw(NVGcontext* ctx) {
  // A transparent fill with no stroke draws no path, but children are still drawn below.
  if (mFill.w() > 0 || mStrokeWidth > 0) {
    // The stroke is centred on the path, so the path is inset by half its width to keep the stroke
    // inside the widget.
    float inset = mStrokeWidth / 2;
    nvgBeginPath(ctx);
    nvgRoundedRect(ctx, mPos.x() + inset, mPos.y() + inset, mSize.x() - 2 * inset,
                   mSize.y() - 2 * inset, mRadius);
    if (mFill.w() > 0) {
      nvgFillColor(ctx, mFill);
      nvgFill(ctx);
    }
    if (mStrokeWidth > 0) {
      nvgStrokeWidth(ctx, mStrokeWidth);
      nvgStrokeColor(ctx, mStroke);
      nvgStroke(ctx);
    }
  }
  // Children are drawn after the fill, on top of it.
  Widget::draw(ctx);
}

Circle::Circle(nanogui::Widget* parent, const nanogui::Color& fill, const Vector2i& minSize)
    : Widget(parent), mFill(fill), mMinSize(minSize) {}

void Circle::setFill(const nanogui::Color& c) {
  if (c == mFill) return;
  mFill = c;
  damage(this);
}

void Circle::setStroke(const nanogui::Color& c, float width) {
  if (c == mStroke && width == mStrokeWidth) return;
  mStroke = c, mStrokeWidth = width;
  damage(this);
}

void Circle::draw(NVGcontext* ctx) {
  // Half the smaller side minus half the stroke; a 40 by 30 area with stroke 2 gives radius 14.
  float r = std::min(mSize.x(), mSize.y()) / 2.0f - mStrokeWidth / 2;
  // Too small an area, or a stroke at least that wide, draws nothing.
  if (r <= 0) return;
  nvgBeginPath(ctx);
  nvgCircle(ctx, mPos.x() + mSize.x() / 2.0f, mPos.y() + mSize.y() / 2.0f, r);
  if (mFill.w() > 0) {
    nvgFillColor(ctx, mFill);
    nvgFill(ctx);
  }
  if (mStrokeWidth > 0) {
    nvgStrokeWidth(ctx, mStrokeWidth);
    nvgStrokeColor(ctx, mStroke);
    nvgStroke(ctx);
  }
}

Line::Line(nanogui::Widget* parent, nanogui::Orientation o, const nanogui::Color& c,
           float thickness)
    : Widget(parent), mOrientation(o), mColor(c), mThickness(thickness) {}

void Line::setColor(const nanogui::Color& c) {
  if (c == mColor) return;
  mColor = c;
  damage(this);
}

Vector2i Line::preferredSize(NVGcontext*) const {
  // Across the line the thickness rounded up, 1.5 giving 2; along it 0, leaving the length to the
  // layout.
  int t = static_cast<int>(std::ceil(mThickness));
  return mOrientation == nanogui::Orientation::Horizontal ? Vector2i(0, t) : Vector2i(t, 0);
}

void Line::draw(NVGcontext* ctx) {
  nvgBeginPath(ctx);
  if (mOrientation == nanogui::Orientation::Horizontal) {
    float y = mPos.y() + mSize.y() / 2.0f;
    nvgMoveTo(ctx, mPos.x(), y);
    nvgLineTo(ctx, mPos.x() + mSize.x(), y);
  } else {
    float x = mPos.x() + mSize.x() / 2.0f;
    nvgMoveTo(ctx, x, mPos.y());
    nvgLineTo(ctx, x, mPos.y() + mSize.y());
  }
  nvgStrokeWidth(ctx, mThickness);
  nvgStrokeColor(ctx, mColor);
  nvgStroke(ctx);
}

}  // namespace kvn::kit
