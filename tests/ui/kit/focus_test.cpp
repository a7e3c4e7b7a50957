// The keyboard's focus in a real window: Tab and Shift+Tab through every
// control in reading order, Space and Enter press the focused one, the ring
// follows the keyboard, and the keys that answer dialogs and lists.
#include "ui/kit/focus.h"

#include <gtest/gtest.h>
#include <nanogui/opengl.h>

#include <string>
#include <vector>

#include "support/gui_screen.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/tabs.h"
#include "ui/kit/text.h"

namespace kvn::kit {
namespace {

using nanogui::Vector2i;
using nanogui::Widget;

void key(Screen& s, int k, int mods = 0) {
  s.keyCallbackEvent(k, 0, GLFW_PRESS, mods);
  s.keyCallbackEvent(k, 0, GLFW_RELEASE, mods);
}

Widget* box(Widget* parent, nanogui::Layout* layout) {
  auto* w = new Widget(parent);
  w->setLayout(layout);
  return w;
}

// Draws nothing and takes no focus, as the push-to-talk bar.
class Bar : public Widget {
 public:
  explicit Bar(Widget* parent) : Widget(parent) {}
  Vector2i preferredSize(NVGcontext*) const override { return {0, 80}; }
};

class FocusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::guiScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    content = test::freshContent(*s);
  }
  void TearDown() override {
    while (Overlay* o = s ? s->topOverlay() : nullptr) o->hide();
    if (s) s->processEvents(0);
  }
  // What has the focus, by name.
  std::string focused() {
    std::vector<FocusStop> stops = focusStops(content);
    if (Overlay* top = s->topOverlay()) stops = focusStops(top);
    int at = focusedStop(stops);
    if (at < 0) return "-";
    Widget* w = stops[at].widget;
    if (dynamic_cast<Tabs*>(w)) return "tab" + std::to_string(stops[at].part);
    if (auto* b = dynamic_cast<nanogui::Button*>(w)) return b->caption();
    if (auto* c = dynamic_cast<CheckBox*>(w)) return c->caption();
    if (dynamic_cast<Select*>(w)) return "select";
    if (dynamic_cast<Entry*>(w)) return "entry";
    return "?";
  }
  Screen* s = nullptr;
  Widget* content = nullptr;
};

// A page laid out as the connect page: a header on top, a bar at the bottom
// built before the centre. Tab reads it top, centre, bottom; hidden and
// disabled controls and plain widgets are passed over; the ends wrap.
TEST_F(FocusTest, TabGoesThroughEveryControlInReadingOrder) {
  content->setLayout(new StackLayout);
  auto* page = new Widget(content);
  auto* header = box(page, hbox());
  new Button(header, "Back", "arrowBack");
  auto* bar = box(page, hbox());
  new Button(bar, "Mute", "volumeUp");
  (new Button(bar, "Hidden"))->setVisible(false);
  (new Button(bar, "Disabled"))->setEnabled(false);
  new Bar(bar);
  auto* centre = box(page, vbox());
  auto* tabs = new Tabs(centre);
  for (const char* l : {"A", "B"}) tabs->addTab(l);
  new CheckBox(centre, "Check");
  new Select(centre, {"one", "two"}, "(Select one)");
  new Entry(centre);
  (new Entry(centre))->setEditable(false);
  new Text(centre, "not a control", false);
  page->setLayout(new BorderLayout(header, bar, nullptr, nullptr));
  s->relayout();

  const std::vector<std::string> order = {"Back",   "tab0",  "tab1", "Check",
                                          "select", "entry", "Mute"};
  EXPECT_EQ(focused(), "-");
  for (const std::string& want : order) {
    key(*s, GLFW_KEY_TAB);
    EXPECT_EQ(focused(), want);
  }
  key(*s, GLFW_KEY_TAB);
  EXPECT_EQ(focused(), "Back") << "round to the first";
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    key(*s, GLFW_KEY_TAB, GLFW_MOD_SHIFT);
    EXPECT_EQ(focused(), *it);
  }
}

