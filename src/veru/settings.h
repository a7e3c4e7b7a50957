#pragma once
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
  // folder forms the storage folder when load runs.
  settingsType(std::function<FolderResult()> folder, CredentialStore& credentials);

  void load();
  void save();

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
  std::string writeFileInternal(const std::unique_lock<std::mutex>& held);
  void syncCredentials(std::uint64_t ticket, const std::vector<Account>& accounts);

  std::function<FolderResult()> folder_;
  CredentialStore& credentials_;
  std::string folderError_;  // why load could not form uri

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
