// The look of the kit: a theme answers colours, fonts, icons and sizes by
// name, and every kit widget asks the installed theme when it draws.
#pragma once

#include <nanogui/common.h>

#include <string>
#include <string_view>

namespace nanogui {
class Theme;
}

namespace kvn::kit {

enum class Variant { light, dark };

struct TextStyle {
  bool bold = false;
  bool italic = false;
};

// The four questions a theme answers. Unknown names give a neutral answer:
// transparent black, the regular font, icon 0, size 0.
class ThemeSource {
 public:
  virtual ~ThemeSource() = default;
  virtual nanogui::Color Color(std::string_view name, Variant variant) const = 0;
  virtual std::string Font(TextStyle style) const = 0;
  virtual int Icon(std::string_view name) const = 0;
  virtual float Size(std::string_view name) const = 0;
};

// The kit's standard light theme. Colour names: background, foreground,
// primary, onPrimary, disabled, disabledButton, button, hover, pressed,
// error, success, warning, selection, focus, placeholder, inputBackground,
// inputBorder, separator, shadow, overlay, scrollBar, menuBackground.
// Sizes: text, captionText, headingText, subHeadingText, spacing, padding,
// inlineIcon, inputHeight, inputRadius, buttonRadius, dialogRadius,
// scrollBar, separatorThickness, inputBorder.
class StandardTheme : public ThemeSource {
 public:
  nanogui::Color Color(std::string_view name, Variant variant) const override;
  std::string Font(TextStyle style) const override;
  int Icon(std::string_view name) const override;
  float Size(std::string_view name) const override;
};

const StandardTheme& standardTheme();

// The theme every kit widget draws with; the standard one until replaced.
// Install once, before the screen is made; the object is never destroyed.
void installTheme(const ThemeSource* theme);
const ThemeSource& theme();

// Shorthands for the installed theme, always the light variant.
nanogui::Color color(std::string_view name);
float metric(std::string_view name);
int iconCode(std::string_view name);
std::string font(TextStyle style = {});
int spacing();

// Fills nanogui's own theme from the installed one so that nanogui's
// widgets match the kit's.
void applyTheme(nanogui::Theme& target);

}  // namespace kvn::kit
