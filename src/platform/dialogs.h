#pragma once
#include <functional>
#include <memory>
#include <string>

namespace kvn {

// A dialog on screen that its owner may hide later. Hiding twice is harmless.
class DialogHandle {
 public:
  virtual ~DialogHandle() = default;
  virtual void hide() = 0;
};

// The loading dialog: an indeterminate bar and "Cancel". Every hide, also the
// one "Cancel" does, runs all close callbacks, the one added last first.
class LoadingDialogHandle : public DialogHandle {
 public:
  virtual void show() = 0;
  virtual void setOnClosed(std::function<void()> f) = 0;
};

// The standard dialogs as the domain code sees them. Callable from any
// thread; the UI posts the work to the event loop and returns at once.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Information dialog with "OK"; the callback runs after it has gone.
  virtual std::shared_ptr<DialogHandle> showInfo(const std::string& title, const std::string& text,
                                                 std::function<void()> onClosed = {}) = 0;
  // Confirmation with "Yes" / "No"; the callback runs before it hides.
  virtual std::shared_ptr<DialogHandle> showConfirm(const std::string& title,
                                                    const std::string& question,
                                                    std::function<void(bool)> onAnswer) = 0;
  // Made, not shown.
  virtual std::shared_ptr<LoadingDialogHandle> newLoading(const std::string& title) = 0;
};

// The process-wide dialogs. Until the UI installs its own, dialogs are
// written to the log, so nothing is lost in tools and early start-up.
Dialogs& dialogs();
void setDialogs(Dialogs* d);  // not owned; lives for the whole run

}  // namespace kvn
