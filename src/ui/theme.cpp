/*
 * Overrides a few entries of the kit's standard theme and passes every other lookup on to it.
 */
#include "ui/theme.h"

namespace kvn {

nanogui::Color kvnTheme::Color(std::string_view name, kit::Variant) const {
  if (name == "primary") return colorKorvane;
  if (name == "disabled") return nanogui::Color(100, 100, 100, 255);
  // The requested variant is ignored, so every other colour comes from the light variant.
  return kit::standardTheme().Color(name, kit::Variant::light);
}

std::string kvnTheme::Font(kit::TextStyle style) const {
  return kit::standardTheme().Font(style);
}

int kvnTheme::Icon(std::string_view name) const {
  return kit::standardTheme().Icon(name);
}

float kvnTheme::Size(std::string_view name) const {
  if (name == "text") return 15;
  return kit::standardTheme().Size(name);
}

}  // namespace kvn
