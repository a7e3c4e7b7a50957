// Kit widgets in a real window: form dialog, password entry, wrapping text.
#include <gtest/gtest.h>
#include <nanogui/opengl.h>

#include "support/gui_screen.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/screen.h"
#include "ui/kit/text.h"

namespace kvn::kit {
namespace {

using nanogui::Vector2i;
using test::click;

// Clicks 8 pixels right of and below the widget's top-left corner in screen coordinates, so the
// press lands inside the widget rather than on its border.
void clickOn(Screen& s, nanogui::Widget* w) {
  Vector2i at = w->absolutePosition() + Vector2i(8, 8);
  click(s, at.x(), at.y());
}

// Each byte becomes its own character event; the unsigned char cast keeps bytes above 127 from
// sign-extending into huge code points. Multi-byte UTF-8 therefore arrives byte by byte, so
// callers stay with ASCII.
void type(Screen& s, const std::string& text) {
  for (char c : text) s.charCallbackEvent(static_cast<unsigned char>(c));
}

// A full keystroke: a press then a release, with scancode 0 and the same modifiers on both, so
// widgets that act on either edge see it.
void key(Screen& s, int k, int mods = 0) {
  s.keyCallbackEvent(k, 0, GLFW_PRESS, mods);
  s.keyCallbackEvent(k, 0, GLFW_RELEASE, mods);
}

// Every test gets the shared GUI screen and a fresh content parent from the test support. A fatal
// ASSERT in SetUp keeps the test body from running.
class WidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::guiScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    content = test::freshContent(*s);
  }
  Screen* s = nullptr;
  nanogui::Widget* content = nullptr;
};

// Validator contract: an empty string passes, any other string is the error shown. For example, ""
// gives "Required", "80" gives "" because find_first_not_of finds no non-digit, and "5x" gives
// "Digits only".
std::string digitsOnly(const std::string& v) {
  if (v.empty()) return "Required";
  return v.find_first_not_of("0123456789") == std::string::npos ? "" : "Digits only";
}

TEST_F(WidgetsTest, FormConfirmIsEnabledOnlyWhileEveryValidatorPasses) {
  std::vector<bool> results;
  auto* d =
      new FormDialog(s, "Add new device", "Add", "Cancel", [&](bool ok) { results.push_back(ok); });
  Entry* a = d->addEntry("Port");
  Entry* b = d->addEntry("Timeout");
  Entry* free = d->addEntry("Name");
  a->setValidator(digitsOnly);
  b->setValidator(digitsOnly);
  d->show();
  // Port and Timeout are both empty at this point, so both validators answer "Required". Name has
  // no validator and never blocks.
  EXPECT_FALSE(d->confirmButton()->enabled());

  clickOn(*s, a);
  type(*s, "80");
  EXPECT_EQ(a->text(), "80");
  // Port passes now, but Timeout is still empty.
  EXPECT_FALSE(d->confirmButton()->enabled());
  clickOn(*s, b);
  type(*s, "5x");
  EXPECT_FALSE(d->confirmButton()->enabled());
  EXPECT_EQ(b->errorText(), "Digits only");
  // Removing the 'x' leaves "5", so both validated entries pass.
  key(*s, GLFW_KEY_BACKSPACE);
  EXPECT_TRUE(d->confirmButton()->enabled());
  // Text in the unvalidated Name entry must leave the button state alone.
  clickOn(*s, free);
  type(*s, "any text");
  EXPECT_TRUE(d->confirmButton()->enabled());

  // A disabled confirm does nothing when tapped.
  clickOn(*s, a);
  // The two backspaces are expected to empty "80", which makes Port fail with "Required" again.
  key(*s, GLFW_KEY_BACKSPACE);
  key(*s, GLFW_KEY_BACKSPACE);
  EXPECT_FALSE(d->confirmButton()->enabled());
  clickOn(*s, d->confirmButton());
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(d->visible());

  // Port is empty here, so "443" becomes its whole text.
  clickOn(*s, a);
  type(*s, "443");
  EXPECT_TRUE(d->confirmButton()->enabled());
  clickOn(*s, d->confirmButton());
  // The callback runs once with true, and confirming hides the dialog.
  EXPECT_EQ(results, (std::vector<bool>{true}));
  EXPECT_FALSE(d->visible());
  // The same dialog can be shown again. Its dismiss answer is appended as false after the earlier
  // true.
  d->show();
  clickOn(*s, d->dismissButton());
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  // Taking the dialog off the shared screen keeps it from catching input in later tests.
  s->removeWidget(d);
}

