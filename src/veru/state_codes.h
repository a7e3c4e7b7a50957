#pragma once
// What the device's state and connector codes read as.
#include <cstdint>
#include <string>

namespace kvn {

// A colour as plain RGBA, so the device link needs no toolkit header.
struct rgbaColor {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const rgbaColor&, const rgbaColor&) = default;
};

inline constexpr rgbaColor colorKorvaneRgba{0, 94, 184, 255};
inline constexpr rgbaColor warningColor{223, 215, 0, 255};
inline constexpr rgbaColor greenColor{0, 128, 0, 255};
// The theme's error and disabled colours (ui/theme, ui/kit/style).
inline constexpr rgbaColor themeErrorColor{214, 48, 49, 255};
inline constexpr rgbaColor themeDisabledColor{100, 100, 100, 255};

struct stateCodeText {
  std::string text;
  rgbaColor color;
  friend bool operator==(const stateCodeText&, const stateCodeText&) = default;
};

// The state table, with the connector code that state 14 looks at.
stateCodeText stateCodeFor(int stateCode, int connectorCode);
// Display name ("Homebrew/MMDVM") and internal name ("homebrew").
std::string connectorDisplayName(int connectorCode);
std::string connectorInternalName(int connectorCode);

}  // namespace kvn
