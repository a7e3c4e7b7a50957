// Plain shapes that fill their area: rectangle, circle and line.
#pragma once

#include <nanogui/layout.h>
#include <nanogui/widget.h>

namespace kvn::kit {

class Rect : public nanogui::Widget {
 public:
  Rect(nanogui::Widget* parent, const nanogui::Color& fill,
       const nanogui::Vector2i& minSize = {0, 0});
  // Setters that change the look tell the screen (see damage).
  void setFill(const nanogui::Color& c);
  void setStroke(const nanogui::Color& c, float width);
  void setCornerRadius(float r);
  void setMinSize(const nanogui::Vector2i& s);
  const nanogui::Color& fill() const { return mFill; }
  nanogui::Vector2i preferredSize(NVGcontext* ctx) const override;
  void draw(NVGcontext* ctx) override;

 private:
  nanogui::Color mFill, mStroke;
  float mStrokeWidth = 0, mRadius = 0;
  nanogui::Vector2i mMinSize;
};

// The largest circle centred in the area.
class Circle : public nanogui::Widget {
 public:
  Circle(nanogui::Widget* parent, const nanogui::Color& fill,
         const nanogui::Vector2i& minSize = {0, 0});
  void setFill(const nanogui::Color& c);
  void setStroke(const nanogui::Color& c, float width);
  nanogui::Vector2i preferredSize(NVGcontext*) const override { return mMinSize; }
  void draw(NVGcontext* ctx) override;

 private:
  nanogui::Color mFill, mStroke;
  float mStrokeWidth = 0;
  nanogui::Vector2i mMinSize;
};

// A straight line through the middle of the area along the orientation.
class Line : public nanogui::Widget {
 public:
  Line(nanogui::Widget* parent, nanogui::Orientation o, const nanogui::Color& c,
       float thickness = 1);
  void setColor(const nanogui::Color& c);
  nanogui::Vector2i preferredSize(NVGcontext*) const override;
  void draw(NVGcontext* ctx) override;

 private:
  nanogui::Orientation mOrientation;
  nanogui::Color mColor;
  float mThickness;
};

}  // namespace kvn::kit
