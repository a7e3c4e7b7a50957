#pragma once
// The self-update: the version check at start-up, the download of a newer
// image with its progress dialog, and the -U hand-over to a new copy.
//
// Thread safety: selfUpdateType's mutex_ guards its options and the count
// of tasks it started; it is held only to copy or count them, and nothing
// (a task, the network, a dialog, the opener) is waited for under it but
// awaitTasks' wait on that count. A download shares only the progress
// queue and the file's path with its progress task; "Cancel" reaches it
// through an atomic phase and a cancel token, never a lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/concurrency.h"
#include "platform/error.h"
#include "platform/mutex.h"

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
  // progress-bar dialog, a detached start without a shell (the hand-over),
  // the system's opener given the image and waited for briefly (started:
  // whether it ran at all), ending the process.
  std::function<void(const std::string& line)> log;
  std::function<std::shared_ptr<ProgressBarDialogPort>(const std::string& title)> newProgress;
  std::function<Error(const std::string& program, const std::vector<std::string>& args)> start;
  std::function<Error(const std::string& path, bool& started)> open;
  std::function<void(int status)> exit;
  // The numbers tried for the temporary file's name; empty: random ones.
  std::function<std::uint32_t()> tempNumber;
};

class selfUpdateType {
 public:
  explicit selfUpdateType(selfUpdateOptions options);
  void setOptions(selfUpdateOptions options) EXCLUDES(mutex_);  // tests, before any use

  // Starts the check on a task of its own and returns at once; a newer
  // image is offered in "Update available".
  void versionCheck();
  // Downloads the image at url (a path on the service) of size bytes, opens
  // it and ends the program; shows "Update error" and returns when a step
  // fails (an image larger than the free space before anything is
  // fetched). The progress dialog shows from the start; its "Cancel" ends
  // it silently, the file deleted. An opener that ran and failed leaves
  // the image where the error says.
  void versionUpgrade(std::int64_t size, const std::string& url);
  // The download's progress task: every poll interval the bar shows the
  // file's size against total, until a count comes through done.
  void versionUpgradePrintDownloadPercent(HandoverQueue<std::int64_t>& done,
                                          const std::string& path, std::int64_t total,
                                          ProgressBarDialogPort& progressDialog);
  void versionUpgradeShowError(const std::string& err);
  // The -U hand-over: this executable replaces dst (never destroying it
  // before the new copy is complete), dst starts with "-u <own path>" and
  // the program ends with status 0. A dst that is this executable's own
  // file is refused: its "-u" would delete the only copy.
  void versionUpdateFile(const std::string& dst);
  // "Update error", whose "OK" ends the program with status 1.
  void versionUpdateFileShowError(const std::string& err);

  // Waits until every task started here has ended.
  void awaitTasks() EXCLUDES(mutex_);

 private:
  selfUpdateOptions options() const EXCLUDES(mutex_);
  void runCheck(const selfUpdateOptions& o, const std::string& url, const Deadline& deadline,
                const std::shared_ptr<CancelToken>& cancel);
  void offer(const jsonReplyEntry& image);
  void startTracked(std::string_view name, std::function<void()> fn) EXCLUDES(mutex_);
  void log(const std::string& line) const;
  void exit(int status) const;
  std::string hint() const;

  mutable Mutex mutex_;
  CondVar idle_;  // tasks_ reached 0
  selfUpdateOptions options_ GUARDED_BY(mutex_);
  int tasks_ GUARDED_BY(mutex_) = 0;
};

// The process's self-update, on the build's service addresses.
selfUpdateType& selfUpdate();

// What start-up calls.
void versionCheck();
void versionUpdateFile(const std::string& dst);

// What the check makes of a reply's body (status 200): the line to log
// ("": none) and the image to offer, if any. Depends on nothing else.
struct checkVerdict {
  std::string log;
  std::optional<jsonReplyEntry> offer;  // newer than this version, safe to fetch
};
checkVerdict checkReply(std::string_view body);
// How every log line of the check begins.
inline constexpr const char* cantCheck = "can't check for new version";

// A byte count for people, in units of 1000: "9 B", "1.0 kB", "124 MB".
std::string sizeText(std::uint64_t s);
// The question of "Update available" for an image of size bytes.
std::string updateAvailableQuestion(std::int64_t size);
// Whether url is a path on the service and nothing more: it starts with
// one "/" and holds no "@", "\", control character, blank or "..".
bool isImagePath(std::string_view url);

}  // namespace kvn
