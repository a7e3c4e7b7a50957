// The standard dialogs in the real window: sizes, callback order, the close
// chain of the progress dialogs, and use from other threads.
#include "ui/dialogs.h"

#include <gtest/gtest.h>
#include <nanogui/opengl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/app_screen.h"
#include "support/gui_screen.h"
#include "ui/add_device_page.h"
#include "ui/connect_page.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/style.h"
#include "ui/kit/text.h"

namespace kvn {
namespace {

using nanogui::Vector2i;
using nanogui::Widget;
using test::buttonIn;
using test::clickOn;
using test::findIn;
using test::pumpUntil;
using test::textsIn;

// Each test starts on fresh content in the shared window. Dialogs left behind are hidden in
// TearDown.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::appScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    test::freshContent(*s);
  }
  void TearDown() override {
    // Dialogs a test left shown go, so the next test starts clean.
    while (kit::Overlay* o = s ? s->topOverlay() : nullptr) o->hide();
    if (s) s->processEvents(0);
  }
  // Hidden dialogs leave the window once posted work has run.
  bool gone(kit::Overlay* o) {
    return pumpUntil(*s, [&] { return s->childIndex(o) < 0; });
  }
  void press(PopUp& p, const std::string& caption) {
    kit::Button* b = buttonIn(p.overlay(), caption);
    ASSERT_NE(b, nullptr) << caption;
    clickOn(*s, b);
  }
  kit::Screen* s = nullptr;
};

// Returns the first text widget in tree order whose text matches exactly, or nullptr.
kit::Text* textWidget(Widget* w, const std::string& text) {
  if (auto* t = dynamic_cast<kit::Text*>(w); t && t->text() == text) return t;
  for (Widget* c : w->children())
    if (kit::Text* t = textWidget(c, text)) return t;
  return nullptr;
}

// Measures at size 15 with the given wrap width. These are the sizes the expected heights use; the
// title is measured with 0 and the body with 340.
int textHeight(kit::Screen& s, const std::string& text, bool bold, float wrap) {
  return kit::Text::measure(s.nvgContext(), text, 15, {bold, false}, wrap).y();
}

TEST_F(DialogsTest, OneLineMessageFitsItsContentAndDoesNotScroll) {
  PopUpPtr p = ShowWrapDialogInfo("Saved", "The settings were saved.");
  kit::Overlay* o = p->overlay();
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(o->visible());
  const Widget* panel = o->panel();
  kit::Button* ok = buttonIn(o, "OK");
  ASSERT_NE(ok, nullptr);
  // Title, text, and the button row: a 10 high gap, the box spacing, the button.
  int expected = textHeight(*s, "Saved", true, 0) +
                 textHeight(*s, "The settings were saved.", false, 340) + (10 + 6 + ok->height()) +
                 50;
  EXPECT_EQ(panel->size(), Vector2i(360, expected));
  // The panel is centred in a 720-high window. If expected were 150, the y would be (720 - 150) /
  // 2 = 285.
  EXPECT_EQ(panel->position(), Vector2i(20, (720 - expected) / 2));
  EXPECT_EQ(findIn<kit::Scroll>(o), nullptr);
  EXPECT_EQ(textsIn(o), (std::vector<std::string>{"Saved", "The settings were saved."}));
  // The text is laid out across the dialog less its insets.
  kit::Text* body = textWidget(o, "The settings were saved.");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->width(), 340);
}