// Space and Enter press the control with the ring, as a tap would: a
// button's action, a check box's toggle, a tab's selection, a select's list.
TEST_F(FocusTest, SpaceAndEnterPressTheFocusedControl) {
  content->setLayout(vbox());
  int pressed = 0;
  auto* b = new Button(content, "Go");
  b->setCallback([&] { pressed++; });
  std::vector<bool> toggles;
  auto* c = new CheckBox(content, "Check", [&](bool on) { toggles.push_back(on); });
  auto* tabs = new Tabs(content);
  for (const char* l : {"A", "B", "C"}) tabs->addTab(l);
  auto* sel = new Select(content, {"one", "two"}, "(Select one)");
  s->relayout();

  key(*s, GLFW_KEY_TAB);
  key(*s, GLFW_KEY_SPACE);
  key(*s, GLFW_KEY_ENTER);
  key(*s, GLFW_KEY_KP_ENTER);
  EXPECT_EQ(pressed, 3);
  key(*s, GLFW_KEY_TAB);
  key(*s, GLFW_KEY_SPACE);
  key(*s, GLFW_KEY_ENTER);
  EXPECT_EQ(toggles, (std::vector<bool>{true, false}));
  EXPECT_FALSE(c->checked());
  key(*s, GLFW_KEY_TAB);
  key(*s, GLFW_KEY_TAB);
  key(*s, GLFW_KEY_TAB);
  EXPECT_EQ(focused(), "tab2");
  key(*s, GLFW_KEY_ENTER);
  EXPECT_EQ(tabs->selected(), 2);
  key(*s, GLFW_KEY_TAB);
  key(*s, GLFW_KEY_SPACE);
  ASSERT_NE(dynamic_cast<Menu*>(s->topOverlay()), nullptr) << "the list is open";
  EXPECT_EQ(focused(), "one");
  key(*s, GLFW_KEY_TAB);
  EXPECT_EQ(focused(), "two");
  key(*s, GLFW_KEY_ENTER);
  EXPECT_EQ(sel->selected(), "two");
  s->processEvents(0);
  EXPECT_EQ(s->topOverlay(), nullptr);
  EXPECT_EQ(focused(), "select") << "back on the select";
}

// Escape closes an open list and keeps the option it had; nothing is
// picked.
TEST_F(FocusTest, EscapeClosesAnOpenListWithoutAPick) {
  content->setLayout(vbox());
  auto* sel = new Select(content, {"one", "two"}, "(Select one)");
  sel->setSelectedIndex(1);
  int picks = 0;
  sel->setOnChanged([&](const std::string&) { picks++; });
  s->relayout();
  for (bool fromKeyboard : {true, false}) {
    SCOPED_TRACE(fromKeyboard);
    if (fromKeyboard) {
      key(*s, GLFW_KEY_TAB);
      key(*s, GLFW_KEY_ENTER);
    } else {
      test::click(*s, sel->absolutePosition().x() + 10, sel->absolutePosition().y() + 10);
    }
    ASSERT_NE(dynamic_cast<Menu*>(s->topOverlay()), nullptr);
    key(*s, GLFW_KEY_DOWN);
    key(*s, GLFW_KEY_ESCAPE);
    EXPECT_FALSE(s->topOverlay());
    EXPECT_EQ(sel->selectedIndex(), 1);
    EXPECT_EQ(picks, 0);
    s->processEvents(0);
  }
}

// The ring shows once the keyboard moved the focus and goes at the next
// press of the pointer; without it, Space and Enter press nothing.
TEST_F(FocusTest, TheRingFollowsTheKeyboard) {
  content->setLayout(vbox());
  int pressed = 0;
  auto* b = new Button(content, "Go");
  b->setCallback([&] { pressed++; });
  s->relayout();
  key(*s, GLFW_KEY_TAB);
  EXPECT_TRUE(showsFocusRing(b));
  EXPECT_FALSE(showsFocusRing(content)) << "only the control itself";
  test::click(*s, 300, 600);
  EXPECT_FALSE(showsFocusRing(b));
  test::click(*s, b->absolutePosition().x() + 5, b->absolutePosition().y() + 5);
  EXPECT_EQ(pressed, 1);
  EXPECT_TRUE(b->focused()) << "a tap focuses";
  EXPECT_FALSE(showsFocusRing(b));
  key(*s, GLFW_KEY_ENTER);
  EXPECT_EQ(pressed, 1);
  // A focus change from the keyboard draws a frame.
  s->processEvents(0);
  const int frames = s->framesDrawn();
  key(*s, GLFW_KEY_TAB);
  s->processEvents(0);
  EXPECT_GT(s->framesDrawn(), frames);
  EXPECT_TRUE(showsFocusRing(b));
}

