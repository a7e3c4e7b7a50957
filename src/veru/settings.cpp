#include "veru/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/dialogs.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/log.h"

namespace kvn {
namespace {

constexpr const char* fileName = "settings.json";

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

// The file's bytes: compact, keys in this order, never a password.
std::string encode(const settingsData& d) {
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
      w.beginObject()
          .field("UID", e.UID)
          .field("Product", e.Product)
          .field("Name", e.Name)
          .field("Mute", e.Mute)
          .field("MicEnabled", e.MicEnabled)
          .field("FallbackAddress", e.FallbackAddress)
          .endObject();
    }
    w.endArray();
  }
  w.endObject();
  return w.take();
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
  std::string tmp = path + ".tmp-XXXXXX";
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

}  // namespace

settingsType::settingsType(std::function<FolderResult()> folder, CredentialStore& credentials,
                           fileWriter write)
    : folder_(std::move(folder)), credentials_(credentials), write_(std::move(write)) {
  if (!write_) write_ = replaceFile;
}

void settingsType::load() {
  std::vector<std::string> errs;  // shown once mutex is released
  std::map<std::string, std::string> readBack;
  bool moved = false;
  {
    std::unique_lock lock(mutex);
    FolderResult f = folder_();
    if (!f.ok()) {
      folderError_ = f.error.text();
      errs.push_back(f.error.text());
    } else {
      uri = f.path + "/" + fileName;
      if (readFileInternal(lock, errs)) {
        for (deviceEntry& d : data.Devices) {
          if (!d.Password.empty()) {
            moved = true;  // from the file: goes to the credential store at save
            continue;
          }
          CredentialResult r = credentials_.read(d.UID);
          if (r.status == CredentialResult::ok) {
            d.Password = r.password;
            readBack[d.UID] = r.password;
          } else if (r.status == CredentialResult::failed) {
            logf("settings: password of %s not read: %s", d.UID.c_str(), r.error.text().c_str());
          }
        }
      }
    }
    validateInternal(lock);
  }
  {
    std::lock_guard sync(syncMutex_);
    for (auto& [uid, pw] : readBack) remembered_[uid] = pw;
  }
  for (const std::string& e : errs) showLoadError(e);
  if (moved) save();
}