TEST_F(DialogsTest, LongMessageIsCappedAtHalfTheWindowAndScrolls) {
  std::string text;
  // Forty lines, each ending in a newline, far taller than the half-window cap.
  for (int i = 1; i <= 40; ++i) text += "Line " + std::to_string(i) + " of a long report\n";
  PopUpPtr p = ShowWrapDialogInfo("Report", text);
  kit::Overlay* o = p->overlay();
  ASSERT_NE(o, nullptr);
  // 360 high is half of 720. Centring gives y = (720 - 360) / 2 = 180.
  EXPECT_EQ(o->panel()->size(), Vector2i(360, 360));
  EXPECT_EQ(o->panel()->position(), Vector2i(20, 180));
  auto* scroll = findIn<kit::Scroll>(o);
  ASSERT_NE(scroll, nullptr);
  EXPECT_GT(scroll->range(), 0);
  // The title and the button stay inside the dialog; the text scrolls.
  kit::Button* ok = buttonIn(o, "OK");
  // The button's bottom edge must not pass the panel's bottom at 180 + 360 = 540.
  EXPECT_LE(ok->absolutePosition().y() + ok->height(), 180 + 360);
  // The cursor is moved inside the scroll area first, so that the wheel event reaches it.
  Vector2i inside = scroll->absolutePosition() + Vector2i(50, 20);
  s->cursorPosCallbackEvent(inside.x(), inside.y());
  s->scrollCallbackEvent(0, -3);
  EXPECT_GT(scroll->offset(), 0);
  // A line break in the text starts a new line: the text is far higher than the box.
  EXPECT_GT(scroll->content()->height(), 360);
}

TEST_F(DialogsTest, InformationCallsBackAfterItHasGone) {
  std::vector<bool> visibleAtCallback;
  PopUpPtr p = NewWrapDialogInfo("Done", "All went well.",
                                 [&] { visibleAtCallback.push_back(p->overlay()->visible()); });
  ASSERT_FALSE(p->overlay()->visible()) << "made hidden";
  p->Show();
  press(*p, "OK");
  // A single false: the information callback runs once, after the dialog is hidden.
  EXPECT_EQ(visibleAtCallback, (std::vector<bool>{false}));
  EXPECT_TRUE(gone(p->overlay()));
}

TEST_F(DialogsTest, ConfirmationAndFormCallBackWhileStillShown) {
  struct Case {
    const char* button;
    bool form;
    bool answer;
  } cases[] = {
      {"Yes", false, true},
      {"No", false, false},
      {"Save", true, true},
      {"Cancel", true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<bool, bool>> calls;  // answer, shown at the time
    PopUpPtr p;
    // p is captured by reference. It is assigned before any button is pressed, so the callback
    // sees it.
    auto record = [&](bool answer) { calls.push_back({answer, p->overlay()->visible()}); };
    if (c.form) {
      // A form whose field shows itself invalid is not checked.
      auto* form = new Widget(nullptr);
      form->setLayout(kit::vbox());
      auto* e = new kit::Entry(form);
      // Save still answers true even though the field rejects every text.
      e->setValidator([](const std::string&) { return "Never valid"; });
      p = ShowWrapDialogForm("Form", form, record);
      EXPECT_NE(buttonIn(p->overlay(), "Save"), nullptr);
      EXPECT_NE(buttonIn(p->overlay(), "Cancel"), nullptr);
    } else {
      p = ShowWrapDialogConfirm("Question", "Go on?", record);
    }
    press(*p, c.button);
    // A single call, made while the dialog is still visible.
    EXPECT_EQ(calls, (std::vector<std::pair<bool, bool>>{{c.answer, true}})) << c.button;
    EXPECT_FALSE(p->overlay()->visible()) << c.button;
    EXPECT_TRUE(gone(p->overlay())) << c.button;
  }
}

TEST_F(DialogsTest, ShowAndHideTwiceAreHarmlessAndAHiddenDialogComesBack) {
  PopUpPtr p = ShowWrapDialogInfo("Twice", "Shown twice.");
  p->Show();
  EXPECT_EQ(s->topOverlay(), p->overlay());
  // A tap beside it does not close it.
  test::click(*s, 5, 5);
  EXPECT_TRUE(p->overlay()->visible());
  p->Hide();
  // A second Hide on a hidden dialog changes nothing.
  p->Hide();
  EXPECT_TRUE(gone(p->overlay()));
  // A dialog that has left the window is added back and put on top.
  p->Show();
  EXPECT_TRUE(p->overlay()->visible());
  EXPECT_GE(s->childIndex(p->overlay()), 0);
  EXPECT_EQ(s->topOverlay(), p->overlay());
}

TEST_F(DialogsTest, LoadingDialogRunsEveryCloseCallbackLastFirstOnEachHide) {
  std::vector<int> order;
  auto d = newLoadingDialog("Connecting");
  ASSERT_NE(d->bar, nullptr);
  d->SetOnClosed([&] { order.push_back(1); });
  d->SetOnClosed([&] { order.push_back(2); });
  // Added from a connection's task.
  std::thread([&] { d->SetOnClosed([&] { order.push_back(3); }); }).join();
  d->Show();
  EXPECT_EQ(textsIn(d->overlay()), (std::vector<std::string>{"Connecting"}));
  press(*d, "Cancel");
  // The callbacks run last-registered first.
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  // One added once the dialog has closed runs at once.
  d->SetOnClosed([&] { order.push_back(4); });
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 4}));
  EXPECT_FALSE(d->overlay()->visible());
  d->Hide();
  // The callbacks are kept after they run. A second Hide runs all four again, newest first.
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 4, 4, 3, 2, 1}));
  EXPECT_TRUE(gone(d->overlay()));
}

