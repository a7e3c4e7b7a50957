/*
 * Provides one shared test window, set up as the program's own window, and helpers that walk a
 * nanogui widget tree for texts, buttons and icon tooltips. Other helpers feed clicks, characters
 * and key presses into a screen. appScreen makes the window once, and appScreenWithPages adds the
 * program's pages on top of it once.
 */
#include "support/app_screen.h"

#include <nanogui/opengl.h>

#include "mdns/mdns.h"
#include "support/gui_screen.h"
#include "ui/add_device_page.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/screen.h"
#include "ui/kit/text.h"
#include "ui/theme.h"

namespace kvn::test {

kit::Screen* appScreen() {
  // The static lambda runs only on the first call, and every later call returns the same pointer,
  // a null one included, so a missing display is not tried again.
  static kit::Screen* s = [] {
    // The theme goes in before the window is made.
    kit::installTheme(new kvnTheme);
    kit::Screen* screen = guiScreen();
    // Returning here leaves gui() without a window or app when there is no screen.
    if (!screen) return screen;
    gui().useWindow(screen);
    // The application object without touching the user's storage folder.
    if (!gui().app) gui().app = new appType{"Korvane Zovo", {}};
    // Window tests run outside a private network namespace: showing the
    // add-device page must not browse the real network.
    addDevicePage().options.query = [](mdns::QueryParam&) { return Error(); };
    return screen;
  }();
  return s;
}

kit::Screen* appScreenWithPages() {
  kit::Screen* s = appScreen();
  // mainPage is set only once pages exist, so repeated calls build them only once.
  if (s && !gui().mainPage) {
    gui().setUpWindow();
    gui().buildPages();
  }
  return s;
}

namespace {

void collectShown(const nanogui::Widget* w, std::vector<std::string>& out) {
  // A hidden widget cuts off its whole subtree.
  if (!w->visible()) return;
  if (auto* t = dynamic_cast<const kit::Text*>(w)) out.push_back(t->text());
  for (const nanogui::Widget* c : w->children()) collectShown(c, out);
}

}  // namespace

// w itself is not checked for visibility, only what lies under it. Its own text is put first to
// keep tree order.
std::vector<std::string> shownTextsIn(const nanogui::Widget* w) {
  std::vector<std::string> out;
  for (const nanogui::Widget* c : w->children()) collectShown(c, out);
  if (auto* t = dynamic_cast<const kit::Text*>(w)) out.insert(out.begin(), t->text());
  return out;
}

// Unlike shownTextsIn, this ignores visibility.
std::vector<std::string> textsIn(const nanogui::Widget* w) {
  std::vector<std::string> out;
  if (auto* t = dynamic_cast<const kit::Text*>(w)) out.push_back(t->text());
  for (const nanogui::Widget* c : w->children()) {
    std::vector<std::string> more = textsIn(c);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

kit::Button* buttonIn(nanogui::Widget* w, const std::string& caption) {
  // Searches depth first, w before its children, and returns the first match in that order.
  if (auto* b = dynamic_cast<kit::Button*>(w); b && b->caption() == caption) return b;
  for (nanogui::Widget* c : w->children())
    if (kit::Button* b = buttonIn(c, caption)) return b;
  return nullptr;
}

std::vector<std::string> iconTooltipsIn(nanogui::Widget* w) {
  std::vector<std::string> out;
  // Icon-only means the button has an icon and an empty caption.
  if (auto* b = dynamic_cast<kit::Button*>(w); b && b->icon() && b->caption().empty())
    out.push_back(b->tooltip());
  for (nanogui::Widget* c : w->children()) {
    std::vector<std::string> more = iconTooltipsIn(c);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

void clickOn(kit::Screen& s, nanogui::Widget* w) {
  // The centre is the position plus half the size: at (10,20) with size (100,40), the click lands
  // at (60,40).
  nanogui::Vector2i at = w->absolutePosition() + w->size() / 2;
  click(s, at.x(), at.y());
}

void type(kit::Screen& s, const std::string& text) {
  // The cast keeps bytes above 127 from turning into negative code points.
  for (char c : text) s.charCallbackEvent(static_cast<unsigned char>(c));
}

void pressKey(kit::Screen& s, int key, int modifiers) {
  // Press and release carry the same modifiers, with scancode 0.
  s.keyCallbackEvent(key, 0, GLFW_PRESS, modifiers);
  s.keyCallbackEvent(key, 0, GLFW_RELEASE, modifiers);
}

}  // namespace kvn::test
