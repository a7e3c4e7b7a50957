/*
 * Checks how the padded layout places and measures fixed-size children. Each child, shown or
 * hidden, is placed at the padding offset and stretched to the parent's size less twice the
 * padding. The minimum and preferred sizes take the largest width and the largest height of the
 * shown children separately and add twice the padding, so hidden children never count.
 */
#include "ui/padded_layout.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

using nanogui::Vector2i;

// Its preferred size is the fixed value it was built with, so the layout's inputs are known
// exactly.
class Sized : public nanogui::Widget {
 public:
  Sized(nanogui::Widget* parent, Vector2i min) : Widget(parent), mMin(min) {}
  Vector2i preferredSize(NVGcontext*) const override { return mMin; }
  Vector2i mMin;
};

TEST(PaddedLayout, EveryChildShownOrHiddenFillsTheInsetArea) {
  nanogui::ref<nanogui::Widget> box = new nanogui::Widget(nullptr);
  auto* shown = new Sized(box, {5, 5});
  auto* hidden = new Sized(box, {500, 500});
  hidden->setVisible(false);
  box->setLayout(newPaddedLayout(10));
  box->setSize({100, 50});
  box->performLayout(nullptr);
  // Worked: 100x50 less 10 on each side gives 80x30 at (10,10), and the hidden child's 500x500
  // preference changes nothing.
  for (auto* c : {shown, hidden}) {
    EXPECT_EQ(c->position(), Vector2i(10, 10));
    EXPECT_EQ(c->size(), Vector2i(80, 30));
  }
}

TEST(PaddedLayout, MinSizeTakesWidthAndHeightApartFromShownChildren) {
  struct Case {
    float padding;
    std::vector<Vector2i> shown, hidden;
    Vector2i expected;
  } cases[] = {
      {20, {{100, 10}, {30, 60}}, {}, {140, 100}},
      {20, {}, {{100, 10}}, {40, 40}},
      {20, {}, {}, {40, 40}},
      {5, {{10, 10}}, {{300, 300}}, {20, 20}},
  };
  // Case one: the widest shown child is 100 and the tallest is 60, from two different children, so
  // adding 2x20 gives 140x100. With no shown child, only the padding is left: 40x40.
  for (const auto& c : cases) {
    nanogui::ref<nanogui::Widget> box = new nanogui::Widget(nullptr);
    for (auto s : c.shown) new Sized(box, s);
    for (auto s : c.hidden) (new Sized(box, s))->setVisible(false);
    paddedLayout layout(c.padding);
    EXPECT_EQ(layout.MinSize(nullptr, box->children()), c.expected);
    EXPECT_EQ(layout.preferredSize(nullptr, box), c.expected);
  }
}

}  // namespace
}  // namespace kvn
