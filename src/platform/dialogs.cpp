/*
 * Provides fallback dialogs that only write a log line and hand out handles that show nothing,
 * until setDialogs() installs another Dialogs through an atomic pointer that dialogs() reads on
 * every call.
 */
#include "platform/dialogs.h"

#include <atomic>
#include <vector>

#include "platform/log.h"
#include "platform/mutex.h"

namespace kvn {
namespace {

// mutex_, a leaf, guards the close callbacks; they run with it released.
class LoggedHandle : public LoadingDialogHandle {
 public:
  void show() override {}
  // The callbacks are copied under mutex_ and run after it is released, newest first, so a
  // callback may call setOnClosed on this handle without deadlock; every hide runs all of them
  // again.
  void hide() override {
    std::vector<std::function<void()>> fs;
    {
      MutexLock lock(mutex_);
      fs = callbacks_;
    }
    for (auto it = fs.rbegin(); it != fs.rend(); ++it) (*it)();
  }
  void setOnClosed(std::function<void()> f) override {
    MutexLock lock(mutex_);
    callbacks_.push_back(std::move(f));
  }

 private:
  Mutex mutex_;
  std::vector<std::function<void()>> callbacks_ GUARDED_BY(mutex_);
};

class LoggedDialogs : public Dialogs {
 public:
  std::shared_ptr<DialogHandle> showInfo(const std::string& title, const std::string& text,
                                         std::function<void()>) override {
    logLine("dialog: " + title + ": " + text);
    return std::make_shared<LoggedHandle>();
  }
  std::shared_ptr<DialogHandle> showConfirm(const std::string& title, const std::string& question,
                                            std::function<void(bool)>) override {
    logLine("dialog: " + title + ": " + question);
    return std::make_shared<LoggedHandle>();
  }
  std::shared_ptr<LoadingDialogHandle> newLoading(const std::string&) override {
    return std::make_shared<LoggedHandle>();
  }
};

std::atomic<Dialogs*> current{nullptr};

}  // namespace

Dialogs& dialogs() {
  static auto* fallback = new LoggedDialogs;  // never destroyed
  // A null pointer, before any install or after setDialogs(nullptr), selects the logging fallback.
  Dialogs* d = current.load();
  return d ? *d : *fallback;
}

void setDialogs(Dialogs* d) {
  current.store(d);
}

}  // namespace kvn
