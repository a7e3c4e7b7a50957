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
#include <utility>
#include <vector>

#include "platform/credentials.h"
#include "platform/mutex.h"
#include "platform/storage.h"
#include "veru/device_entry.h"
#include "veru/settings_file.h"

namespace kvn {

// A settings file that load could not use, kept under a name of its own
// before any save replaces it.
struct settingsAsideFile {
  using credential = std::pair<std::string, std::string>;  // UID, password
  std::string path;     // where load found it
  bool unread = false;  // could not be read: renamed as it is
  std::string text;     // read but not decoded: the copy holds this text
  std::vector<passwordInText> passwords;
  std::set<credential> moved;  // those the credential store took: blanked
  std::string copy;            // the copy written, empty until then
  bool originalInPlace = true;
};

// The user's choices and device list, persisted in "settings.json" in the
// storage folder; device passwords go to the credential store, one item per
// UID.
//
// Thread safety: `mutex` guards the settings (uri, data, the passwords still
// to be moved) and is held for in-memory work alone, never over a file
// operation or a credential-store call; the audio thread's getters read
// atomics. Files are read by load and written by the settings task under
// writeMutex_, taken before `mutex` and the credential queue's jobsMutex_.
// Credential-store calls run one at a time on the credential task with no
// lock held, so a store that hangs (an unlock prompt) holds up no caller
// and no save. saveMutex_ and jobsMutex_ only hand work over. save may be
// called with the registry's mutex held.
class settingsType {
 public:
  // Replaces the file at path with bytes; gives the error text, empty when
  // it went through.
  using fileWriter = std::function<std::string(const std::string& path, const std::string& bytes)>;

  // folder forms the storage folder when load runs; write (default: through
  // a temp file, fsync and rename) replaces the settings file.
  settingsType(std::function<FolderResult()> folder, CredentialStore& credentials,
               fileWriter write = {});
  // Finishes the saves and the credential work asked for so far.
  ~settingsType();
  settingsType(const settingsType&) = delete;
  settingsType& operator=(const settingsType&) = delete;

  // Reads the file only: the devices' passwords are read when first needed.
  void load();
  // Has the save task write the newest content, then bring the credential
  // store in line; returns at once. Saves asked for while one is written
  // are done together, after it.
  void save();
  // Waits until the saves asked for so far are written (quitting does).
  void awaitSaves();

  // The password the credential store holds for uid, read on the store's
  // task while the caller waits: never call it on the event loop's thread.
  CredentialResult readPassword(const std::string& uid);
  // Waits until the credential work and the saves asked for so far have
  // ended, with whatever each asked of the other (the file rewritten once a
  // moved password is in the store, a damaged file kept aside).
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

  void showLoadError(const std::string& err);
  void showSaveError(const std::string& err);

 private:
  friend struct settingsTestAccess;  // tests: whether the mutex is free
  friend class devicesType;          // names `mutex` in its lock order

  using credential = settingsAsideFile::credential;
  using asideFile = settingsAsideFile;
  struct Account {
    std::string uid, password;
    bool unread = false;
  };
  // A password found in a file that did not decode, to be moved.
  struct Recovered {
    std::string uid, password;
    bool listed = false;  // the device is in data with this password
  };
  // What the save task is asked to do next.
  struct saveAsk {
    bool write = false, sync = false;
    // Keep the damaged file aside, with these passwords blanked.
    std::optional<std::set<credential>> aside;
  };
  // What save writes, taken under mutex; empty path: why there is no file.
  struct fileCopy {
    std::string path, bytes, error;
  };

  void validateInternal() REQUIRES(mutex);
  std::vector<Recovered> readFileInternal(const std::string& path, settingsData& d,
                                          std::vector<std::string>& errs) REQUIRES(writeMutex_);
  fileCopy copyFileInternal() REQUIRES(mutex);
  void publishInternal() REQUIRES(mutex);

  void ask(saveAsk a);
  void runSaves();
  bool saveAskedInternal() REQUIRES(saveMutex_);
  // The file part of a save. With sync, the credential sync of the same
  // content is queued before the write.
  std::string writeFileInternal(bool sync) REQUIRES(writeMutex_);
  // Before a save replaces it, the damaged file gets its copy.
  std::string keepAsideFirstInternal() REQUIRES(writeMutex_);
  std::string writeAsideCopyInternal() REQUIRES(writeMutex_);
  // The copy loses the passwords the store took, and the damaged file goes.
  void finishAsideInternal(const std::set<credential>& moved) REQUIRES(writeMutex_);

  void queue(std::function<void()> job);
  void queueSync(std::vector<Account> accounts);
  void syncCredentials(const std::vector<Account>& accounts);
  void moveRecovered(const std::vector<Recovered>& found);
  bool confirmMoved(const std::string& uid, const std::string& password);
  void runJobs();
  void awaitJobs();
  bool idle();

  std::function<FolderResult()> folder_;
  CredentialStore& credentials_;
  fileWriter write_;

  Mutex mutex;                        // a leaf lock
  std::string uri GUARDED_BY(mutex);  // the settings file; empty until load formed it
  settingsData data GUARDED_BY(mutex);
  std::string folderError_ GUARDED_BY(mutex);  // why load could not form uri
  std::atomic<bool> lockMode_{false};
  std::atomic<std::int64_t> lockModeTimeoutMin_{0};
  // Passwords that the file held in clear text: written back to the file
  // until the credential store has confirmed them.
  std::map<std::string, std::string> moved_ GUARDED_BY(mutex);

  // Held over every file operation: one at a time, each save the content
  // it copied, the newer last.
  Mutex writeMutex_ ACQUIRED_BEFORE(mutex);
  std::optional<asideFile> aside_ GUARDED_BY(writeMutex_);

  // The save task's requests. Asks that come while it writes are merged
  // into one, which copies the newest content when it runs.
  Mutex saveMutex_;
  CondVar saveChanged_;
  saveAsk asked_ GUARDED_BY(saveMutex_);
  bool saving_ GUARDED_BY(saveMutex_) = false;
  bool savesStopping_ GUARDED_BY(saveMutex_) = false;

  // The credential task's queue, which a save fills under writeMutex_. A
  // sync that is still waiting takes the newest device list instead of
  // queuing another: the newest content wins.
  Mutex jobsMutex_ ACQUIRED_AFTER(writeMutex_);
  CondVar jobsChanged_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(jobsMutex_);
  std::optional<std::vector<Account>> latestSync_ GUARDED_BY(jobsMutex_);
  bool busy_ GUARDED_BY(jobsMutex_) = false;
  bool stopping_ GUARDED_BY(jobsMutex_) = false;
  // Counts every save asked for and every credential job queued, so that
  // awaitCredentials knows when the two tasks have nothing left.
  std::atomic<std::uint64_t> asks_{0};
  // Credential task only: UID -> the password the credential store held
  // when last read or written, and the UIDs whose items were never read.
  std::map<std::string, std::string> remembered_;
  std::set<std::string> unknown_;
  // Last: made after, and ended before, what they use.
  std::jthread worker_;
  std::jthread saver_;
};

// The process-wide store: the real storage folder and the system credential
// store. Never destroyed.
settingsType& settings();

// Limits of the settings file, visible for tests.
inline constexpr std::size_t settingsReadCap = 16 * 1024 * 1024;
// Copies of unreadable or undecodable files kept aside, the newest first;
// a copy that still holds a password is kept beyond them.
inline constexpr std::size_t settingsAsideKept = 3;

}  // namespace kvn
