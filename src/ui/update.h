#pragma once
// The self-update: the version check at start-up, the download of a newer
// image with its progress dialog, and the -U hand-over to a new copy.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/concurrency.h"
#include "platform/error.h"

namespace kvn {

// One image record of the update service's reply (a JSON array of them).
struct jsonReplyEntry {
  std::string Name;
  std::string Version;  // the release number as decimal text
  std::int64_t Size = 0;
  std::string URL;  // the image's path on the update service
};

// The download's progress dialog as the update tasks use it: a bar from 0
// to 100 and "Cancel". Any thread.
class ProgressBarDialogPort {
 public:
  virtual ~ProgressBarDialogPort() = default;
  virtual void Show() = 0;
  // Hides and runs every close callback, as "Cancel" does.
  virtual void Hide() = 0;
  virtual void SetOnClosed(std::function<void()> f) = 0;
  virtual void SetValue(double percent) = 0;
};

// A download that receives nothing for this long fails as a copy failure.
inline constexpr std::chrono::milliseconds downloadIdleTimeout{30000};
// The check's reply is a short list; a longer one is not read.
inline constexpr std::size_t checkReplyLimit = 1u << 20;

struct selfUpdateOptions {
  std::string baseUrl;    // the update service, "https://host[:port]", no final "/"
  std::string makerSite;  // where the error texts send the user
  Clock* clock = &realClock();
  Clock::Duration checkTimeout = std::chrono::seconds(15);  // request and body
  Clock::Duration pollInterval = std::chrono::milliseconds(100);
  std::chrono::milliseconds idleTimeout = downloadIdleTimeout;
  std::string caFile;   // tests: trust this CA for the service
  std::string tempDir;  // "": $TMPDIR, else /tmp
  // Test seams; each empty one is the real thing: logLine, the window's
  // progress-bar dialog, a detached start without a shell, ending the
  // process.
  std::function<void(const std::string& line)> log;
  std::function<std::shared_ptr<ProgressBarDialogPort>(const std::string& title)> newProgress;
  std::function<Error(const std::string& program, const std::vector<std::string>& args)> start;
  std::function<void(int status)> exit;
};

class selfUpdateType {
 public:
  explicit selfUpdateType(selfUpdateOptions options);
  void setOptions(selfUpdateOptions options);  // tests, before any use

  // Starts the check on a task of its own and returns at once; a newer
  // image is offered in "Update available".
  void versionCheck();
  // Downloads the image at url (a path on the service) of size bytes, opens
  // it and ends the program; shows "Update error" and returns when a step
  // fails. "Cancel" ends it silently, the file deleted.
  void versionUpgrade(std::int64_t size, const std::string& url);
  // The download's progress task: every poll interval the bar shows the
  // file's size against total, until a count comes through done.
  void versionUpgradePrintDownloadPercent(HandoverQueue<std::int64_t>& done,
                                          const std::string& path, std::int64_t total,
                                          ProgressBarDialogPort& progressDialog);
  void versionUpgradeShowError(const std::string& err);
  // The -U hand-over: this executable replaces dst (never destroying it
  // before the new copy is complete), dst starts with "-u <own path>" and
  // the program ends with status 0.
  void versionUpdateFile(const std::string& dst);
  // "Update error", whose "OK" ends the program with status 1.
  void versionUpdateFileShowError(const std::string& err);

  // Waits until every task started here has ended.
  void awaitTasks();

 private:
  selfUpdateOptions options() const;
  void runCheck(const selfUpdateOptions& o, const std::string& url, const Deadline& deadline,
                const std::shared_ptr<CancelToken>& cancel);
  void offer(const jsonReplyEntry& image);
  void startTracked(std::string_view name, std::function<void()> fn);
  void log(const std::string& line) const;
  void exit(int status) const;
  std::string hint() const;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  selfUpdateOptions options_;  // under mutex_
  int tasks_ = 0;              // under mutex_
};

// The process's self-update, on the build's service addresses.
selfUpdateType& selfUpdate();

// What start-up calls.
void versionCheck();
void versionUpdateFile(const std::string& dst);

// The check's reply (a JSON array of image records): the first record
// goes to first. "" when it is usable, else how the log line that begins
// "can't check for new version" ends (", error parsing response", ...).
std::string decodeReply(const std::string& body, jsonReplyEntry& first);
// A release number as the reply writes it: an optional sign, then digits.
std::optional<std::int64_t> parseVersion(std::string_view s);

// A byte count for people, in units of 1000: "9 B", "1.0 kB", "124 MB".
std::string sizeText(std::uint64_t s);
// Whether url is a path on the service and nothing more: it starts with
// one "/" and holds no "@", "\", control character, blank or "..".
bool isImagePath(std::string_view url);

}  // namespace kvn