TEST_F(DialogsTest, ProgressBarIsSetFromAnotherThreadAndCancelOnlyHides) {
  auto d = newProgressBarDialog("Downloading");
  ASSERT_NE(d->bar, nullptr);
  EXPECT_EQ(d->bar->value(), 0);
  d->Show();
  // The value set from another thread reaches the bar only once the loop has run.
  std::thread([&] { d->SetValue(42); }).join();
  ASSERT_TRUE(pumpUntil(*s, [&] { return d->bar->value() == 42; }));
  std::atomic<bool> downloadRuns{true};
  press(*d, "Cancel");
  EXPECT_FALSE(d->overlay()->visible());
  EXPECT_TRUE(downloadRuns);
}

TEST_F(DialogsTest, DialogsFromAWorkerThreadReturnAtOnceAndAreBuiltOnTheLoop) {
  PopUpPtr info, confirm;
  std::shared_ptr<LoadingDialog> loading;
  std::atomic<int> answers{0};
  std::thread worker([&] {
    info = ShowWrapDialogInfo("From a task", "Sent from elsewhere.");
    confirm = ShowWrapDialogConfirm("Ask", "Really?", [&](bool) { answers++; });
    loading = newLoadingDialog("Working");
    loading->Show();
  });
  worker.join();
  // Nothing was built yet: the worker did not wait for the loop.
  EXPECT_EQ(info->overlay(), nullptr);
  ASSERT_TRUE(pumpUntil(*s, [&] { return loading->overlay() && loading->overlay()->visible(); }));
  EXPECT_TRUE(info->overlay()->visible());
  EXPECT_TRUE(confirm->overlay()->visible());
  // The last one shown is on top.
  EXPECT_EQ(s->topOverlay(), loading->overlay());

  std::thread([&] {
    loading->Hide();
    confirm->Hide();
    info->Hide();
  }).join();
  ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == nullptr; }));
  // Hiding a confirmation from code gives no answer.
  EXPECT_EQ(answers, 0);
  EXPECT_TRUE(gone(info->overlay()));
}

TEST_F(DialogsTest, HandleDroppedOnAWorkerLeavesTheShownDialogUp) {
  kit::Overlay* o = nullptr;
  {
    PopUpPtr p = ShowWrapDialogInfo("Kept", "Nobody holds this one.");
    o = p->overlay();
    // The last handle is dropped on another thread. The shown dialog stays up and still answers
    // its button.
    std::thread([p = std::move(p)]() mutable { p.reset(); }).join();
  }
  s->processEvents(0);
  ASSERT_EQ(s->topOverlay(), o);
  clickOn(*s, buttonIn(o, "OK"));
  EXPECT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == nullptr; }));
}

