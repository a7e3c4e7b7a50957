#pragma once
// The user's known devices, most recently used first, and what the device
// locator says about a UID.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "veru/device_entry.h"
#include "veru/settings.h"

namespace kvn {

// The device locator's answer about one UID.
struct databaseReply {
  std::string UID;
  std::string Product;
  std::string Name;
  std::string LocalIP;  // the device's host[:port] on its own network
  std::string Timestamp;
  bool operator==(const databaseReply&) const = default;
};

// The locator's reply body as a record; the error when it is not one.
Error decodeDatabaseReply(const std::string& body, databaseReply& out);

// reply is set exactly when err is not; uidNotInDatabase means a 404.
using queryFromDatabaseFinishedFunc = std::function<void(const std::optional<databaseReply>& reply,
                                                         bool uidNotInDatabase, const Error& err)>;

// An embedded device picture: its asset path and bytes.
struct productPicture {
  std::string path;  // "res/kvn-zne.png"
  std::span<const std::uint8_t> bytes;
};

struct productInfo {
  std::string productName;  // display name, or the code as passed
  bool connectAvailable = false;
  std::optional<productPicture> imgRes;
};

// The main page's column of device cards, as the registry drives it. The UI
// implements it; both calls may come from any thread and must post the
// widget work to the event loop without waiting for it. The registry's
// mutex is never held during them, so cards may read the registry.
class DeviceCardsPort {
 public:
  virtual ~DeviceCardsPort() = default;
  // The column shows "Loading..." until the first showCards.
  virtual void showLoading() = 0;
  // The column is emptied and gets one card per entry, in this order (a
  // card is made from UID, Product and Name).
  virtual void showCards(std::vector<deviceEntry> entries) = 0;
};

struct devicesOptions {
  std::string locatorUrl;  // base address, "https://host[:port]", no final "/"
  Clock* clock = &realClock();
  Clock::Duration lookupTimeout = std::chrono::seconds(5);
  std::string caFile;  // tests: trust this CA for the locator
};

// The errors a lookup's deadline ends it with ("timeout", "cancelled"); each
// is one value, so callers can tell them by identity.
const Error& lookupTimeoutError();
const Error& lookupCancelledError();

// Thread safety: `mutex` guards `devices` and is held for list work alone:
// each accessor, the copy that refresh takes, and the hand-over of the list
// to the settings store at a save (whose file write runs on that store's
// task, so the read loop's getMute never waits for a disk). It is taken
// before the settings store's mutex and never while the connection's is
// held; the credential store, the card port and a lookup's finished are
// never called under it. portMutex_ is held over the card port's calls
// (which may read the registry) and taken before `mutex`; lookupsMutex_
// only counts lookups.
class devicesType {
 public:
  devicesType(settingsType& settings, devicesOptions options);

  // Not owned; set by the UI before init. Without one, cards are not drawn.
  void setCardsPort(DeviceCardsPort* port);

  void init();
  void refresh();
  void remove(const std::string& uid);
  void moveToTopOfTheList(const std::string& uid);
  void addOrUpdateDatabaseReply(const databaseReply& reply);
  void addOrUpdate(const deviceEntry& entry);
  void save();
  bool isDeviceAdded(const std::string& uid);
  std::vector<deviceEntry> list();  // a copy

  // Empty text or false when no entry has the UID; setters then do nothing.
  // Setters do not save.
  std::string getPassword(const std::string& uid);
  void setPassword(const std::string& uid, const std::string& password);
  bool getMute(const std::string& uid);
  void setMute(const std::string& uid, bool mute);
  bool getMicEnabled(const std::string& uid);
  void setMicEnabled(const std::string& uid, bool enabled);
  std::string getFallbackAddress(const std::string& uid);
  void setFallbackAddress(const std::string& uid, const std::string& address);

  // Lists that the caller guards.
  static bool isDeviceAddedToList(const std::vector<deviceEntry>& list, const std::string& uid);
  static std::vector<deviceEntry> addOrUpdateList(std::vector<deviceEntry> list, deviceEntry entry,
                                                  bool reorder);

  static productInfo resolveProductName(const std::string& product);
  static std::string resolveWSSubprotocol(const std::string& product);

  // Starts a lookup on its own task and returns its cancel function (empty
  // when the request cannot be formed: finished has then already run on
  // this thread). finished runs exactly once, before any dialog.
  std::function<void()> queryFromDatabase(const std::string& uid, bool showErrorWhenNotFoundInDB,
                                          queryFromDatabaseFinishedFunc finished);
  static Error checkTimestamp(const databaseReply& reply,
                              const queryFromDatabaseFinishedFunc& finished);
  static void showDatabaseQueryError(const Error& err);

  // Waits until every lookup this registry started has ended, dialogs
  // included, and no longer uses the clock.
  void awaitLookups();

 private:
  deviceEntry* findInternal(const std::string& uid) REQUIRES(mutex);
  void addOrUpdateInternal(const deviceEntry& entry) REQUIRES(mutex);
  void saveInternal() REQUIRES(mutex);
  void lookupEnded();

  settingsType& settings_;
  devicesOptions options_;
  Mutex mutex ACQUIRED_BEFORE(settings_.mutex);
  std::vector<deviceEntry> devices GUARDED_BY(mutex);
  // Held over the port's calls, which may read the registry.
  Mutex portMutex_ ACQUIRED_BEFORE(mutex);
  DeviceCardsPort* port_ GUARDED_BY(portMutex_) = nullptr;

  Mutex lookupsMutex_;
  CondVar lookupsDone_;
  int lookups_ GUARDED_BY(lookupsMutex_) = 0;
};

// The app's registry: the app's settings store and the build's locator.
// Never destroyed.
devicesType& devices();

}  // namespace kvn
