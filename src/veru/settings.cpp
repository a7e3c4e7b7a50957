#include "veru/settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <set>

#include "platform/dialogs.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/task.h"

namespace kvn {
namespace {

constexpr const char* fileName = "settings.json";
constexpr const char* tempInfix = ".tmp-";  // + the 6 characters of mkostemp
constexpr const char* asideInfix = ".bad-";

std::string symlinkRefusal(const std::string& path) {
  return "refusing the settings file " + path + ": it is a symbolic link";
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces path with bytes through a temp file in the same folder, so a
// failure at any point leaves the previous file as it was.
std::string replaceFile(const std::string& path, const std::string& bytes) {
  std::string tmp = path + tempInfix + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return sysError("create " + tmp, errno);
  auto fail = [&](const char* op) {
    std::string err = sysError(std::string(op) + " " + tmp, errno);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (!writeAll(fd, bytes)) return fail("write");
  if (::fsync(fd) != 0) return fail("sync");
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = sysError("rename " + tmp, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return "";
}

std::string folderOf(const std::string& path) {
  return path.substr(0, path.find_last_of('/'));
}

std::string baseOf(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// "<path>.bad-20261216-171827.123456", with "-N" added while that exists;
// made gives the name used.
template <typename Make>
std::string keepUnderNewName(const std::string& path, std::string& made, Make make) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) % 1000000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[40];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%06lld", static_cast<long long>(us.count()));
  const std::string base = path + asideInfix + stamp;
  for (int i = 0; i < 100; ++i) {
    std::string name = i ? base + "-" + std::to_string(i) : base;
    int err = make(name);
    if (err == 0) {
      made = name;
      return "";
    }
    if (err != EEXIST) return sysError("keep aside as " + name, err);
  }
  return sysError("keep aside as " + base, EEXIST);
}

// A new copy, mode 0600: it may hold passwords, as the file did.
std::string writeCopy(const std::string& path, const std::string& bytes, std::string& made) {
  return keepUnderNewName(path, made, [&](const std::string& name) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) ok = false, err = errno;
    if (ok) return 0;
    ::unlink(name.c_str());
    return err == EEXIST ? EIO : err;
  });
}

std::string renameAside(const std::string& path) {
  std::string made;
  return keepUnderNewName(path, made, [&](const std::string& name) {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
      return 0;
    return errno;
  });
}

// The names in path's folder that start with path's name and infix.
std::vector<std::string> siblings(const std::string& path, const std::string& infix) {
  std::vector<std::string> out;
  const std::string prefix = baseOf(path) + infix;
  DIR* d = ::opendir(folderOf(path).c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.starts_with(prefix)) out.push_back(folderOf(path) + "/" + n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Reads at most settingsReadCap bytes of path; false when that fails.
bool readUpToCap(int fd, std::string& text, int& err) {
  for (;;) {
    std::size_t want = std::min<std::size_t>(64 * 1024, settingsReadCap - text.size());
    if (want == 0) return true;  // longer files fail to decode
    std::size_t at = text.size();
    text.resize(at + want);
    ssize_t n = ::read(fd, text.data() + at, want);
    if (n < 0 && errno == EINTR) {
      text.resize(at);
      continue;
    }
    if (n < 0) {
      err = errno;
      text.resize(at);
      return false;
    }
    text.resize(at + static_cast<std::size_t>(n));
    if (n == 0) return true;
  }
}

// Whether a copy kept aside may still hold a password that is nowhere
// else; one that cannot be read may.
bool mayHoldPassword(const std::string& copy) {
  int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return true;
  struct stat st;
  std::string text;
  int err = 0;
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && readUpToCap(fd, text, err);
  ::close(fd);
  if (!read || text.size() >= settingsReadCap) return true;
  for (const passwordInText& p : scanPasswords(text))
    if (p.holdsText()) return true;
  return false;
}

// The oldest copies beyond the newest few go, except those that may hold
// a password.
void pruneAside(const std::string& path) {
  std::vector<std::string> kept = siblings(path, asideInfix);
  std::size_t excess = kept.size() > settingsAsideKept ? kept.size() - settingsAsideKept : 0;
  for (std::size_t i = 0; i < kept.size() && excess > 0; ++i) {
    if (mayHoldPassword(kept[i])) continue;
    if (::unlink(kept[i].c_str()) != 0) {
      logLine(sysError("settings: can't remove " + kept[i], errno));
    } else {
      --excess;
    }
  }
}

// Temp files of saves that never ended (the program was killed); regular
// files named as replaceFile names them, nothing else.
void removeStaleTemps(const std::string& path) {
  for (const std::string& t : siblings(path, tempInfix)) {
    struct stat st;
    if (baseOf(t).size() != baseOf(path).size() + std::strlen(tempInfix) + 6) continue;
    if (::lstat(t.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(t.c_str()) != 0) logLine(sysError("settings: can't remove " + t, errno));
  }
}

}  // namespace

settingsType::settingsType(std::function<FolderResult()> folder, CredentialStore& credentials,
                           fileWriter write)
    : folder_(std::move(folder)), credentials_(credentials), write_(std::move(write)) {
  if (!write_) write_ = replaceFile;
  worker_ = startStoppableTask("kvn-credentials", [this](std::stop_token) { runJobs(); });
  saver_ = startStoppableTask("kvn-settings", [this](std::stop_token) { runSaves(); });
}

settingsType::~settingsType() {
  awaitCredentials();
  {
    MutexLock lock(saveMutex_);
    savesStopping_ = true;
  }
  saveChanged_.notify_all();
  saver_.join();
  {
    MutexLock lock(jobsMutex_);
    stopping_ = true;
  }
  jobsChanged_.notify_all();
  worker_.join();
}

void settingsType::load() {
  std::vector<std::string> errs;  // shown once the locks are released
  std::set<std::string> unread;
  std::vector<Recovered> recovered;
  bool damaged = false, moved = false;
  settingsData d;
  {
    // Keys the file lacks keep what they hold.
    MutexLock lock(mutex);
    d = data;
  }
  FolderResult f = folder_();
  {
    MutexLock writing(writeMutex_);
    std::string path;
    if (f.ok()) {
      path = f.path + "/" + fileName;
      removeStaleTemps(path);
      // Read with mutex free: a slow disk holds up no other caller.
      recovered = readFileInternal(path, d, errs);
      damaged = aside_ && !aside_->unread;
      // Before anything reaches the credential store: a repeated UID with
      // no password would remove the item the first one moved there.
      mergeRepeatedUIDs(d.Devices);
      for (deviceEntry& e : d.Devices) {
        e.PasswordUnread = e.Password.empty();
        if (e.PasswordUnread) unread.insert(e.UID);
      }
      // A listed device's password moves only when it is the one the list
      // holds; another one stays in the copy.
      std::erase_if(recovered, [&](Recovered& r) {
        auto it = std::find_if(d.Devices.begin(), d.Devices.end(),
                               [&](const deviceEntry& e) { return e.UID == r.uid; });
        r.listed = it != d.Devices.end();
        return r.listed && it->Password != r.password;
      });
    } else {
      errs.push_back(f.error.text());
    }
    MutexLock lock(mutex);
    if (f.ok()) {
      uri = path;
    } else {
      folderError_ = f.error.text();
    }
    data = std::move(d);
    for (const deviceEntry& e : data.Devices) {
      if (e.PasswordUnread) continue;
      moved_[e.UID] = e.Password;  // goes to the credential store at save
      moved = true;
    }
    validateInternal();
  }
  queue([this, unread = std::move(unread)] { unknown_.insert(unread.begin(), unread.end()); });
  // A file that did not decode is kept aside once the passwords found in
  // it have reached the credential store, those that did not staying in
  // the copy. One that could not be read waits for the first save, so that
  // a passing fault (no descriptors left) keeps it where it was.
  // The load's errors first: a failed move of the passwords is shown after them.
  for (const std::string& e : errs) showLoadError(e);
  if (damaged) queue([this, recovered = std::move(recovered)] { moveRecovered(recovered); });
  if (moved) save();
}

// Reads and decodes path into d. A file that is there but cannot be read or
// decoded is marked to be kept aside before any save replaces it; gives
// the passwords a damaged file holds that can be moved.
std::vector<settingsType::Recovered> settingsType::readFileInternal(
    const std::string& path, settingsData& d, std::vector<std::string>& errs) {
  if (isSymlink(path)) {
    errs.push_back(symlinkRefusal(path));
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};  // the first start
    errs.push_back(sysError("can't open " + path, errno));
    aside_.emplace();
    aside_->path = path;
    aside_->unread = true;
    return {};
  }
  std::string text;
  int err = 0;
  const bool read = readUpToCap(fd, text, err);
  ::close(fd);
  if (!read) {
    errs.push_back(sysError("read " + path, err));
    aside_.emplace();
    aside_->path = path;
    aside_->unread = true;
    return {};
  }
  if (text.empty()) {
    errs.push_back("EOF");
    ::unlink(path.c_str());
    return {};
  }
  std::string why;
  if (decodeSettings(text, d, why)) return {};
  logf("settings: %s: %s", path.c_str(), why.c_str());
  errs.push_back("Error parsing settings file");
  asideFile a;
  a.path = path;
  a.passwords = scanPasswords(text);
  a.text = std::move(text);
  // Of the UIDs that several objects give, the first password is moved.
  std::vector<Recovered> found;
  std::set<std::string> uids;
  for (const passwordInText& p : a.passwords) {
    if (p.movable && uids.insert(p.uid).second) found.push_back({p.uid, p.password});
  }
  aside_ = std::move(a);
  return found;
}

std::string settingsType::keepAsideFirstInternal() {
  if (!aside_) return "";
  std::string err;
  if (aside_->unread) {
    err = renameAside(aside_->path);
    if (!err.empty() && ::access(aside_->path.c_str(), F_OK) != 0 && errno == ENOENT) err.clear();
    if (err.empty()) {
      pruneAside(aside_->path);
      aside_.reset();
    }
  } else if (aside_->copy.empty()) {
    err = writeAsideCopyInternal();
  }
  if (!err.empty()) return "can't keep the settings file that was not read: " + err;
  return "";
}

// A new copy with the moved passwords blanked; the one it replaces goes.
std::string settingsType::writeAsideCopyInternal() {
  std::vector<passwordInText> blank;
  for (const passwordInText& p : aside_->passwords)
    if (p.movable && aside_->moved.count({p.uid, p.password})) blank.push_back(p);
  std::string made;
  if (std::string e = writeCopy(aside_->path, blankPasswords(aside_->text, blank), made);
      !e.empty())
    return e;
  if (!aside_->copy.empty() && ::unlink(aside_->copy.c_str()) != 0)
    logLine(sysError("settings: can't remove " + aside_->copy, errno));
  const bool first = aside_->copy.empty();
  aside_->copy = made;
  if (first) pruneAside(aside_->path);
  return "";
}

void settingsType::finishAsideInternal(const std::set<credential>& moved) {
  if (!aside_ || aside_->unread) return;
  const std::size_t before = aside_->moved.size();
  aside_->moved.insert(moved.begin(), moved.end());
  if (aside_->copy.empty() || aside_->moved.size() != before) {
    if (std::string e = writeAsideCopyInternal(); !e.empty()) {
      logLine("settings: can't keep the settings file that was not read: " + e);
      return;  // the file stays where it is, every password in it
    }
  }
  if (aside_->originalInPlace && ::unlink(aside_->path.c_str()) != 0 && errno != ENOENT)
    logLine(sysError("settings: can't remove " + aside_->path, errno));
  aside_.reset();
}

void settingsType::save() {
  saveAsk a;
  a.write = a.sync = true;
  ask(std::move(a));
}

void settingsType::ask(saveAsk a) {
  {
    MutexLock lock(saveMutex_);
    asked_.write = asked_.write || a.write;
    asked_.sync = asked_.sync || a.sync;
    if (a.aside) {
      if (!asked_.aside) asked_.aside.emplace();
      asked_.aside->insert(a.aside->begin(), a.aside->end());
    }
    ++asks_;
  }
  saveChanged_.notify_all();
}

bool settingsType::saveAskedInternal() {
  return asked_.write || asked_.aside;
}

void settingsType::runSaves() {
  MutexLock lock(saveMutex_);
  for (;;) {
    saveChanged_.wait(saveMutex_,
                      [&]() REQUIRES(saveMutex_) { return savesStopping_ || saveAskedInternal(); });
    if (!saveAskedInternal()) return;
    saveAsk a = std::exchange(asked_, {});
    saving_ = true;
    saveMutex_.unlock();
    std::string err;
    {
      MutexLock writing(writeMutex_);
      if (a.aside) finishAsideInternal(*a.aside);
      if (a.write) err = writeFileInternal(a.sync);
    }
    if (!err.empty()) showSaveError(err);
    saveMutex_.lock();
    saving_ = false;
    saveChanged_.notify_all();
  }
}

void settingsType::awaitSaves() {
  MutexLock lock(saveMutex_);
  saveChanged_.wait(saveMutex_,
                    [&]() REQUIRES(saveMutex_) { return !saving_ && !saveAskedInternal(); });
}

std::string settingsType::writeFileInternal(bool sync) {
  fileCopy file;
  std::vector<Account> accounts;
  {
    MutexLock lock(mutex);
    file = copyFileInternal();
    if (sync) {
      accounts.reserve(data.Devices.size());
      for (const deviceEntry& d : data.Devices)
        accounts.push_back({d.UID, d.Password, d.PasswordUnread});
    }
  }
  if (sync) queueSync(std::move(accounts));
  if (file.path.empty()) return file.error;
  if (isSymlink(file.path)) return symlinkRefusal(file.path);
  if (std::string e = keepAsideFirstInternal(); !e.empty()) return e;
  std::string err = write_(file.path, file.bytes);
  if (err.empty() && aside_) aside_->originalInPlace = false;
  return err;
}

settingsType::fileCopy settingsType::copyFileInternal() {
  if (uri.empty()) {
    return {"", "",
            "the settings file's location is not known: " +
                (folderError_.empty() ? std::string("settings were not loaded") : folderError_)};
  }
  return {uri, encodeSettings(data, moved_), ""};
}

void settingsType::publishInternal() {
  lockMode_.store(data.PTTLockMode);
  lockModeTimeoutMin_.store(data.PTTLockModeTimeoutMin);
}

void settingsType::queue(std::function<void()> job) {
  {
    MutexLock lock(jobsMutex_);
    jobs_.push_back(std::move(job));
    ++asks_;
  }
  jobsChanged_.notify_all();
}

void settingsType::queueSync(std::vector<Account> accounts) {
  MutexLock lock(jobsMutex_);
  ++asks_;
  const bool waiting = latestSync_.has_value();
  latestSync_ = std::move(accounts);
  if (waiting) return;
  jobs_.push_back([this] {
    std::vector<Account> newest;
    {
      MutexLock lock(jobsMutex_);
      newest = std::move(*latestSync_);
      latestSync_.reset();
    }
    syncCredentials(newest);
  });
  jobsChanged_.notify_all();
}

void settingsType::runJobs() {
  MutexLock lock(jobsMutex_);
  for (;;) {
    jobsChanged_.wait(jobsMutex_,
                      [&]() REQUIRES(jobsMutex_) { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    jobsMutex_.unlock();
    job();
    jobsMutex_.lock();
    busy_ = false;
    jobsChanged_.notify_all();
  }
}

void settingsType::awaitJobs() {
  MutexLock lock(jobsMutex_);
  jobsChanged_.wait(jobsMutex_, [&]() REQUIRES(jobsMutex_) { return jobs_.empty() && !busy_; });
}

// Each task may ask the other for more work, so both are waited for until
// a round in which nothing new was asked.
void settingsType::awaitCredentials() {
  for (;;) {
    const std::uint64_t before = asks_.load();
    awaitJobs();
    awaitSaves();
    if (asks_.load() == before) return;
  }
}

CredentialResult settingsType::readPassword(const std::string& uid) {
  std::promise<CredentialResult> done;
  std::future<CredentialResult> result = done.get_future();
  queue([this, uid, &done] {
    CredentialResult r = credentials_.read(uid);
    if (r.status == CredentialResult::failed) {
      logf("settings: password of %s not read: %s", uid.c_str(), r.error.text().c_str());
    } else {
      unknown_.erase(uid);
      if (r.status == CredentialResult::ok) remembered_[uid] = r.password;
    }
    done.set_value(r);
  });
  return result.get();
}

// A moved password that the credential store now holds leaves the file.
bool settingsType::confirmMoved(const std::string& uid, const std::string& password) {
  MutexLock lock(mutex);
  auto it = moved_.find(uid);
  if (it == moved_.end() || it->second != password) return false;
  moved_.erase(it);
  return true;
}

// The passwords of a file that did not decode go to the credential store;
// then the save task keeps the file aside without them. One of a device
// that is not in the list is not remembered, so no save removes it. On
// the credential task.
void settingsType::moveRecovered(const std::vector<Recovered>& found) {
  std::set<credential> moved;
  std::string firstErr;
  bool rewrite = false;
  for (const Recovered& r : found) {
    CredentialResult w = credentials_.write(r.uid, r.password);
    if (w.status == CredentialResult::failed) {
      logf("settings: credential item of %s: %s", r.uid.c_str(), w.error.text().c_str());
      if (firstErr.empty()) firstErr = w.error.text();
      continue;
    }
    moved.insert({r.uid, r.password});
    if (!r.listed) continue;
    remembered_[r.uid] = r.password;
    unknown_.erase(r.uid);
    rewrite = confirmMoved(r.uid, r.password) || rewrite;
  }
  if (!firstErr.empty()) showSaveError(firstErr);
  saveAsk a;
  a.write = rewrite;
  a.aside = std::move(moved);
  ask(std::move(a));
}

// Brings the credential store in line with accounts; on the credential task.
void settingsType::syncCredentials(const std::vector<Account>& accounts) {
  std::string firstErr;
  bool rewrite = false;
  auto failed = [&](const std::string& uid, const CredentialResult& r) {
    if (r.status != CredentialResult::failed) return false;
    logf("settings: credential item of %s: %s", uid.c_str(), r.error.text().c_str());
    if (firstErr.empty()) firstErr = r.error.text();
    return true;
  };
  auto forget = [&](const std::string& uid) {
    remembered_.erase(uid);
    unknown_.erase(uid);
  };
  std::set<std::string> listed;
  for (const Account& a : accounts) {
    if (!listed.insert(a.uid).second || a.unread) continue;
    auto it = remembered_.find(a.uid);
    if (!a.password.empty()) {
      if (it == remembered_.end() || it->second != a.password) {
        if (failed(a.uid, credentials_.write(a.uid, a.password))) continue;
        remembered_[a.uid] = a.password;
        unknown_.erase(a.uid);
      }
      rewrite = confirmMoved(a.uid, a.password) || rewrite;
    } else if (it != remembered_.end() || unknown_.count(a.uid)) {
      if (!failed(a.uid, credentials_.remove(a.uid))) forget(a.uid);
    }
  }
  std::set<std::string> held = unknown_;
  for (const auto& [uid, pw] : remembered_) held.insert(uid);
  for (const std::string& uid : held) {
    if (!listed.count(uid) && !failed(uid, credentials_.remove(uid))) forget(uid);
  }
  if (!firstErr.empty()) showSaveError(firstErr);
  if (!rewrite) return;
  saveAsk a;
  a.write = true;
  ask(std::move(a));
}

bool settingsType::getPTTLockMode() {
  return lockMode_.load();
}

void settingsType::setPTTLockMode(bool e) {
  MutexLock lock(mutex);
  data.PTTLockMode = e;
  publishInternal();
}

std::int64_t settingsType::getPTTLockModeTimeoutMin() {
  return lockModeTimeoutMin_.load();
}

void settingsType::setPTTLockModeTimeoutMin(std::int64_t min) {
  MutexLock lock(mutex);
  data.PTTLockModeTimeoutMin = min;
  publishInternal();
}

std::vector<deviceEntry> settingsType::getDevices() {
  MutexLock lock(mutex);
  return data.Devices;
}

void settingsType::setDevices(std::vector<deviceEntry> devices) {
  MutexLock lock(mutex);
  if (!devices.empty()) data.DevicesEverHeld = true;
  data.Devices = std::move(devices);
}

void settingsType::validateInternal() {
  if (data.PTTLockModeTimeoutMin <= 0) data.PTTLockModeTimeoutMin = 3;
  publishInternal();
}

void settingsType::showLoadError(const std::string& err) {
  dialogs().showInfo("Error", "Can't load settings:\n\n" + err);
}

void settingsType::showSaveError(const std::string& err) {
  dialogs().showInfo("Error", "Can't save settings:\n\n" + err);
}

}  // namespace kvn