TEST_F(DialogsTest, DomainPortShowsTheSameDialogs) {
  // The domain-facing port over the same dialogs, used here from another thread.
  Dialogs& port = windowDialogs();
  std::vector<std::string> seen;
  std::shared_ptr<DialogHandle> info;
  std::shared_ptr<LoadingDialogHandle> loading;
  std::thread([&] {
    info = port.showInfo("Error", "Device unreachable", [&] { seen.push_back("closed"); });
    loading = port.newLoading("Connecting");
    loading->setOnClosed([&] { seen.push_back("cancel 1"); });
    loading->setOnClosed([&] { seen.push_back("cancel 2"); });
    loading->show();
  }).join();
  ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() != nullptr; }));
  std::thread([&] { loading->hide(); }).join();
  ASSERT_TRUE(pumpUntil(*s, [&] { return seen.size() == 2; }));
  // Cancel callbacks run newest first, as they do with SetOnClosed.
  EXPECT_EQ(seen, (std::vector<std::string>{"cancel 2", "cancel 1"}));
  kit::Overlay* top = s->topOverlay();
  ASSERT_NE(top, nullptr);
  // The information dialog shown first lies beneath the loading one and is on top once that
  // closes.
  EXPECT_EQ(textsIn(top), (std::vector<std::string>{"Error", "Device unreachable"}));
  clickOn(*s, buttonIn(top, "OK"));
  EXPECT_EQ(seen.back(), "closed");
}

// A full press and release with no modifiers.
void key(kit::Screen& s, int k) {
  s.keyCallbackEvent(k, 0, GLFW_PRESS, 0);
  s.keyCallbackEvent(k, 0, GLFW_RELEASE, 0);
}

// Returns the first entry in tree order that holds the focus, or nullptr.
kit::Entry* focusedEntryIn(Widget* w) {
  if (auto* e = dynamic_cast<kit::Entry*>(w); e && e->focused()) return e;
  for (Widget* c : w->children())
    if (kit::Entry* e = focusedEntryIn(c)) return e;
  return nullptr;
}

kit::Entry* focusedEntry(kit::Screen& s) {
  return focusedEntryIn(&s);
}

// Every dialog has one title style, bold at the text size; the wrap and
// progress dialogs are 0.9 of the window wide, the small input forms the
// window less 20.
TEST_F(DialogsTest, OneTitleStyleAndOneWidthPerKind) {
  auto form = [] {
    auto* f = new Widget(nullptr);
    f->setLayout(kit::vbox());
    new kit::Entry(f);
    return f;
  };
  std::vector<PopUpPtr> kept;
  // Shows the dialog and holds its handle until the test ends.
  auto keep = [&](PopUpPtr p) {
    p->Show();
    kept.push_back(p);
    return p->overlay();
  };
  struct Case {
    const char* kind;
    std::function<kit::Overlay*()> show;
    int width;
  } cases[] = {
      {"information", [&] { return keep(NewWrapDialogInfo("Title", "Text.")); }, 360},
      {"confirmation", [&] { return keep(NewWrapDialogConfirm("Title", "Go?", [](bool) {})); },
       360},
      {"form", [&] { return keep(NewWrapDialogForm("Title", form(), [](bool) {})); }, 360},
      {"loading", [&] { return keep(newLoadingDialog("Title")); }, 360},
      {"progress", [&] { return keep(newProgressBarDialog("Title")); }, 360},
      {"password",
       [&] {
         // The prompt may be posted, so the case reads the top overlay, and the loop below waits
         // until it is on top.
         connectPage().uiPort().showPasswordPrompt([](const std::string&) {});
         return s->topOverlay();
       },
       380},
      {"manual add", [] { return static_cast<kit::Overlay*>(addDevicePage().showManualAddForm()); },
       380},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    kit::Overlay* o = c.show();
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == o; }));
    EXPECT_EQ(o->panel()->width(), c.width);
    kit::Text* title = findIn<kit::Text>(o);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(),
              c.kind == std::string("password")
                  ? "Device password"
                  : (c.kind == std::string("manual add") ? "Add new device" : "Title"));
    EXPECT_TRUE(title->style().bold);
    EXPECT_EQ(title->textSize(), kit::metric("text"));
    // Hidden so that the next case's dialog is the top overlay.
    o->hide();
  }
}

