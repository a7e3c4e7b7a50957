#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/credentials.h"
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
// UID.
class settingsType {
 public:
  // Replaces the file at path with bytes; gives the error text, empty when
  // it went through.
  using fileWriter = std::function<std::string(const std::string& path, const std::string& bytes)>;

  // folder forms the storage folder when load runs; write (default: through
  // a temp file, fsync and rename) replaces the settings file.
  settingsType(std::function<FolderResult()> folder, CredentialStore& credentials,
               fileWriter write = {});

  void load();
  void save();

  // The getters read copies that every change of data updates, never the
  // mutex: the audio thread calls them at every period.
  bool getPTTLockMode();
  void setPTTLockMode(bool e);
  std::int64_t getPTTLockModeTimeoutMin();
  void setPTTLockModeTimeoutMin(std::int64_t min);

  // For the registry: a copy of Devices, and its replacement (no save).
  std::vector<deviceEntry> getDevices();
  void setDevices(std::vector<deviceEntry> devices);

  void validateInternal(const std::unique_lock<std::mutex>& held);
  void showLoadError(const std::string& err);
  void showSaveError(const std::string& err);

  std::mutex mutex;  // guards uri and data; a leaf lock
  std::string uri;   // the settings file; empty until load formed it
  settingsData data;

 private:
  struct Account {
    std::string uid, password;
  };
  bool readFileInternal(const std::unique_lock<std::mutex>& held, std::vector<std::string>& errs);
  // What save writes, taken under mutex; empty path: why there is no file.
  struct fileCopy {
    std::string path, bytes, error;
  };
  fileCopy copyFileInternal(const std::unique_lock<std::mutex>& held);
  void publishInternal(const std::unique_lock<std::mutex>& held);
  void syncCredentials(std::uint64_t ticket, const std::vector<Account>& accounts);

  std::function<FolderResult()> folder_;
  CredentialStore& credentials_;
  fileWriter write_;
  std::string folderError_;  // why load could not form uri
  std::atomic<bool> lockMode_{false};
  std::atomic<std::int64_t> lockModeTimeoutMin_{0};
  // Taken before mutex by every save, and held over its file write: saves
  // write one after the other, each the content it copied, the newer last.
  std::mutex writeMutex_;

  // Credential-store syncs run in the order their saves wrote the file:
  // each save draws a ticket under mutex and syncs when its turn comes.
  std::uint64_t nextTicket_ = 0;  // under mutex
  std::mutex syncMutex_;          // taken with mutex released (load aside)
  std::condition_variable syncTurn_;
  std::uint64_t servingTicket_ = 0;
  // UID -> the password the credential store held when last read or written.
  std::map<std::string, std::string> remembered_;  // under syncMutex_
};

// The process-wide store: the real storage folder and the system credential
// store. Never destroyed.
settingsType& settings();

// Limits of the settings file, visible for tests.
inline constexpr std::size_t settingsReadCap = 16 * 1024 * 1024;

}  // namespace kvn
