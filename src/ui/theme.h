// The program's look: the kit's standard light theme with the brand colour
// as primary and a larger text size, whatever appearance the system asks for.
#pragma once

#include "ui/kit/style.h"

namespace kvn {

inline const nanogui::Color colorKorvane(0, 94, 184, 255);

class kvnTheme : public kit::ThemeSource {
 public:
  nanogui::Color Color(std::string_view name, kit::Variant variant) const override;
  std::string Font(kit::TextStyle style) const override;
  int Icon(std::string_view name) const override;
  float Size(std::string_view name) const override;
};

}  // namespace kvn
