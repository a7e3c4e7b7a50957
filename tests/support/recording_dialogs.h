#pragma once
// A Dialogs port that records what it is asked to show.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace kvn::test {

struct DialogRecord {
  enum class Kind { info, confirm, loading };
  Kind kind;
  std::string title;
  std::string text;  // empty for loading dialogs
  // "Title|text", the form most tests compare.
  std::string line() const { return title + "|" + text; }
};

// A loading dialog that tests can cancel like the user would.
class RecordingLoading : public LoadingDialogHandle {
 public:
  void show() override;
  void hide() override;  // runs the close callbacks, the last added first
  void setOnClosed(std::function<void()> f) override;  // at once when already hidden
  bool shown() const;
  bool hidden() const;
  // Asked at each close callback added while shown; true: "Cancel" is
  // pressed just before that callback is added.
  void setCancelBeforeAttach(std::function<bool()> f);

 private:
  mutable std::mutex mutex_;
  bool shown_ = false, hidden_ = false;
  std::vector<std::function<void()>> callbacks_;
  std::function<bool()> cancelBeforeAttach_;
};

class RecordingDialogs : public Dialogs {
 public:
  std::shared_ptr<DialogHandle> showInfo(const std::string& title, const std::string& text,
                                         std::function<void()> onClosed = {}) override;
  std::shared_ptr<DialogHandle> showConfirm(const std::string& title, const std::string& question,
                                            std::function<void(bool)> onAnswer) override;
  std::shared_ptr<LoadingDialogHandle> newLoading(const std::string& title) override;

  // Confirmations are answered at once with this; nullopt leaves them open.
  void setConfirmAnswer(std::optional<bool> answer);
  // The n-th close callback added to a shown loading dialog (counted over
  // all of them, from 1) comes just after the user pressed "Cancel": the
  // dialog is hidden first. 0: never.
  void cancelAtAttach(int n);
  // Runs on the showing thread for every dialog, before it is recorded.
  void setObserver(std::function<void(const DialogRecord&)> f);

  std::vector<DialogRecord> records() const;
  std::vector<std::string> lines() const;  // info and confirm only
  std::vector<std::string> take();         // lines(), and forget them
  std::vector<std::shared_ptr<RecordingLoading>> loadings() const;
  // Information dialogs hidden by the program so far.
  size_t infoHidden() const { return *infoHidden_; }
  // Waits (real time, bounded) until at least n records exist.
  bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void record(DialogRecord r);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<DialogRecord> records_;
  std::vector<std::shared_ptr<RecordingLoading>> loadings_;
  std::optional<bool> confirmAnswer_;
  std::function<void(const DialogRecord&)> observer_;
  std::shared_ptr<std::atomic<int>> attachesToCancel_ = std::make_shared<std::atomic<int>>(0);
  // Outlives this object: a handle may be hidden after a test ends.
  std::shared_ptr<std::atomic<size_t>> infoHidden_ = std::make_shared<std::atomic<size_t>>(0);
};

// Installs a RecordingDialogs as the process's dialogs for a scope.
class ScopedRecordingDialogs : public RecordingDialogs {
 public:
  ScopedRecordingDialogs() { setDialogs(this); }
  ~ScopedRecordingDialogs() override { setDialogs(nullptr); }
};

}  // namespace kvn::test
