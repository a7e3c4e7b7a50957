#include "ui/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "build_config.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/open_url.h"
#include "platform/task.h"
#include "ui/app_info.h"
#include "ui/dialogs.h"
#include "ui/kit/screen.h"
#include "veru/settings.h"

namespace kvn {
namespace {

constexpr const char* cantDownload = "Can't download the update file";
constexpr const char* cantUpdate = "Can't update the current version of the app: ";
constexpr const char* cantStart = "Can't start the updated app: ";

bool formableBase(const std::string& base) {
  return base.starts_with("https://") || base.starts_with("http://");
}

std::string errnoText(int err) {
  return std::strerror(err);
}

// A file made exclusively under a random name: prefix, decimal digits,
// suffix.
struct NewFile {
  int fd = -1;
  std::string path;
  int err = 0;  // why it could not be made
  bool ok() const { return fd >= 0; }
  // Closes it; the error of the close, if any.
  Error close() {
    if (fd < 0) return {};
    const int rc = ::close(fd);
    fd = -1;
    return rc == 0 ? Error() : Error(errnoText(errno));
  }
  void discard() {
    close();
    ::unlink(path.c_str());
  }
};

std::uint32_t randomNumber() {
  static Mutex* mutex = new Mutex;
  static std::random_device* source = new std::random_device;  // under *mutex
  MutexLock g(*mutex);
  return (*source)();
}

// Never through a link or over a file that is there: a name taken in the
// shared folder is passed over.
NewFile createExclusive(const std::string& dir, const std::string& prefix,
                        const std::string& suffix, mode_t mode,
                        const std::function<std::uint32_t()>& number = {}) {
  NewFile f;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint32_t n = number ? number() : randomNumber();
    f.path = dir + "/" + prefix + std::to_string(n) + suffix;
    f.fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f.fd >= 0) return f;
    f.err = errno;
    if (f.err != EEXIST) break;
  }
  return f;
}

// The whole of bytes, or the error that stopped it.
Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error copyAll(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    if (Error e = writeAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) return e;
  }
}

std::string tempFolder(const selfUpdateOptions& o) {
  if (!o.tempDir.empty()) return o.tempDir;
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

// Whether size bytes fit into dir's free space; true when that cannot be
// told.
bool fits(const std::string& dir, std::int64_t size) {
  struct statvfs v;
  if (::statvfs(dir.c_str(), &v) != 0 || v.f_frsize == 0) return true;
  const auto blocks = (static_cast<std::uint64_t>(size) + v.f_frsize - 1) / v.f_frsize;
  return blocks <= v.f_bavail;
}

// The window's progress-bar dialog behind the update's port.
class WindowProgress : public ProgressBarDialogPort {
 public:
  explicit WindowProgress(const std::string& title) : d_(newProgressBarDialog(title)) {}
  void Show() override { d_->Show(); }
  void Hide() override { d_->Hide(); }
  void SetOnClosed(std::function<void()> f) override { d_->SetOnClosed(std::move(f)); }
  void SetValue(double percent) override { d_->SetValue(percent); }

 private:
  std::shared_ptr<ProgressBarDialog> d_;
};

// Who ends a download first: its own end or the user's "Cancel".
enum class DownloadPhase { running, finished, cancelled };

// What a download saw of the exchange.
struct Transfer {
  bool headSeen = false;
  std::string statusText;  // when the status was not 200
  std::int64_t written = 0;
  bool tooLong = false;
  std::string writeError;
};

// "" for a complete copy of exactly size bytes, else what went wrong.
std::string copyFailure(const HttpResult& r, const Transfer& t, std::int64_t size) {
  if (!t.writeError.empty()) return t.writeError;
  if (t.tooLong) return "size mismatch";
  if (!r.ok()) return r.error.text();
  return t.written == size ? "" : "size mismatch";
}

// The sentence for a download that did not end in a complete copy of
// size bytes; "" for one that did.
std::string downloadFailure(const HttpResult& r, const Transfer& t, std::int64_t size) {
  const std::string sentence = cantDownload;
  if (!t.headSeen) {
    // A limit of ours is a copy failure; anything else never got an answer.
    if (r.failure == HttpFailure::IdleTimeout || r.failure == HttpFailure::HeadTimeout)
      return sentence + ": " + r.error.text() + ".";
    return sentence + ".";
  }
  if (!t.statusText.empty()) return sentence + ": " + t.statusText + ".";
  const std::string why = copyFailure(r, t, size);
  return why.empty() ? "" : sentence + ": " + why + ".";
}

// Hands the image to the system's opener: "" once it has it, else the
// sentence. The opener returns at once when it has handed the image on;
// one that ran and failed leaves a complete image (keep) for the user.
std::string openImage(const selfUpdateOptions& o, const std::string& path, bool& keep) {
  bool started = false;
  const Error e = o.open ? o.open(path, started) : ProgramUrlOpener("xdg-open").open(path, started);
  keep = started;
  if (!e) return "";
  const std::string sentence = "Can't open the update image: " + e.text() + ".";
  return started ? sentence + "\n\nThe image is kept at " + path + "." : sentence;
}

}  // namespace

