// Writes what a window shows to a PNG file, for looking at pages.
#pragma once

#include <string>

namespace kvn::kit {
class Screen;
}

namespace kvn::test {

// Draws a frame and saves the window's pixels; false when writing fails.
bool saveScreenshot(kit::Screen& screen, const std::string& path);

// Where screenshots go: $KVN_BINARY_DIR/screenshots (made when missing).
std::string screenshotDir();

}  // namespace kvn::test
