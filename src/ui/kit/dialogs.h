// Things that lie over the whole window: the modal pop-up and the dialogs
// built on it, and the option list of a select.
#pragma once

#include <nanogui/window.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kvn::kit {

class Screen;
class Select;
class Text;
class Button;
class Entry;

// Covers the whole canvas and takes every mouse event and key meant for
// what lies beneath. Its panel, centred unless anchored, holds the content.
// Made hidden; made on the event loop's thread.
class Overlay : public nanogui::Window {
 public:
  Overlay(Screen* screen, bool dim, bool closeOnOutsideTap);
  ~Overlay() override;

  // The content goes in here; its one child fills it, inside the padding.
  nanogui::Widget* panel() { return mPanel; }
  void setPanelPadding(int padding) { mPadding = padding; }
  // A fixed panel size; 0 on an axis: the content's minimum on that axis.
  void setPanelSize(const nanogui::Vector2i& s) { mPanelSize = s; }
  void setPanelMinWidth(int w) { mPanelMinWidth = w; }
  // Top-left of the panel in canvas coordinates instead of centred.
  void setPanelAnchor(const nanogui::Vector2i& p) { mAnchor = p, mAnchored = true; }
  nanogui::Vector2i panelMinSize(NVGcontext* ctx) const;

  // Harmless when already shown or hidden; showing again leaves it where it
  // lies among the other dialogs. Shown, it lies on top with its first
  // entry focused; hidden, the focus goes back where it was.
  virtual void show();
  virtual void hide();
  Screen* kitScreen() { return mScreen; }

  // What Enter (either key) and Escape do while it lies on top; none by
  // default. True when the key had an action.
  void setOnEnter(std::function<void()> f) { mOnEnter = std::move(f); }
  void setOnEscape(std::function<void()> f) { mOnEscape = std::move(f); }
  bool answerKey(int key);
  // The focus goes to its first entry, else to itself.
  void takeFocus();

  void performLayout(NVGcontext* ctx) override;
  void draw(NVGcontext* ctx) override;
  bool mouseButtonEvent(const nanogui::Vector2i& p, int button, bool down, int modifiers) override;
  bool mouseMotionEvent(const nanogui::Vector2i& p, const nanogui::Vector2i& rel, int button,
                        int modifiers) override;
  bool mouseDragEvent(const nanogui::Vector2i& p, const nanogui::Vector2i& rel, int button,
                      int modifiers) override;
  bool scrollEvent(const nanogui::Vector2i& p, const nanogui::Vector2f& rel) override;
  nanogui::Vector2i preferredSize(NVGcontext*) const override { return mSize; }

 private:
  Screen* mScreen;
  nanogui::Widget* mPanel;
  bool mDim, mCloseOnOutside;
  int mPadding = 16;
  nanogui::Vector2i mPanelSize{0, 0};
  int mPanelMinWidth = 0;
  nanogui::Vector2i mAnchor{0, 0};
  bool mAnchored = false;
  std::function<void()> mOnEnter, mOnEscape;
  // What had the focus before it showed; it gets it back once hidden.
  nanogui::ref<nanogui::Widget> mFocusBefore;
};

// The width of the dialogs whose size no caller gives: 0.9 of the window's.
int dialogWidth(const Screen* screen);

// The bold title every dialog starts with.
Text* makeDialogTitle(nanogui::Widget* parent, const std::string& text);

// The option list of a select, under it (or above when there is no room).
// A tap outside closes it; it removes itself once closed.
class Menu : public Overlay {
 public:
  Menu(Screen* screen, Select* select);
  void hide() override;
};

// Title, content and a dismiss button, centred and modal. Hiding it, by the
// button or by the program, runs the close callback every time.
class CustomDialog : public Overlay {
 public:
  CustomDialog(Screen* screen, const std::string& title, const std::string& dismissText);
  // The content's container; its one child fills it.
  nanogui::Widget* body() { return mBody; }
  void setOnClosed(std::function<void()> f) { mOnClosed = std::move(f); }
  void setDismissText(const std::string& text);
  Button* dismissButton() { return mDismiss; }
  void show() override;
  void hide() override;

 private:
  nanogui::Widget* mBody;
  Button* mDismiss;
  std::function<void()> mOnClosed;
};

// Labelled rows, a dismiss and a confirm button. Confirm is enabled only
// while every entry's validator passes. A button hides the dialog, then
// calls back with true (confirm) or false (dismiss).
class FormDialog : public Overlay {
 public:
  FormDialog(Screen* screen, const std::string& title, const std::string& confirmText,
             const std::string& dismissText, std::function<void(bool)> onResult);
  // Row fields are made with this parent, then added with addRow.
  nanogui::Widget* form() { return mForm; }
  void addRow(const std::string& label, nanogui::Widget* field);
  Entry* addEntry(const std::string& label, const std::string& placeholder = "");
  Button* confirmButton() { return mConfirm; }
  Button* dismissButton() { return mDismissBtn; }
  bool allValid() const;
  void show() override;

 private:
  void refreshConfirm();
  void finish(bool confirmed);
  bool mAnswered = false;  // one answer per showing
  nanogui::Widget* mForm;
  Button* mConfirm;
  Button* mDismissBtn;
  std::vector<Entry*> mEntries;
  std::function<void(bool)> mOnResult;
};

}  // namespace kvn::kit