selfUpdateType::selfUpdateType(selfUpdateOptions options) : options_(std::move(options)) {}

void selfUpdateType::setOptions(selfUpdateOptions options) {
  MutexLock g(mutex_);
  options_ = std::move(options);
}

selfUpdateOptions selfUpdateType::options() const {
  MutexLock g(mutex_);
  return options_;
}

void selfUpdateType::log(const std::string& line) const {
  auto o = options();
  if (o.log) {
    o.log(line);
  } else {
    logLine(line);
  }
}

void selfUpdateType::exit(int status) const {
  auto o = options();
  if (o.exit) {
    o.exit(status);
  } else {
    // The settings task may still be writing the user's last change.
    settings().awaitSaves();
    kit::exitProcess(status);
  }
}

std::string selfUpdateType::hint() const {
  return "\n\nPlease download the new version of the app manually from " + options().makerSite +
         ".";
}

void selfUpdateType::startTracked(std::string_view name, std::function<void()> fn) {
  {
    MutexLock g(mutex_);
    ++tasks_;
  }
  startTask(name, [this, fn = std::move(fn)] {
    fn();
    MutexLock g(mutex_);
    if (--tasks_ == 0) idle_.notify_all();
  });
}

void selfUpdateType::awaitTasks() {
  MutexLock g(mutex_);
  idle_.wait(mutex_, [&]() REQUIRES(mutex_) { return tasks_ == 0; });
}

// --- the check ---

void selfUpdateType::versionCheck() {
  const selfUpdateOptions o = options();
  if (!formableBase(o.baseUrl)) {
    log(cantCheck);
    return;
  }
  const std::string url = o.baseUrl + "/api/v1/images?Name=" + updateImageName +
                          "&Stage=stable&Limit=1&RunningVersion=" + std::to_string(version);
  auto deadline = std::make_shared<Deadline>(*o.clock, o.checkTimeout);
  auto cancel = std::make_shared<CancelToken>();
  // The deadline ends the exchange; the check's own end releases it.
  startTracked("kvn-update-time", [deadline, cancel] {
    deadline->wait();
    cancel->cancel();
  });
  startTracked("kvn-update-chk", [this, o, url, deadline, cancel] {
    runCheck(o, url, *deadline, cancel);
    deadline->cancel();
  });
}

void selfUpdateType::runCheck(const selfUpdateOptions& o, const std::string& url,
                              const Deadline& deadline,
                              const std::shared_ptr<CancelToken>& cancel) {
  bool headSeen = false;
  bool late = false;
  std::string statusText;
  std::string body;
  HttpBodySink sink;
  sink.onHead = [&](const HttpResponse& head) {
    headSeen = true;
    late = deadline.state() == Deadline::State::Expired;
    if (!late && head.status != 200) statusText = head.statusText();
    return !late && head.status == 200;
  };
  sink.onData = [&](std::string_view piece) {
    if (body.size() + piece.size() > checkReplyLimit) return false;
    body.append(piece);
    return true;
  };
  HttpOptions http;
  http.cancel = cancel;
  http.caFile = o.caFile;
  HttpResult r = httpGetStream(url, http, sink);

  // The deadline decides, once the head is in or the request has failed.
  if (late || (!headSeen && deadline.state() == Deadline::State::Expired))
    return log(std::string(cantCheck) + ", timeout");
  if (!headSeen) return log(cantCheck);
  if (!statusText.empty()) return log(std::string(cantCheck) + ": " + statusText);
  if (!r.ok()) return log(std::string(cantCheck) + ", error reading response");
  checkVerdict v = checkReply(body);
  if (!v.log.empty()) return log(v.log);
  if (v.offer) offer(*v.offer);
}

