// Keyboard focus among the controls of the page, or of the dialog on top:
// Tab and Shift+Tab go from control to control in reading order, Space and
// Enter press the focused one. The ring that marks it shows while the focus
// came from the keyboard and goes at the next press of the pointer.
// Loop thread only.
#pragma once

#include <nanogui/widget.h>

#include <vector>

struct NVGcontext;

namespace kvn::kit {

class Screen;

// A place Tab stops at: a button, check box, select or entry, or one tab of
// a tab bar (part is its index; 0 for the others).
struct FocusStop {
  nanogui::Widget* widget = nullptr;
  int part = 0;
  bool operator==(const FocusStop&) const = default;
};

// The shown, enabled stops under scope in reading order: tree order, with
// a border layout read top, left, centre, right, bottom.
std::vector<FocusStop> focusStops(nanogui::Widget* scope);

// The stop among stops that holds the focus, or -1.
int focusedStop(const std::vector<FocusStop>& stops);

// Moves the focus step stops on (1 forward, -1 back, wrapping) within
// scope, shows the ring and scrolls the stop into view.
void moveFocus(Screen& screen, nanogui::Widget* scope, int step);

// Space or Enter on the stop with the ring, within scope: presses it as a
// tap would (a select opens its list). False when there is none, or it is
// an entry, which takes its keys itself.
bool pressFocused(Screen& screen, nanogui::Widget* scope, int key);

// The pointer was pressed: the ring goes until the keyboard moves the
// focus again.
void hideFocusRing(Screen& screen);

// Whether w (for a tab bar: its part) draws the ring now.
bool showsFocusRing(const nanogui::Widget* w, int part = 0);

// The ring, inside the rectangle so that clipping to the widget keeps it:
// the theme's focus colour with a line of the background inside it, which
// keeps it apart from a filled button of the same colour.
void drawFocusRing(NVGcontext* ctx, float x, float y, float w, float h, float radius);

}  // namespace kvn::kit
