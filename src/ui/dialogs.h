// The standard dialogs over the window: the wrap dialog and its information,
// confirmation and form kinds, and the loading and progress-bar dialogs.
//
// Every function and method here may be called from any thread. Widgets are
// built, shown and hidden on the event loop's thread: a call from another
// thread returns its handle at once and posts the work there, in call order.
#pragma once

#include <nanogui/widget.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace kvn {

namespace kit {
class Overlay;
class CustomDialog;
class BusyBar;
class ProgressBar;
}  // namespace kit

// The inset of the wrap dialog's content inside its frame.
inline constexpr int wrapDialogPadding = 10;

// A modal dialog over the window, held by whoever wants to hide it later.
// Showing or hiding twice is harmless. A hidden dialog leaves the window's
// widget tree; it comes back when shown again.
class PopUp : public std::enable_shared_from_this<PopUp> {
 public:
  virtual ~PopUp();
  PopUp() = default;
  PopUp(const PopUp&) = delete;
  PopUp& operator=(const PopUp&) = delete;

  virtual void Show();
  virtual void Hide();

  // Event loop thread only: the dialog's widget, null while its building is
  // still posted.
  kit::Overlay* overlay() const { return overlay_.get(); }

  // Runs fn with the built dialog on the event loop's thread: now when
  // called there with nothing of this dialog pending, else posted.
  void whenBuilt(std::function<void(PopUp&)> fn);

 protected:
  // make runs on the event loop's thread and gives the dialog's widget.
  void build(std::function<kit::Overlay*()> make);
  void showNow();
  void hideNow();

 private:
  mutable nanogui::ref<kit::Overlay> overlay_;  // loop thread only
  std::atomic<int> pending_{0};                 // posted calls not run yet
};

using PopUpPtr = std::shared_ptr<PopUp>;

// Builds and sizes a wrap dialog, hidden: the title in bold, the content
// word-wrapped to 0.9 of the window's width, the bottom row centred under
// it. The height fits the content up to half the window's height; only
// beyond that the content scrolls. Takes content and bottomRow (made
// without a parent).
PopUpPtr NewWrapDialog(const std::string& title, nanogui::Widget* content,
                       nanogui::Widget* bottomRow);

// "OK": the dialog hides, then onClosed runs.
PopUpPtr NewWrapDialogInfo(const std::string& title, const std::string& text,
                           std::function<void()> onClosed = {});
PopUpPtr ShowWrapDialogInfo(const std::string& title, const std::string& text);

// "Yes" / "No": onAnswer(true / false) runs, then the dialog hides.
PopUpPtr NewWrapDialogConfirm(const std::string& title, const std::string& question,
                              std::function<void(bool)> onAnswer);
PopUpPtr ShowWrapDialogConfirm(const std::string& title, const std::string& question,
                               std::function<void(bool)> onAnswer);

// "Save" / "Cancel" under the caller's form: onResult(true / false) runs,
// then the dialog hides. The form is not checked before calling back.
PopUpPtr NewWrapDialogForm(const std::string& title, nanogui::Widget* form,
                           std::function<void(bool)> onResult);
PopUpPtr ShowWrapDialogForm(const std::string& title, nanogui::Widget* form,
                            std::function<void(bool)> onResult);

// The toolkit's custom dialog with a bar under the title and "Cancel".
// "Cancel" does what Hide does: hide, then run every close callback, the
// one added last first. Callbacks stay, so each later Hide runs them all
// again.
class ProgressDialog : public PopUp {
 public:
  ProgressDialog();
  void SetOnClosed(std::function<void()> f);
  void SetDismissText(const std::string& text);
  // Lays the dialog out again; gives it a fixed size; its minimum size.
  void Refresh();
  void Resize(const nanogui::Vector2i& size);
  nanogui::Vector2i MinSize();
  kit::CustomDialog* dialog() const;

  // For the makers below: builds the dialog with makeBar's bar in its body.
  void buildDialog(const std::string& title, std::function<void(nanogui::Widget* body)> makeBar);

 private:
  struct Chain;
  std::shared_ptr<Chain> chain_;
};

class LoadingDialog : public ProgressDialog {
 public:
  kit::BusyBar* bar = nullptr;  // loop thread; set once built
};

class ProgressBarDialog : public ProgressDialog {
 public:
  kit::ProgressBar* bar = nullptr;  // loop thread; set once built; 0 to 100
  // Any thread: sets the bar's value (a percentage).
  void SetValue(double percent);
};

std::shared_ptr<LoadingDialog> newLoadingDialog(const std::string& title);
std::shared_ptr<ProgressBarDialog> newProgressBarDialog(const std::string& title);

// The dialogs port of the domain code, over the dialogs above.
Dialogs& windowDialogs();

}  // namespace kvn
