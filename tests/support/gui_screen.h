// One real window per test program, made on first use, 400 by 720.
#pragma once

#include <nanogui/widget.h>

#include <functional>

namespace kvn::kit {
class Screen;
}

namespace kvn::test {

// Null when no display can be opened.
kit::Screen* guiScreen();

// Replaces the window's content with a fresh empty container and lays out.
nanogui::Widget* freshContent(kit::Screen& s);

// Runs loop turns until done() or a generous bound of turns has passed.
bool pumpUntil(kit::Screen& s, const std::function<bool()>& done);

// A press and release of the left button at a point of the canvas.
void click(kit::Screen& s, int x, int y);

}  // namespace kvn::test