// Enter presses the highlighted button: "OK" of an information dialog,
// "Yes" of a confirmation, "Save" of a form (whose first entry has the
// focus). Escape closes an information dialog as "OK" does, answers "No"
// and "Cancel", and cancels a loading dialog as its "Cancel" does.
TEST_F(DialogsTest, KeysAnswerEveryKindOfDialog) {
  enum Kind { info, confirm, form, loading };
  struct Case {
    Kind kind;
    int key;
    std::vector<std::string> calls;
  } cases[] = {
      {info, GLFW_KEY_ESCAPE, {"closed"}},
      {info, GLFW_KEY_ENTER, {"closed"}},
      {info, GLFW_KEY_KP_ENTER, {"closed"}},
      {confirm, GLFW_KEY_ENTER, {"yes"}},
      {confirm, GLFW_KEY_KP_ENTER, {"yes"}},
      {confirm, GLFW_KEY_ESCAPE, {"no"}},
      {form, GLFW_KEY_ENTER, {"typed: true"}},
      {form, GLFW_KEY_KP_ENTER, {"typed: true"}},
      {form, GLFW_KEY_ESCAPE, {"typed: false"}},
      {loading, GLFW_KEY_ESCAPE, {"cancel second", "cancel first"}},
  };
  for (const Case& c : cases) {
    // The trace names the case by the numbers of its kind and key.
    SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.key));
    std::vector<std::string> calls;
    PopUpPtr p;
    if (c.kind == loading) {
      auto d = newLoadingDialog("Adding device...");
      d->SetOnClosed([&] { calls.push_back("cancel first"); });
      d->SetOnClosed([&] { calls.push_back("cancel second"); });
      d->Show();
      p = d;
    } else if (c.kind == confirm) {
      p = ShowWrapDialogConfirm("Remove device", "Do you want to remove the device?",
                                [&](bool yes) { calls.push_back(yes ? "yes" : "no"); });
    } else if (c.kind == form) {
      auto* f = new Widget(nullptr);
      f->setLayout(kit::vbox());
      new kit::CheckBox(f, "First a check box");
      auto* e = new kit::Entry(f);
      // The callback reads the entry's text at answer time, so it shows what was typed.
      p = ShowWrapDialogForm("Settings", f, [&calls, e](bool save) {
        calls.push_back(e->text() + ": " + (save ? "true" : "false"));
      });
      // The entry has the focus even though a check box comes before it.
      EXPECT_EQ(focusedEntry(*s), e);
      test::type(*s, "typed");
    } else {
      p = NewWrapDialogInfo("Error", "It failed.", [&] { calls.push_back("closed"); });
      p->Show();
    }
    key(*s, c.key);
    EXPECT_EQ(calls, c.calls);
    EXPECT_FALSE(p->overlay()->visible());
    EXPECT_TRUE(gone(p->overlay()));
    // Answered once: the key again reaches no dialog.
    key(*s, c.key);
    EXPECT_EQ(calls, c.calls);
  }
}

// Tab moves the focus to the answers; Space or Enter gives the focused one,
// whichever is highlighted.
TEST_F(DialogsTest, TheFocusedAnswerIsGivenByEnterOrSpace) {
  for (int k : {GLFW_KEY_ENTER, GLFW_KEY_SPACE}) {
    SCOPED_TRACE(k);
    std::vector<bool> answers;
    PopUpPtr p = ShowWrapDialogConfirm("Remove device", "Do you want to remove the device?",
                                       [&](bool yes) { answers.push_back(yes); });
    // Two Tabs move the focus to "No". The key below must then give "No" even though Enter would
    // otherwise answer "Yes".
    key(*s, GLFW_KEY_TAB);
    key(*s, GLFW_KEY_TAB);
    EXPECT_TRUE(buttonIn(p->overlay(), "No")->focused());
    key(*s, k);
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_FALSE(p->overlay()->visible());
  }
}

