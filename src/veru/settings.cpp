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

void readDevice(const JsonObject& o, deviceEntry& d) {
  o.get("UID", d.UID);
  o.get("Product", d.Product);
  o.get("Name", d.Name);
  // Earlier releases kept the password here in clear text.
  o.get("Password", d.Password);
  o.get("Mute", d.Mute);
  o.get("MicEnabled", d.MicEnabled);
  o.get("FallbackAddress", d.FallbackAddress);
}

void decode(const JsonObject& o, settingsData& d) {
  o.get("PTTLockMode", d.PTTLockMode);
  o.get("PTTLockModeTimeoutMin", d.PTTLockModeTimeoutMin);
  if (auto v = o.find("Devices"); v && v->type() == JsonType::array) d.DevicesEverHeld = true;
  o.getArray("Devices", d.Devices, readDevice);
}

// The file's bytes: compact, keys in this order. A password is written only
// while it is one the file already held and the credential store has not
// confirmed yet.
std::string encode(const settingsData& d, const std::map<std::string, std::string>& moved) {
  JsonWriter w;
  w.beginObject()
      .field("PTTLockMode", d.PTTLockMode)
      .field("PTTLockModeTimeoutMin", d.PTTLockModeTimeoutMin)
      .key("Devices");
  if (d.Devices.empty() && !d.DevicesEverHeld) {
    w.null();
  } else {
    w.beginArray();
    for (const deviceEntry& e : d.Devices) {
      w.beginObject().field("UID", e.UID).field("Product", e.Product).field("Name", e.Name);
      if (auto it = moved.find(e.UID); it != moved.end() && it->second == e.Password)
        w.field("Password", e.Password);
      w.field("Mute", e.Mute)
          .field("MicEnabled", e.MicEnabled)
          .field("FallbackAddress", e.FallbackAddress)
          .endObject();
    }
    w.endArray();
  }
  w.endObject();
  return w.take();
}

// The first occurrence of a UID wins, as in the registry.
void dropRepeatedUIDs(std::vector<deviceEntry>& list) {
  std::set<std::string> seen;
  std::erase_if(list, [&](const deviceEntry& d) { return !seen.insert(d.UID).second; });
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

// Where a JSON string that starts at text[at] (a quote) ends: the index
// after its closing quote, or npos when the text ends first. Gives its
// content, escapes of ASCII characters decoded, in lower case.
std::size_t scanString(const std::string& text, std::size_t at, std::string& lowered) {
  lowered.clear();
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (++i >= text.size()) return std::string::npos;
      c = text[i];
      if (c == 'u' && i + 4 < text.size()) {
        unsigned v = std::strtoul(text.substr(i + 1, 4).c_str(), nullptr, 16);
        c = v < 0x80 ? static_cast<char>(v) : '?';
        i += 4;
      }
    }
    lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return std::string::npos;
}

// A copy of a file that did not decode with the text of every "Password"
// value taken out; a file cut off inside such a value ends there.
std::string stripPasswords(const std::string& text) {
  std::string out, key, ignored;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = scanString(text, i, key);
    if (end == std::string::npos) return out + text.substr(i);
    out.append(text, i, end - i);
    i = end;
    if (key != "password") continue;
    std::size_t j = text.find_first_not_of(" \t\r\n", i);
    if (j == std::string::npos || text[j] != ':') continue;
    std::size_t v = text.find_first_not_of(" \t\r\n", j + 1);
    if (v == std::string::npos || text[v] != '"') continue;
    out.append(text, i, v - i);
    out += "\"\"";
    std::size_t vend = scanString(text, v, ignored);
    if (vend == std::string::npos) return out;
    i = vend;
  }
  return out;
}

std::string folderOf(const std::string& path) {
  return path.substr(0, path.find_last_of('/'));
}

std::string baseOf(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// "<path>.bad-20261216-171827.123456", with "-N" added while that exists.
template <typename Make>
std::string keepUnderNewName(const std::string& path, Make make) {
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
    if (err == 0) return "";
    if (err != EEXIST) return sysError("keep aside as " + name, err);
  }
  return sysError("keep aside as " + base, EEXIST);
}

