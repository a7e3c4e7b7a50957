/*
 * Fakes the dialogs port: each dialog shown is logged as a DialogRecord. Confirmations get a
 * preset answer, and information dialogs stay open while counting how often the program hides
 * them. Loading dialogs are RecordingLoading handles that can act out a Cancel press at a chosen
 * close-callback attachment. Callbacks and the observer run outside the mutexes, so they may call
 * back into these objects.
 */
#include "support/recording_dialogs.h"

namespace kvn::test {
namespace {

class NullHandle : public DialogHandle {
 public:
  void hide() override {}
};

class CountingHandle : public DialogHandle {
 public:
  explicit CountingHandle(std::shared_ptr<std::atomic<size_t>> hidden)
      : hidden_(std::move(hidden)) {}
  void hide() override {
    // exchange makes only the first hide of a handle count, however often it is called.
    if (!done_.exchange(true)) ++*hidden_;
  }

 private:
  std::shared_ptr<std::atomic<size_t>> hidden_;
  std::atomic<bool> done_{false};
};

}  // namespace

void RecordingLoading::show() {
  std::lock_guard g(mutex_);
  shown_ = true;
}

void RecordingLoading::hide() {
  std::vector<std::function<void()>> fs;
  {
    std::lock_guard g(mutex_);
    hidden_ = true;
    // Callbacks are copied and run after the lock is released, so one may add another callback or
    // query this handle without deadlock; each call to hide runs all of them again.
    fs = callbacks_;
  }
  for (auto it = fs.rbegin(); it != fs.rend(); ++it) (*it)();
}

void RecordingLoading::setOnClosed(std::function<void()> f) {
  std::function<bool()> cancelFirst;
  {
    std::lock_guard g(mutex_);
    // The hook is asked only while the dialog is shown and not yet hidden, and it is called
    // outside the lock. When it returns true, hide() runs the earlier callbacks before f is added,
    // and f then runs at once below.
    if (shown_ && !hidden_) cancelFirst = cancelBeforeAttach_;
  }
  if (cancelFirst && cancelFirst()) hide();
  bool closed;
  {
    std::lock_guard g(mutex_);
    closed = hidden_;
    callbacks_.push_back(f);
  }
  // As the window's dialog does: one added once closed runs at once.
  if (closed && f) f();
}

void RecordingLoading::setCancelBeforeAttach(std::function<bool()> f) {
  std::lock_guard g(mutex_);
  cancelBeforeAttach_ = std::move(f);
}

bool RecordingLoading::shown() const {
  std::lock_guard g(mutex_);
  return shown_;
}

bool RecordingLoading::hidden() const {
  std::lock_guard g(mutex_);
  return hidden_;
}

void RecordingDialogs::record(DialogRecord r) {
  std::function<void(const DialogRecord&)> observer;
  {
    std::lock_guard g(mutex_);
    observer = observer_;
  }
  // The observer is copied under the lock and called without it, before the record is stored and
  // waiters in waitFor are woken.
  if (observer) observer(r);
  std::lock_guard g(mutex_);
  records_.push_back(std::move(r));
  changed_.notify_all();
}

std::shared_ptr<DialogHandle> RecordingDialogs::showInfo(const std::string& title,
                                                         const std::string& text,
                                                         std::function<void()> onClosed) {
  record({DialogRecord::Kind::info, title, text});
  (void)onClosed;  // the dialog stays open: nobody presses "OK"
  return std::make_shared<CountingHandle>(infoHidden_);
}

std::shared_ptr<DialogHandle> RecordingDialogs::showConfirm(const std::string& title,
                                                            const std::string& question,
                                                            std::function<void(bool)> onAnswer) {
  record({DialogRecord::Kind::confirm, title, question});
  std::optional<bool> answer;
  {
    std::lock_guard g(mutex_);
    answer = confirmAnswer_;
  }
  // With an answer set, onAnswer runs on the caller's thread before showConfirm returns.
  if (answer && onAnswer) onAnswer(*answer);
  return std::make_shared<NullHandle>();
}

std::shared_ptr<LoadingDialogHandle> RecordingDialogs::newLoading(const std::string& title) {
  auto h = std::make_shared<RecordingLoading>();
  h->setCancelBeforeAttach([n = attachesToCancel_] {
    // Decrements the shared count only while it is positive; compare_exchange_weak reloads left
    // when it fails. Only the call that moves the count from 1 to 0 returns true: after
    // cancelAtAttach(2), the first attach goes 2 to 1 and returns false, the second goes 1 to 0
    // and returns true, and later ones return false.
    int left = n->load();
    while (left > 0 && !n->compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
  });
  record({DialogRecord::Kind::loading, title, ""});
  std::lock_guard g(mutex_);
  loadings_.push_back(h);
  return h;
}

void RecordingDialogs::cancelAtAttach(int n) {
  *attachesToCancel_ = n;
}

void RecordingDialogs::setConfirmAnswer(std::optional<bool> answer) {
  std::lock_guard g(mutex_);
  confirmAnswer_ = answer;
}

void RecordingDialogs::setObserver(std::function<void(const DialogRecord&)> f) {
  std::lock_guard g(mutex_);
  observer_ = std::move(f);
}

std::vector<DialogRecord> RecordingDialogs::records() const {
  std::lock_guard g(mutex_);
  return records_;
}

std::vector<std::string> RecordingDialogs::lines() const {
  std::lock_guard g(mutex_);
  std::vector<std::string> out;
  for (auto& r : records_)
    if (r.kind != DialogRecord::Kind::loading) out.push_back(r.line());
  return out;
}

std::vector<std::string> RecordingDialogs::take() {
  std::vector<std::string> out = lines();
  std::lock_guard g(mutex_);
  // Loading records are cleared too, though lines() leaves them out.
  records_.clear();
  return out;
}

std::vector<std::shared_ptr<RecordingLoading>> RecordingDialogs::loadings() const {
  std::lock_guard g(mutex_);
  return loadings_;
}

bool RecordingDialogs::waitFor(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return records_.size() >= n; });
}

}  // namespace kvn::test
