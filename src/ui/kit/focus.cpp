/*
 * Walks the widget tree for the places Tab can stop at and keeps the keyboard focus ring.
 * moveFocus finds the focused stop, steps along the list with wrapping, and focusOn focuses the
 * next one, sets a tab bar's focused tab and scrolls every enclosing Scroll to it. pressFocused
 * acts on the focused stop as a tap would. The file-wide g_ringShown is set by moveFocus and
 * cleared by hideFocusRing. It is read by drawing and by pressFocused, so Space and Enter press
 * only after keyboard navigation.
 */
#include "ui/kit/focus.h"

#include <nanogui/button.h>
#include <nanogui/checkbox.h>
#include <nanogui/opengl.h>

#include <algorithm>

#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/style.h"
#include "ui/kit/tabs.h"

namespace kvn::kit {

using nanogui::Vector2i;
using nanogui::Widget;

namespace {

// The ring follows the keyboard: set by Tab, cleared by the pointer.
bool g_ringShown = false;

// Disabled widgets and read-only entries are skipped.
bool isStop(Widget* w) {
  if (!w->enabled()) return false;
  if (auto* e = dynamic_cast<Entry*>(w)) return e->editable();
  return dynamic_cast<nanogui::Button*>(w) || dynamic_cast<nanogui::CheckBox*>(w) ||
         dynamic_cast<Select*>(w);
}

void collect(Widget* w, std::vector<FocusStop>& out) {
  if (!w->visible()) return;
  // A tab bar gives one stop per tab and its children are still searched; any other stop ends the
  // search of its subtree.
  if (auto* t = dynamic_cast<Tabs*>(w)) {
    for (int i = 0; i < t->tabCount(); ++i) out.push_back({t, i});
  } else if (isStop(w)) {
    out.push_back({w, 0});
    return;
  }
  // A border layout's reading order replaces child order for that widget's children.
  if (auto* border = dynamic_cast<const BorderLayout*>(w->layout())) {
    for (Widget* c : border->readingOrder(w)) collect(c, out);
    return;
  }
  for (Widget* c : w->children()) collect(c, out);
}

// The stop's rectangle in its own widget's coordinates.
void stopArea(const FocusStop& f, Vector2i* pos, Vector2i* size) {
  if (auto* t = dynamic_cast<Tabs*>(f.widget)) {
    t->tabArea(f.part, pos, size);
    return;
  }
  *pos = {0, 0};
  *size = f.widget->size();
}

// Every scroll around the stop shows it.
void scrollIntoView(const FocusStop& f) {
  Vector2i pos, size;
  stopArea(f, &pos, &size);
  // Every Scroll around the stop is adjusted along its own axis. With offset 0, 300 shown and the
  // stop at 350 to 390, the offset becomes 90.
  for (Widget* a = f.widget->parent(); a; a = a->parent()) {
    auto* sc = dynamic_cast<Scroll*>(a);
    if (!sc || !sc->content()) continue;
    const int axis = sc->orientation() == nanogui::Orientation::Horizontal ? 0 : 1;
    const Vector2i at = f.widget->absolutePosition() + pos - sc->content()->absolutePosition();
    const int lo = at[axis], hi = lo + size[axis], shown = sc->size()[axis];
    if (lo < sc->offset())
      sc->setOffset(lo);
    else if (hi > sc->offset() + shown)
      sc->setOffset(hi - shown);
  }
}

void focusOn(Screen& s, const FocusStop& f) {
  if (auto* t = dynamic_cast<Tabs*>(f.widget)) t->setFocusedTab(f.part);
  if (!f.widget->focused()) f.widget->requestFocus();
  scrollIntoView(f);
  s.damageAll();
}

bool isPressKey(int key) {
  return key == GLFW_KEY_SPACE || key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER;
}

// A list opened from the keyboard starts on its current option.
void focusOpenList(Screen& s, Select* select) {
  // Acts only when a Menu lies on top. Its items are its stops in option order, so the select's
  // index names the item.
  auto* list = dynamic_cast<Menu*>(s.topOverlay());
  if (!list) return;
  std::vector<FocusStop> items = focusStops(list);
  if (items.empty()) return;
  const int at = select->selectedIndex();
  // An index out of range, such as -1 for no choice, starts on the first item.
  focusOn(s, items[at >= 0 && at < static_cast<int>(items.size()) ? at : 0]);
}

void press(Screen& s, const FocusStop& f) {
  // A callback may tear the widget down, as a menu item does by hiding its Menu.
  nanogui::ref<Widget> keep(f.widget);
  if (auto* t = dynamic_cast<Tabs*>(f.widget)) {
    t->select(f.part);
  } else if (auto* sel = dynamic_cast<Select*>(f.widget)) {
    sel->open();
    focusOpenList(s, sel);
  } else if (auto* c = dynamic_cast<nanogui::CheckBox*>(f.widget)) {
    // Toggled first, so the callback gets the new state.
    c->setChecked(!c->checked());
    if (auto cb = c->callback()) cb(c->checked());
  } else if (auto* b = dynamic_cast<nanogui::Button*>(f.widget)) {
    if (auto cb = b->callback()) cb();
  }
  s.damageAll();
}

}  // namespace

std::vector<FocusStop> focusStops(Widget* scope) {
  std::vector<FocusStop> out;
  if (scope) collect(scope, out);
  return out;
}

int focusedStop(const std::vector<FocusStop>& stops) {
  // nanogui marks the whole path to the focused widget; the innermost
  // marked stop, the last in tree order, is the one.
  for (int i = static_cast<int>(stops.size()) - 1; i >= 0; --i) {
    const FocusStop& f = stops[i];
    if (!f.widget->focused()) continue;
    // All parts of a tab bar share the widget's focused flag, so the focused tab must match the
    // part.
    auto* t = dynamic_cast<Tabs*>(f.widget);
    if (!t || t->focusedTab() == f.part) return i;
  }
  return -1;
}

void moveFocus(Screen& s, Widget* scope, int step) {
  std::vector<FocusStop> stops = focusStops(scope);
  if (stops.empty()) return;
  const int n = static_cast<int>(stops.size());
  const int at = focusedStop(stops);
  // With no focused stop, forward starts at the first and back at the last. With n 5, at 0 and
  // step -1, this gives 4.
  const int next = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
  g_ringShown = true;
  focusOn(s, stops[next]);
}

bool pressFocused(Screen& s, Widget* scope, int key) {
  // Without the ring, Space and Enter are left to the focused widget itself.
  if (!g_ringShown || !isPressKey(key)) return false;
  std::vector<FocusStop> stops = focusStops(scope);
  const int at = focusedStop(stops);
  if (at < 0 || dynamic_cast<Entry*>(stops[at].widget)) return false;
  press(s, stops[at]);
  return true;
}

void hideFocusRing(Screen& s) {
  if (!g_ringShown) return;
  g_ringShown = false;
  s.damageAll();
}

bool showsFocusRing(const Widget* w, int part) {
  if (!g_ringShown || !w->focused()) return false;
  if (auto* t = dynamic_cast<const Tabs*>(w)) return t->focusedTab() == part;
  // A parent of the focused widget is marked too; only a leaf shows it.
  return std::none_of(w->children().begin(), w->children().end(),
                      [](const Widget* c) { return c->focused(); });
}

void drawFocusRing(NVGcontext* ctx, float x, float y, float w, float h, float radius) {
  nvgBeginPath(ctx);
  nvgRoundedRect(ctx, x + 1, y + 1, w - 2, h - 2, radius);
  nvgStrokeWidth(ctx, 2);
  nvgStrokeColor(ctx, color("focus"));
  nvgStroke(ctx);
  nvgBeginPath(ctx);
  nvgRoundedRect(ctx, x + 2.5f, y + 2.5f, w - 5, h - 5, std::max(0.0f, radius - 1.5f));
  nvgStrokeWidth(ctx, 1);
  nvgStrokeColor(ctx, color("background"));
  nvgStroke(ctx);
}

}  // namespace kvn::kit
