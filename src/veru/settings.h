#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/credentials.h"
#include "platform/mutex.h"
#include "platform/storage.h"
#include "veru/device_entry.h"

namespace kvn {

// The settings file's content.
struct settingsData {
  bool PTTLockMode = false;
  std::int64_t PTTLockModeTimeoutMin = 0;  // 3 once validated
  std::vector<deviceEntry> Devices;        // most recently used first
  // Whether Devices has ever held a device (or the file said []): the file
  // then says "Devices":[] for an empty list instead of null.
  bool DevicesEverHeld = false;
};

// The user's choices and device list, persisted in "settings.json" in the
// storage folder; device passwords go to the credential store, one item per
// UID. Every credential-store call runs on the store's own task, one at a
// time in the order asked, so a store that hangs (an unlock prompt) holds up
// neither the caller nor any lock.
class settingsType {
 public:
  // Replaces the file at path with bytes; gives the error text, empty when
  // it went through.
  using fileWriter = std::function<std::string(const std::string& path, const std::string& bytes)>;

  // folder forms the storage folder when load runs; write (default: through
  // a temp file, fsync and rename) replaces the settings file.
  settingsType(std::function<FolderResult()> folder, CredentialStore& credentials,
               fileWriter write = {});
  // Finishes the credential work queued so far.
  ~settingsType();
  settingsType(const settingsType&) = delete;
  settingsType& operator=(const settingsType&) = delete;

  // Reads the file only: the devices' passwords are read when first needed.
  void load();
  // Writes the file and queues bringing the credential store in line.
  void save();

  // The password the credential store holds for uid, read on the store's
  // task while the caller waits: never call it on the event loop's thread.
  CredentialResult readPassword(const std::string& uid);
  // Waits until the credential work queued so far has ended, the file
  // rewrite after a moved password included.
  void awaitCredentials();

  // The getters read copies that every change of data updates, never the
  // mutex: the audio thread calls them at every period.
  bool getPTTLockMode();
  void setPTTLockMode(bool e);
  std::int64_t getPTTLockModeTimeoutMin();
  void setPTTLockModeTimeoutMin(std::int64_t min);

  // For the registry: a copy of Devices, and its replacement (no save).
  std::vector<deviceEntry> getDevices();
  void setDevices(std::vector<deviceEntry> devices);

  void validateInternal() REQUIRES(mutex);
  void showLoadError(const std::string& err);
  void showSaveError(const std::string& err);

  Mutex mutex;                        // a leaf lock
  std::string uri GUARDED_BY(mutex);  // the settings file; empty until load formed it
  settingsData data GUARDED_BY(mutex);

 private:
  struct Account {
    std::string uid, password;
    bool unread = false;
  };
  void readFileInternal(std::vector<std::string>& errs) REQUIRES(writeMutex_, mutex);
  // What save writes, taken under mutex; empty path: why there is no file.
  struct fileCopy {
    std::string path, bytes, error;
  };
  fileCopy copyFileInternal() REQUIRES(mutex);
  void publishInternal() REQUIRES(mutex);
  // The file part of a save. With accounts, the credential sync is queued
  // in the order of the file writes.
  std::string writeFile(bool sync) REQUIRES(writeMutex_);
  // path: uri, read under mutex; it changes only under writeMutex_ too.
  std::string keepAsideIfPending(const std::string& path) REQUIRES(writeMutex_);
  void queue(std::function<void()> job);
  void queueSync(std::vector<Account> accounts);
  void syncCredentials(const std::vector<Account>& accounts);
  bool confirmMoved(const std::string& uid, const std::string& password);
  void runJobs();

  std::function<FolderResult()> folder_;
  CredentialStore& credentials_;
  fileWriter write_;
  std::string folderError_ GUARDED_BY(mutex);  // why load could not form uri
  std::atomic<bool> lockMode_{false};
  std::atomic<std::int64_t> lockModeTimeoutMin_{0};
  // Passwords that the file held in clear text: written back to the file
  // until the credential store has confirmed them.
  std::map<std::string, std::string> moved_ GUARDED_BY(mutex);

  // Held by every save over its file write: saves write one after the
  // other, each the content it copied, the newer last.
  Mutex writeMutex_ ACQUIRED_BEFORE(mutex);
  // A file that load could not read (nullopt: keep it by renaming) or that
  // did not decode (the copy to keep, passwords stripped): no save replaces
  // it before it is kept aside.
  std::optional<std::optional<std::string>> pendingAside_ GUARDED_BY(writeMutex_);

  // The credential task's queue, which a save fills under writeMutex_. A
  // sync that is still waiting takes the newest device list instead of
  // queuing another: the newest content wins.
  Mutex jobsMutex_ ACQUIRED_AFTER(writeMutex_);
  CondVar jobsChanged_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(jobsMutex_);
  std::optional<std::vector<Account>> latestSync_ GUARDED_BY(jobsMutex_);
  bool busy_ GUARDED_BY(jobsMutex_) = false;
  bool stopping_ GUARDED_BY(jobsMutex_) = false;
  // Credential task only: UID -> the password the credential store held
  // when last read or written, and the UIDs whose items were never read.
  std::map<std::string, std::string> remembered_;
  std::set<std::string> unknown_;
  std::jthread worker_;  // last: made after, and ended before, what it uses
};

// The process-wide store: the real storage folder and the system credential
// store. Never destroyed.
settingsType& settings();

// Limits of the settings file, visible for tests.
inline constexpr std::size_t settingsReadCap = 16 * 1024 * 1024;
// Copies of unreadable or undecodable files kept aside, the newest first.
inline constexpr std::size_t settingsAsideKept = 3;

}  // namespace kvn
