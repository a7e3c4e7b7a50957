/*
 * kvnTheme answers "primary", "disabled" and the "text" size itself, identically in the light and
 * dark variants. For every other name tested, it hands the query to kit::standardTheme() as that
 * theme's light variant. Each test builds a fresh kvnTheme and compares it with the shared
 * standard theme.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>

namespace kvn {
namespace {

using kit::Variant;
using nanogui::Color;

TEST(KvnTheme, OwnAnswersWinInEveryVariant) {
  kvnTheme t;
  for (Variant v : {Variant::light, Variant::dark}) {
    EXPECT_EQ(t.Color("primary", v), Color(0, 94, 184, 255));
    EXPECT_EQ(t.Color("disabled", v), Color(100, 100, 100, 255));
    EXPECT_EQ(t.Size("text"), 15);
  }
  EXPECT_EQ(colorKorvane, Color(0, 94, 184, 255));
}

TEST(KvnTheme, EverythingElseIsTheStandardLightTheme) {
  kvnTheme t;
  const auto& std = kit::standardTheme();
  for (const char* name : {"background", "foreground", "error", "selection", "focus", "nothing"})
    for (Variant v : {Variant::light, Variant::dark})
      EXPECT_EQ(t.Color(name, v), std.Color(name, Variant::light)) << name;
  EXPECT_EQ(t.Size("spacing"), 6);
  // The standard text size is 13, so the 15 checked above is kvnTheme's own answer and not a
  // pass-through.
  EXPECT_EQ(std.Size("text"), 13);
  EXPECT_EQ(t.Size("padding"), std.Size("padding"));
  for (const char* name : {"information", "settings", "add", "document-save", "cancel", "mic"}) {
    EXPECT_EQ(t.Icon(name), std.Icon(name)) << name;
    EXPECT_NE(t.Icon(name), 0) << name;
  }
  EXPECT_EQ(t.Icon("no-such-icon"), 0);
  EXPECT_EQ(t.Font({.bold = true}), std.Font({.bold = true}));
  EXPECT_NE(t.Font({.bold = true}), t.Font({}));
}

TEST(KvnTheme, StandardLightThemeIsLightWithDarkText) {
  const auto& std = kit::standardTheme();
  Color bg = std.Color("background", Variant::light), fg = std.Color("foreground", Variant::light);
  EXPECT_EQ(bg, Color(255, 255, 255, 255));
  // nanogui colours hold their channels as floats from 0 to 1, so white sums to 3 and a sum under
  // 0.6 means dark text.
  EXPECT_LT(fg.r() + fg.g() + fg.b(), 0.6f);
}

}  // namespace
}  // namespace kvn