// Reads and decodes uri into data. Returns whether the devices read are to
// be completed from the credential store (the file was read, decoded or not).
bool settingsType::readFileInternal(const std::unique_lock<std::mutex>&,
                                    std::vector<std::string>& errs) {
  int fd = ::open(uri.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is the first start. Anything else (no permission, out
    // of descriptors) leaves the file for a later run.
    if (errno != ENOENT) logLine(sysError("settings: can't open " + uri, errno));
    return false;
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
      std::string err = sysError("read " + uri, errno);
      ::close(fd);
      errs.push_back(err);
      return false;  // kept: the bytes may still be good
    }
    text.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  if (text.empty()) {
    errs.push_back("EOF");
    ::unlink(uri.c_str());
    return false;
  }
  JsonReader r(JsonReader::Mode::goOnPastErrors);
  if (!r.parse(text)) decode(r.rootObject(), data);
  if (!r.ok()) {
    logf("settings: %s: %s", uri.c_str(), r.error().text().c_str());
    errs.push_back("Error parsing settings file");
    // Kept aside for the user, in place of deleting it.
    std::string bad = uri + ".bad";
    if (::rename(uri.c_str(), bad.c_str()) != 0)
      logLine(sysError("settings: can't rename " + uri, errno));
  }
  return true;
}

void settingsType::save() {
  std::string err;
  std::vector<Account> accounts;
  std::uint64_t ticket;
  {
    std::lock_guard writing(writeMutex_);
    fileCopy file;
    {
      std::unique_lock lock(mutex);
      file = copyFileInternal(lock);
      publishInternal(lock);
      accounts.reserve(data.Devices.size());
      for (const deviceEntry& d : data.Devices) accounts.push_back({d.UID, d.Password});
      ticket = nextTicket_++;
    }
    // Outside mutex: the write and its fsync may take long.
    err = file.path.empty() ? file.error : write_(file.path, file.bytes);
  }
  if (!err.empty()) showSaveError(err);
  syncCredentials(ticket, accounts);
}

settingsType::fileCopy settingsType::copyFileInternal(const std::unique_lock<std::mutex>&) {
  if (uri.empty()) {
    return {"", "",
            "the settings file's location is not known: " +
                (folderError_.empty() ? std::string("settings were not loaded") : folderError_)};
  }
  return {uri, encode(data), ""};
}

void settingsType::publishInternal(const std::unique_lock<std::mutex>&) {
  lockMode_.store(data.PTTLockMode);
  lockModeTimeoutMin_.store(data.PTTLockModeTimeoutMin);
}

// Brings the credential store in line with accounts, after every earlier
// save has done so. Runs with mutex released.
void settingsType::syncCredentials(std::uint64_t ticket, const std::vector<Account>& accounts) {
  std::string firstErr;
  auto failed = [&](const std::string& uid, const CredentialResult& r) {
    if (r.status != CredentialResult::failed) return false;
    logf("settings: credential item of %s: %s", uid.c_str(), r.error.text().c_str());
    if (firstErr.empty()) firstErr = r.error.text();
    return true;
  };
  {
    std::unique_lock lock(syncMutex_);
    syncTurn_.wait(lock, [&] { return servingTicket_ == ticket; });
    std::set<std::string> listed;
    for (const Account& a : accounts) {
      listed.insert(a.uid);
      auto it = remembered_.find(a.uid);
      if (!a.password.empty()) {
        if (it != remembered_.end() && it->second == a.password) continue;
        if (!failed(a.uid, credentials_.write(a.uid, a.password))) remembered_[a.uid] = a.password;
      } else if (it != remembered_.end()) {
        if (!failed(a.uid, credentials_.remove(a.uid))) remembered_.erase(it);
      }
    }
    for (auto it = remembered_.begin(); it != remembered_.end();) {
      if (listed.count(it->first) || failed(it->first, credentials_.remove(it->first))) {
        ++it;
      } else {
        it = remembered_.erase(it);
      }
    }
    ++servingTicket_;
  }
  syncTurn_.notify_all();
  if (!firstErr.empty()) showSaveError(firstErr);
}

bool settingsType::getPTTLockMode() {
  return lockMode_.load();
}

void settingsType::setPTTLockMode(bool e) {
  std::unique_lock lock(mutex);
  data.PTTLockMode = e;
  publishInternal(lock);
}

std::int64_t settingsType::getPTTLockModeTimeoutMin() {
  return lockModeTimeoutMin_.load();
}

void settingsType::setPTTLockModeTimeoutMin(std::int64_t min) {
  std::unique_lock lock(mutex);
  data.PTTLockModeTimeoutMin = min;
  publishInternal(lock);
}

std::vector<deviceEntry> settingsType::getDevices() {
  std::lock_guard lock(mutex);
  return data.Devices;
}

void settingsType::setDevices(std::vector<deviceEntry> devices) {
  std::lock_guard lock(mutex);
  if (!devices.empty()) data.DevicesEverHeld = true;
  data.Devices = std::move(devices);
}

void settingsType::validateInternal(const std::unique_lock<std::mutex>& held) {
  if (data.PTTLockModeTimeoutMin <= 0) data.PTTLockModeTimeoutMin = 3;
  publishInternal(held);
}

void settingsType::showLoadError(const std::string& err) {
  dialogs().showInfo("Error", "Can't load settings:\n\n" + err);
}

void settingsType::showSaveError(const std::string& err) {
  dialogs().showInfo("Error", "Can't save settings:\n\n" + err);
}

settingsType& settings() {
  static settingsType* s = new settingsType(ensureStorageFolder, systemCredentialStore());
  return *s;
}

}  // namespace kvn
