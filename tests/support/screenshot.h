// Writes what a window shows to a PNG file, for looking at pages.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kvn::kit {
class Screen;
}

namespace kvn::test {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c);
// Each channel within tolerance.
bool near(const Rgb& a, const Rgb& b, int tolerance = 2);

// The pixels of one frame as the window draws it, top row first.
struct Frame {
  int width = 0, height = 0;  // in pixels
  double scale = 1;           // pixels per window unit
  std::vector<std::uint8_t> rgba;
  // At a point in window units (widgets' absolute positions).
  Rgb at(int x, int y) const;
};

// What a text drawn in a box left on the frame: how many pixels are ink
// (darker than 200 in some channel), how many of them carry a colour (the
// channels more than 30 apart), and the darkest one.
struct Ink {
  int pixels = 0, coloured = 0;
  Rgb darkest{255, 255, 255};
};
Ink inkIn(const Frame& f, int x, int y, int width, int height);

// Draws a frame, as the loop does, and reads it back.
Frame drawnFrame(kit::Screen& screen);

// Draws a frame and saves the window's pixels; false when writing fails.
bool saveScreenshot(kit::Screen& screen, const std::string& path);

// Where screenshots go: $KVN_BINARY_DIR/screenshots (made when missing).
std::string screenshotDir();

}  // namespace kvn::test