std::string writeCopy(const std::string& path, const std::string& bytes) {
  return keepUnderNewName(path, [&](const std::string& name) {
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
  return keepUnderNewName(path, [&](const std::string& name) {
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

void pruneAside(const std::string& path) {
  std::vector<std::string> kept = siblings(path, asideInfix);
  for (std::size_t i = 0; i + settingsAsideKept < kept.size(); ++i) {
    if (::unlink(kept[i].c_str()) != 0)
      logLine(sysError("settings: can't remove " + kept[i], errno));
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
}

settingsType::~settingsType() {
  {
    MutexLock lock(jobsMutex_);
    stopping_ = true;
  }
  jobsChanged_.notify_all();
  worker_.join();
}

void settingsType::load() {
  std::vector<std::string> errs;  // shown once mutex is released
  std::set<std::string> unread;
  bool moved = false;
  {
    MutexLock writing(writeMutex_);
    MutexLock lock(mutex);
    FolderResult f = folder_();
    if (!f.ok()) {
      folderError_ = f.error.text();
      errs.push_back(f.error.text());
    } else {
      uri = f.path + "/" + fileName;
      removeStaleTemps(uri);
      readFileInternal(errs);
      // A file that did not decode is set aside now, in its stripped copy;
      // one that could not be read waits for the first save, so that a
      // passing fault (no descriptors left) keeps it where it was.
      if (pendingAside_ && *pendingAside_) {
        if (std::string e = keepAsideIfPending(uri); !e.empty()) logLine("settings: " + e);
      }
      // Before anything reaches the credential store: a repeated UID with
      // no password would remove the item the first one moved there.
      dropRepeatedUIDs(data.Devices);
      for (deviceEntry& d : data.Devices) {
        d.PasswordUnread = d.Password.empty();
        if (d.PasswordUnread) {
          unread.insert(d.UID);
        } else {
          moved_[d.UID] = d.Password;  // goes to the credential store at save
          moved = true;
        }
      }
    }
    validateInternal();
  }
  queue([this, unread = std::move(unread)] { unknown_.insert(unread.begin(), unread.end()); });
  for (const std::string& e : errs) showLoadError(e);
  if (moved) save();
}

// Reads and decodes uri into data. A file that is there but cannot be read
// or decoded is marked to be kept aside before any save replaces it.
void settingsType::readFileInternal(std::vector<std::string>& errs) {
  if (isSymlink(uri)) {
    errs.push_back(symlinkRefusal(uri));
    return;
  }
  int fd = ::open(uri.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return;  // the first start
    errs.push_back(sysError("can't open " + uri, errno));
    pendingAside_.emplace();
    return;
  }
  std::string text;
  for (;;) {
    std::size_t want = std::min<std::size_t>(64 * 1024, settingsReadCap - text.size());
    if (want == 0) break;  // longer files fail to decode
    std::size_t at = text.size();
    text.resize(at + want);
    ssize_t n = ::read(fd, text.data() + at, want);
    if (n < 0 && errno == EINTR) {
      text.resize(at);
      continue;
    }
    if (n < 0) {
      errs.push_back(sysError("read " + uri, errno));
      ::close(fd);
      pendingAside_.emplace();
      return;
    }
    text.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  if (text.empty()) {
    errs.push_back("EOF");
    ::unlink(uri.c_str());
    return;
  }
  JsonReader r(JsonReader::Mode::goOnPastErrors);
  if (!r.parse(text)) decode(r.rootObject(), data);
  if (!r.ok()) {
    logf("settings: %s: %s", uri.c_str(), r.error().text().c_str());
    errs.push_back("Error parsing settings file");
    pendingAside_.emplace(stripPasswords(text));
  }
}

// Keeps the file that load could not use under a name of its own, so that
// no save replaces it; gives why that failed.
std::string settingsType::keepAsideIfPending(const std::string& path) {
  if (!pendingAside_) return "";
  std::string err;
  if (const std::optional<std::string>& copy = *pendingAside_) {
    err = writeCopy(path, *copy);
    if (err.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      err = sysError("remove " + path, errno);
  } else {
    err = renameAside(path);
    if (!err.empty() && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) err.clear();
  }
  if (!err.empty()) return "can't keep the settings file that was not read: " + err;
  pendingAside_.reset();
  pruneAside(path);
  return "";
}

void settingsType::save() {
  std::string err;
  {
    MutexLock writing(writeMutex_);
    err = writeFile(true);
  }
  if (!err.empty()) showSaveError(err);
}

std::string settingsType::writeFile(bool sync) {
  fileCopy file;
  std::vector<Account> accounts;
  {
    MutexLock lock(mutex);
    file = copyFileInternal();
    publishInternal();
    if (sync) {
      accounts.reserve(data.Devices.size());
      for (const deviceEntry& d : data.Devices)
        accounts.push_back({d.UID, d.Password, d.PasswordUnread});
    }
  }
  if (sync) queueSync(std::move(accounts));
  // Outside mutex: the write and its fsync may take long.
  if (file.path.empty()) return file.error;
  if (isSymlink(file.path)) return symlinkRefusal(file.path);
  if (std::string e = keepAsideIfPending(file.path); !e.empty()) return e;
  return write_(file.path, file.bytes);
}

settingsType::fileCopy settingsType::copyFileInternal() {
  if (uri.empty()) {
    return {"", "",
            "the settings file's location is not known: " +
                (folderError_.empty() ? std::string("settings were not loaded") : folderError_)};
  }
  return {uri, encode(data, moved_), ""};
}

void settingsType::publishInternal() {
  lockMode_.store(data.PTTLockMode);
  lockModeTimeoutMin_.store(data.PTTLockModeTimeoutMin);
}

void settingsType::queue(std::function<void()> job) {
  {
    MutexLock lock(jobsMutex_);
    jobs_.push_back(std::move(job));
  }
  jobsChanged_.notify_all();
}

void settingsType::queueSync(std::vector<Account> accounts) {
  MutexLock lock(jobsMutex_);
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

void settingsType::awaitCredentials() {
  MutexLock lock(jobsMutex_);
  jobsChanged_.wait(jobsMutex_, [&]() REQUIRES(jobsMutex_) { return jobs_.empty() && !busy_; });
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
  std::string err;
  {
    MutexLock writing(writeMutex_);
    err = writeFile(false);
  }
  if (!err.empty()) showSaveError(err);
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