// A control scrolled out of sight is brought into view when it gets the
// focus.
TEST_F(FocusTest, TheFocusedControlIsScrolledIntoView) {
  content->setLayout(new StackLayout);
  auto* scroll = new Scroll(content, nanogui::Orientation::Vertical);
  auto* column = box(scroll, vbox());
  std::vector<Button*> buttons;
  for (int i = 0; i < 40; ++i) buttons.push_back(new Button(column, "B" + std::to_string(i)));
  s->relayout();
  ASSERT_GT(scroll->range(), 0);
  key(*s, GLFW_KEY_TAB, GLFW_MOD_SHIFT);
  EXPECT_EQ(focused(), "B39");
  EXPECT_EQ(scroll->offset(), scroll->range());
  key(*s, GLFW_KEY_TAB);
  EXPECT_EQ(focused(), "B0");
  EXPECT_EQ(scroll->offset(), 0);
}

// In a dialog Tab stays among its controls; once it is answered the focus
// goes back to the control that opened it.
TEST_F(FocusTest, ADialogKeepsTheFocusAndGivesItBack) {
  content->setLayout(vbox());
  new Button(content, "Before");
  std::vector<bool> results;
  auto* d = new FormDialog(s, "Address", "OK", "Cancel", [&](bool ok) { results.push_back(ok); });
  d->addRow("", new Button(d->form(), "Help", "help"));
  d->addEntry("Address:");
  auto* open = new Button(content, "Open");
  open->setCallback([d] { d->show(); });
  s->relayout();
  key(*s, GLFW_KEY_TAB);
  key(*s, GLFW_KEY_TAB);
  EXPECT_EQ(focused(), "Open");
  key(*s, GLFW_KEY_SPACE);
  ASSERT_EQ(s->topOverlay(), d);
  EXPECT_EQ(focused(), "entry") << "the first entry";
  const std::vector<std::string> order = {"Cancel", "OK", "Help", "entry"};
  for (const std::string& want : order) {
    key(*s, GLFW_KEY_TAB);
    EXPECT_EQ(focused(), want);
  }
  key(*s, GLFW_KEY_TAB);
  EXPECT_EQ(focused(), "Cancel");
  key(*s, GLFW_KEY_SPACE);
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(s->topOverlay(), nullptr);
  EXPECT_EQ(focused(), "Open");
  EXPECT_TRUE(showsFocusRing(open));
  s->removeWidget(d);
}

// The list the dialog was opened from is rebuilt while it is open: the
// opener, kept for the focus, has lost the card it was in. Answering the
// dialog must not reach that card; the focus goes to no one.
TEST_F(FocusTest, ADialogWhoseOpenerWasTornDownGivesTheFocusToNoOne) {
  content->setLayout(vbox());
  auto* d = new FormDialog(s, "Address", "OK", "Cancel", [](bool) {});
  d->addEntry("Address:");
  Widget* card = box(content, vbox());
  auto* open = new Button(card, "Open");
  open->setCallback([d] { d->show(); });
  s->relayout();
  key(*s, GLFW_KEY_TAB);
  ASSERT_EQ(focused(), "Open");
  key(*s, GLFW_KEY_SPACE);
  ASSERT_EQ(s->topOverlay(), d);
  s->removeWidget(card);  // the card is freed; the opener is not
  new Button(box(content, vbox()), "Open");
  s->relayout();
  key(*s, GLFW_KEY_ESCAPE);
  EXPECT_EQ(s->topOverlay(), nullptr);
  EXPECT_EQ(s->focusedWidget(), nullptr);
  s->removeWidget(d);
}

// Escape on the custom dialog does what its dismiss button does: it hides
// and runs the close callback, once.
TEST_F(FocusTest, EscapeDismissesACustomDialog) {
  auto* d = new CustomDialog(s, "Opening...", "Cancel");
  int closed = 0;
  d->setOnClosed([&] { closed++; });
  d->show();
  key(*s, GLFW_KEY_ESCAPE);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(d->visible());
  key(*s, GLFW_KEY_ESCAPE);
  EXPECT_EQ(closed, 1);
  s->removeWidget(d);
}

}  // namespace
}  // namespace kvn::kit