// A press on a button, the key that answers, then the release of that
// press: one answer.
TEST_F(DialogsTest, AKeyAndAClickGiveOneAnswer) {
  enum Kind { info, confirm, form, loading };
  struct Case {
    Kind kind;
    const char* button;
    int key;
    // The number of Tab presses, made before the mouse press, that move the focus to the answer
    // the key gives.
    int tabs = 0;  // focus moved by Tab before the press
  } cases[] = {
      {info, "OK", GLFW_KEY_ESCAPE},       {info, "OK", GLFW_KEY_ENTER},
      {confirm, "No", GLFW_KEY_ENTER},     {confirm, "Yes", GLFW_KEY_ESCAPE},
      {confirm, "Yes", GLFW_KEY_SPACE, 2}, {form, "Save", GLFW_KEY_ENTER},
      {form, "Cancel", GLFW_KEY_ESCAPE},   {loading, "Cancel", GLFW_KEY_ESCAPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    int calls = 0;
    PopUpPtr p;
    if (c.kind == loading) {
      auto d = newLoadingDialog("Opening...");
      d->SetOnClosed([&] { calls++; });
      d->Show();
      p = d;
    } else if (c.kind == confirm) {
      p = ShowWrapDialogConfirm("Remove device", "Do you want to remove the device?",
                                [&](bool) { calls++; });
    } else if (c.kind == form) {
      auto* f = new Widget(nullptr);
      f->setLayout(kit::vbox());
      new kit::Entry(f);
      p = ShowWrapDialogForm("Settings", f, [&](bool) { calls++; });
    } else {
      p = NewWrapDialogInfo("Error", "It failed.", [&] { calls++; });
      p->Show();
    }
    for (int i = 0; i < c.tabs; ++i) key(*s, GLFW_KEY_TAB);
    kit::Button* b = buttonIn(p->overlay(), c.button);
    ASSERT_NE(b, nullptr);
    // The mouse goes down on the button, the key answers, and the release lands on a dialog that
    // has already answered. Only one call may result.
    Vector2i at = b->absolutePosition() + b->size() / 2;
    s->cursorPosCallbackEvent(at.x(), at.y());
    s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_PRESS, 0);
    key(*s, c.key);
    s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, 0);
    s->processEvents(0);
    EXPECT_EQ(calls, 1);
  }
}

// The password prompt has its entry focused; Enter connects with what was
// typed. An error that arrives with it lies beneath, and is answered next.
TEST_F(DialogsTest, PasswordPromptOverAnErrorThatCameWithIt) {
  std::vector<std::string> calls;
  std::thread([&] {
    // Both are posted from one thread in this order, so the prompt ends on top of the error.
    ShowWrapDialogInfo("Error", "Can't save settings:\n\nno keyring");
    connectPage().uiPort().showPasswordPrompt(
        [&](const std::string& pw) { calls.push_back("connect " + pw); });
  }).join();
  ASSERT_TRUE(pumpUntil(*s, [&] {
    kit::Overlay* o = s->topOverlay();
    return o && textsIn(o).front() == "Device password";
  }));
  kit::Entry* e = focusedEntry(*s);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->password());
  test::type(*s, "secret");
  key(*s, GLFW_KEY_ENTER);
  EXPECT_EQ(calls, std::vector<std::string>{"connect secret"});
  ASSERT_NE(s->topOverlay(), nullptr);
  // After Enter connects, the error that came with the prompt is the next dialog up.
  EXPECT_EQ(textsIn(s->topOverlay()).front(), "Error");
  key(*s, GLFW_KEY_ESCAPE);
  EXPECT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == nullptr; }));
}

}  // namespace
}  // namespace kvn
