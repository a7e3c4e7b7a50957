/*
 * Checks the push-to-talk colour's first-match rule: disabled gives grey whatever the down state,
 * otherwise down gives red, otherwise the idle blue.
 */
#include "ui/ptt_button.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

TEST(PTTButtonColor, FirstMatchWins) {
  struct {
    bool disabled, down;
    nanogui::Color want;
  } cases[] = {
      {true, true, nanogui::Color(100, 100, 100, 255)},
      {true, false, nanogui::Color(100, 100, 100, 255)},
      {false, true, nanogui::Color(255, 0, 0, 255)},
      {false, false, nanogui::Color(0, 94, 184, 255)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pttColor(c.disabled, c.down), c.want) << c.disabled << c.down;
}

}  // namespace
}  // namespace kvn