// The keyboard alone answers a form: its first entry has the focus when it
// shows (after a row without one), Tab and Shift+Tab go round its controls
// (the disabled confirm button passed over), Enter in an entry confirms once
// every validator passes, Escape cancels.
TEST_F(WidgetsTest, FormAnswersFromTheKeyboard) {
  // An empty results list means no answer was given, so the dialog must still be visible (checked
  // further down).
  struct Case {
    const char* typed;
    int key;
    std::vector<bool> results;
  } cases[] = {
      {"12", GLFW_KEY_ENTER, {true}}, {"12", GLFW_KEY_KP_ENTER, {true}},
      {"", GLFW_KEY_ENTER, {}},  // confirm is disabled
      {"", GLFW_KEY_ESCAPE, {false}}, {"12", GLFW_KEY_ESCAPE, {false}},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the typed text and the numeric key code, because the case table
    // repeats texts.
    SCOPED_TRACE(std::string(c.typed) + " " + std::to_string(c.key));
    std::vector<bool> results;
    auto* d = new FormDialog(s, "Fallback address", "OK", "Cancel",
                             [&](bool ok) { results.push_back(ok); });
    // A label-less row holding only a help button sits ahead of the entries, so focus on show must
    // pass over it to reach Port.
    d->addRow("", new Button(d->form(), "", "help"));
    Entry* port = d->addEntry("Port");
    Entry* name = d->addEntry("Name");
    port->setValidator(digitsOnly);
    d->show();
    EXPECT_TRUE(port->focused());
    // Port is still empty, so confirm is disabled. The expected cycle is Port, Name, dismiss, help
    // button, then back to Port.
    key(*s, GLFW_KEY_TAB);
    EXPECT_TRUE(name->focused());
    type(*s, "n");
    key(*s, GLFW_KEY_TAB);
    EXPECT_TRUE(d->dismissButton()->focused());
    key(*s, GLFW_KEY_TAB);
    EXPECT_FALSE(port->focused()) << "the help button";
    key(*s, GLFW_KEY_TAB);
    EXPECT_TRUE(port->focused()) << "round to the first";
    // From Port, two Shift+Tabs go back through the help button to dismiss.
    key(*s, GLFW_KEY_TAB, GLFW_MOD_SHIFT);
    key(*s, GLFW_KEY_TAB, GLFW_MOD_SHIFT);
    EXPECT_TRUE(d->dismissButton()->focused());
    key(*s, GLFW_KEY_TAB, GLFW_MOD_SHIFT);
    EXPECT_TRUE(name->focused());
    key(*s, GLFW_KEY_TAB, GLFW_MOD_SHIFT);
    EXPECT_TRUE(port->focused());
    // For the "" cases nothing is typed and Port stays empty, which keeps confirm disabled.
    type(*s, c.typed);
    EXPECT_EQ(port->text(), c.typed);
    EXPECT_EQ(name->text(), "n");
    key(*s, c.key);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(d->visible(), c.results.empty());
    // Only the Enter-on-empty case leaves the dialog up, so it is hidden before removal.
    if (d->visible()) d->hide();
    s->removeWidget(d);
  }
}

// One answer per form: a press on a button, Enter, then the release of
// that press.
TEST_F(WidgetsTest, EnterAndAClickGiveOneAnswer) {
  for (bool confirmButton : {true, false}) {
    std::vector<bool> results;
    auto* d = new FormDialog(s, "Device password", "Connect", "Cancel",
                             [&](bool ok) { results.push_back(ok); });
    d->addEntry("Password:");
    d->show();
    Button* b = confirmButton ? d->confirmButton() : d->dismissButton();
    // The press lands over the button, Enter answers while the button is held, and the release
    // then comes over the same button. The single expected true shows that the release adds no
    // second answer, whether it falls on confirm or dismiss.
    Vector2i at = b->absolutePosition() + Vector2i(8, 8);
    s->cursorPosCallbackEvent(at.x(), at.y());
    s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_PRESS, 0);
    key(*s, GLFW_KEY_ENTER);
    s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, 0);
    // Runs pending work so that any answer queued by the release would show up before the check.
    s->processEvents(0);
    EXPECT_EQ(results, std::vector<bool>{true}) << confirmButton;
    s->removeWidget(d);
  }
}