std::string updateAvailableQuestion(std::int64_t bytes) {
  // The number and its unit never on two rows.
  std::string size = sizeText(static_cast<std::uint64_t>(bytes));
  size.replace(size.find(' '), 1, "\u00a0");
  return "A new version of the Korvane Zovo app is found (size: " + size +
         "). Do you want to update now?";
}

void selfUpdateType::offer(const jsonReplyEntry& image) {
  const std::string question = updateAvailableQuestion(image.Size);
  dialogs().showConfirm("Update available", question, [this, image](bool yes) {
    if (yes)
      startTracked("kvn-update-get", [this, image] { versionUpgrade(image.Size, image.URL); });
  });
}

// --- the download ---

void selfUpdateType::versionUpgradeShowError(const std::string& err) {
  dialogs().showInfo("Update error", err + hint());
}

void selfUpdateType::versionUpgrade(std::int64_t size, const std::string& url) {
  const selfUpdateOptions o = options();
  // Only a path on the service itself is fetched.
  if (!formableBase(o.baseUrl) || !isImagePath(url))
    return versionUpgradeShowError(std::string(cantDownload) + ".");
  // Shown from the start, so that "Cancel" reaches a service slow to answer
  // as well.
  auto cancel = std::make_shared<CancelToken>();
  auto phase = std::make_shared<std::atomic<DownloadPhase>>(DownloadPhase::running);
  std::shared_ptr<ProgressBarDialogPort> dialog =
      o.newProgress ? o.newProgress("Downloading update...")
                    : std::make_shared<WindowProgress>("Downloading update...");
  // "Cancel" aborts, unless the download has already ended.
  dialog->SetOnClosed([phase, cancel] {
    auto expected = DownloadPhase::running;
    if (phase->compare_exchange_strong(expected, DownloadPhase::cancelled)) cancel->cancel();
  });
  dialog->Show();
  // Hides the dialog; true when "Cancel" came first.
  auto hideDialog = [&] {
    auto expected = DownloadPhase::running;
    const bool cancelled = !phase->compare_exchange_strong(expected, DownloadPhase::finished);
    dialog->Hide();
    return cancelled;
  };

  const std::string folder = tempFolder(o);
  // An image that cannot fit would only fill the folder before failing.
  if (!fits(folder, size)) {
    if (hideDialog()) return;
    return versionUpgradeShowError(std::string(cantDownload) + ": " + errnoText(ENOSPC) + ".");
  }
  NewFile file = createExclusive(folder, "kvn-link-app-", ".dmg", 0600, o.tempNumber);
  if (!file.ok()) {
    if (hideDialog()) return;
    return versionUpgradeShowError("Can't create temporary file for upgrading.");
  }
  auto done = std::make_shared<HandoverQueue<std::int64_t>>();
  startTracked("kvn-update-prog", [this, done, path = file.path, size, dialog] {
    versionUpgradePrintDownloadPercent(*done, path, size, *dialog);
  });
  Transfer t;
  HttpBodySink sink;
  sink.onHead = [&](const HttpResponse& head) {
    t.headSeen = true;
    if (head.status != 200) t.statusText = head.statusText();
    return head.status == 200;
  };
  sink.onData = [&](std::string_view piece) {
    if (t.written + static_cast<std::int64_t>(piece.size()) > size) {
      t.tooLong = true;
      return false;
    }
    if (Error e = writeAll(file.fd, piece)) {
      t.writeError = e.text();
      return false;
    }
    t.written += static_cast<std::int64_t>(piece.size());
    return true;
  };
  HttpOptions http;
  http.cancel = cancel;
  http.caFile = o.caFile;
  http.idleTimeout = o.idleTimeout;
  // Header lines that trickle in keep the idle limit away: the head as a
  // whole has the same limit.
  http.headTimeout = o.idleTimeout;
  HttpResult r = httpGetStream(o.baseUrl + url, http, sink);

  std::string failure = downloadFailure(r, t, size);
  // The progress task takes the count at its next poll; only then the
  // dialog goes.
  done->send(t.written);
  const bool cancelled = hideDialog();
  Error closed = file.close();
  if (cancelled) return file.discard();
  if (failure.empty() && closed) failure = std::string(cantDownload) + ": " + closed.text() + ".";
  if (!failure.empty()) {
    file.discard();
    return versionUpgradeShowError(failure);
  }
  bool keep = false;
  if (std::string why = openImage(o, file.path, keep); !why.empty()) {
    if (!keep) file.discard();
    return versionUpgradeShowError(why);
  }
  exit(0);
}

