// The test window as the program's window, and ways to find and press what
// a dialog or page shows.
#pragma once

#include <nanogui/widget.h>

#include <string>
#include <vector>

namespace kvn::kit {
class Button;
class Screen;
}  // namespace kvn::kit

namespace kvn::test {

// The shared test window (400 by 720) with the program's theme, taken as
// gui().window with this thread as the event loop's; the dialogs port is
// installed; gui().app is set (without a storage folder). Null when no
// display can be opened.
kit::Screen* appScreen();
// appScreen, with the program's pages built once (setUpWindow, buildPages).
kit::Screen* appScreenWithPages();

// The texts of every kit text widget under w, in tree order.
std::vector<std::string> textsIn(const nanogui::Widget* w);
// The same for those a user sees: shown, and every parent up to w too.
std::vector<std::string> shownTextsIn(const nanogui::Widget* w);

// The first button under w with this caption, or null.
kit::Button* buttonIn(nanogui::Widget* w, const std::string& caption);

// The tooltip of every button under w that shows only an icon, in tree
// order ("" for one without).
std::vector<std::string> iconTooltipsIn(nanogui::Widget* w);

// The first widget of type T under w (w included), or null.
template <typename T>
T* findIn(nanogui::Widget* w) {
  if (auto* t = dynamic_cast<T*>(w)) return t;
  for (nanogui::Widget* c : w->children())
    if (T* t = findIn<T>(c)) return t;
  return nullptr;
}

// A press and release in the middle of w.
void clickOn(kit::Screen& s, nanogui::Widget* w);

// Types text as characters into the focused widget.
void type(kit::Screen& s, const std::string& text);
void pressKey(kit::Screen& s, int key, int modifiers = 0);

}  // namespace kvn::test