TEST_F(WidgetsTest, PasswordEntryRefusesCopyAndCut) {
  // The same steps run on a plain entry first and then on a password entry.
  for (bool password : {false, true}) {
    auto* e = new Entry(content);
    e->setPassword(password);
    e->setPosition({20, 20});
    e->setSize({200, 34});
    clickOn(*s, e);
    type(*s, "secret");
    s->drawAll();  // the caret is placed while drawing
    // A known clipboard value shows whether Ctrl+C wrote anything: "before" survives only if copy
    // was refused.
    glfwSetClipboardString(s->glfwWindow(), "before");
    key(*s, GLFW_KEY_A, GLFW_MOD_CONTROL);
    key(*s, GLFW_KEY_C, GLFW_MOD_CONTROL);
    EXPECT_EQ(std::string(glfwGetClipboardString(s->glfwWindow())), password ? "before" : "secret");
    // Cut on a plain entry empties it after Ctrl+A. A password entry keeps "secret".
    key(*s, GLFW_KEY_X, GLFW_MOD_CONTROL);
    EXPECT_EQ(e->text(), password ? "secret" : "") << "password " << password;
    s->removeWidget(e);
  }
}

// The hook gets the whole text after each change. Typing "ab" gives "a" then "ab", and Backspace
// gives "a", so there are exactly three calls.
TEST_F(WidgetsTest, EntryChangeHookSeesEveryEdit) {
  std::vector<std::string> seen;
  auto* e = new Entry(content);
  e->setPosition({20, 20});
  e->setSize({200, 34});
  e->setOnChanged([&](const std::string& v) { seen.push_back(v); });
  clickOn(*s, e);
  type(*s, "ab");
  key(*s, GLFW_KEY_BACKSPACE);
  key(*s, GLFW_KEY_LEFT);  // moves the caret, changes nothing
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "ab", "a"}));
}

TEST_F(WidgetsTest, WrappedTextGrowsInHeightAsItsWidthShrinks) {
  NVGcontext* ctx = s->nvgContext();
  auto* t = new Text(content, "one line");
  Vector2i natural = t->preferredSize(ctx);
  // A width wider than the single line changes nothing: the preferred size stays the unwrapped
  // one.
  t->setSize({300, 0});
  EXPECT_EQ(t->preferredSize(ctx), natural);

  // Two 40-character words plus " end" cannot fit on one line at 300 pixels. At 150 they must
  // break over more lines, so the height grows as the width shrinks.
  auto* longText = new Text(content, std::string(40, 'w') + " " + std::string(40, 'w') + " end");
  longText->setSize({300, 0});
  Vector2i wide = longText->preferredSize(ctx);
  longText->setSize({150, 0});
  Vector2i narrow = longText->preferredSize(ctx);
  EXPECT_LE(wide.x(), 300);
  EXPECT_LE(narrow.x(), 150);
  EXPECT_GT(narrow.y(), wide.y());
  EXPECT_GT(wide.y(), natural.y());

  auto* twoLines = new Text(content, "first\nsecond", false);
  // The newline must give a second line, checked as more than one and a half single-line heights.
  EXPECT_GT(twoLines->preferredSize(ctx).y(), natural.y() * 3 / 2);
}

TEST_F(WidgetsTest, SelectShowsPlaceholderUntilAnOptionIsPicked) {
  std::vector<std::string> picked;
  auto* sel = new Select(content, {"Off", "On"}, "Choose a mode");
  sel->setPosition({20, 100});
  sel->setSize({200, 34});
  sel->setOnChanged([&](const std::string& v) { picked.push_back(v); });
  // -1 means the placeholder is showing and no option is picked.
  EXPECT_EQ(sel->selectedIndex(), -1);
  clickOn(*s, sel);
  Overlay* menu = s->topOverlay();
  ASSERT_NE(menu, nullptr);
  // The second row of the list, just under the select.
  click(*s, 40, 100 + 34 + 4 + 4 + 34 + 10);
  EXPECT_EQ(picked, (std::vector<std::string>{"On"}));
  EXPECT_EQ(sel->selected(), "On");
  // The menu overlay may take several frames to go away, so events are pumped until none is on
  // top.
  test::pumpUntil(*s, [&] { return s->topOverlay() == nullptr; });
  EXPECT_EQ(s->topOverlay(), nullptr);
}

}  // namespace
}  // namespace kvn::kit