void selfUpdateType::versionUpgradePrintDownloadPercent(HandoverQueue<std::int64_t>& done,
                                                        const std::string& path, std::int64_t total,
                                                        ProgressBarDialogPort& progressDialog) {
  const selfUpdateOptions o = options();
  for (;;) {
    // A waiting count means the copy has ended: the bar shows that end
    // before the count is taken, as taking it lets the dialog hide.
    const bool last = done.waitingSenders() > 0;
    struct stat st;
    if (total > 0 && ::stat(path.c_str(), &st) == 0)
      progressDialog.SetValue(std::clamp(
          static_cast<double>(st.st_size) / static_cast<double>(total) * 100, 0.0, 100.0));
    if (last) {
      done.tryTake();
      return;
    }
    o.clock->sleepFor(o.pollInterval);
  }
}

// --- the hand-over ---

void selfUpdateType::versionUpdateFileShowError(const std::string& err) {
  dialogs().showInfo("Update error", err + hint(), [this] { exit(1); });
}

namespace {

Error ownExecutable(std::string& out) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return Error(errnoText(errno));
    if (static_cast<size_t>(n) < buffer.size()) {
      out.assign(buffer.data(), static_cast<size_t>(n));
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Whether path's own directory entry (a symbolic link itself, not what
// it names) is the running executable's file.
bool isRunningExecutable(const std::string& path) {
  struct stat self, st;
  return ::stat("/proc/self/exe", &self) == 0 && ::lstat(path.c_str(), &st) == 0 &&
         self.st_dev == st.st_dev && self.st_ino == st.st_ino;
}

// The new copy's directory entry reaches the disk too.
void syncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The new copy complete beside target, then renamed over it: target is
// never left half-written. Empty, or the sentence's error text.
struct Replaced {
  std::string sentence;  // which failure text applies
  std::string error;
};

Replaced replaceWithSelf(const std::string& target) {
  const int src = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (src < 0) return {cantUpdate, errnoText(errno)};
  const size_t slash = target.rfind('/');
  const std::string dir = target.substr(0, slash == 0 ? 1 : slash);
  // A short name of its own: target's name may be near the length limit.
  NewFile copy = createExclusive(dir, ".kvn-new-", "", 0700);
  if (!copy.ok()) {
    ::close(src);
    return {cantUpdate, errnoText(copy.err)};
  }
  Replaced out;
  if (Error e = copyAll(src, copy.fd)) {
    out = {cantUpdate, e.text()};
  } else if (::fsync(copy.fd) != 0) {
    out = {cantUpdate, errnoText(errno)};
  } else if (::fchmod(copy.fd, 0700) != 0) {
    out = {cantStart, errnoText(errno)};
  } else if (Error e = copy.close()) {
    out = {cantUpdate, e.text()};
  } else if (::rename(copy.path.c_str(), target.c_str()) != 0) {
    out = {cantUpdate, errnoText(errno)};
  }
  ::close(src);
  if (!out.sentence.empty()) {
    copy.discard();
    return out;
  }
  syncFolder(dir);
  return {};
}

}  // namespace

void selfUpdateType::versionUpdateFile(const std::string& dst) {
  std::string own;
  if (Error e = ownExecutable(own)) return versionUpdateFileShowError(cantUpdate + e.text() + ".");
  // A bare name is a file here, not a program looked up on PATH.
  const std::string target = dst.find('/') == std::string::npos ? "./" + dst : dst;
  // The copy started on it would delete it, the only one, through -u.
  if (isRunningExecutable(target))
    return versionUpdateFileShowError(std::string(cantUpdate) +
                                      "the file to update is this app itself.");
  if (Replaced r = replaceWithSelf(target); !r.sentence.empty())
    return versionUpdateFileShowError(r.sentence + r.error + ".");
  const selfUpdateOptions o = options();
  const std::vector<std::string> args{"-u", own};
  if (Error e = o.start ? o.start(target, args) : spawnDetached(target, args))
    return versionUpdateFileShowError(cantStart + e.text() + ".");
  exit(0);
}

selfUpdateType& selfUpdate() {
  static auto* u = new selfUpdateType([] {
    selfUpdateOptions o;
    o.baseUrl = build::updateUrl;
    o.makerSite = build::makerSite;
    return o;
  }());
  return *u;
}

void versionCheck() {
  selfUpdate().versionCheck();
}

void versionUpdateFile(const std::string& dst) {
  selfUpdate().versionUpdateFile(dst);
}

}  // namespace kvn
