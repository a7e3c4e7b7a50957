// The add-device page: scans the local network for devices while it is
// shown, lists them as scan cards, and adds a device found or typed in.
#pragma once

#include <nanogui/widget.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/mutex.h"
#include "ui/probe_reply.h"
#include "veru/device_entry.h"

namespace kvn {

namespace mdns {
struct QueryParam;
class EntryQueue;
}  // namespace mdns
namespace kit {
class BusyBar;
class Button;
class FormDialog;
class Entry;
}  // namespace kit
class devicesType;

// The manual-add entry's text: cut to 8 bytes. Its validator's error text.
std::string cutUidText(const std::string& text);
std::string uidError(const std::string& text);

inline constexpr const char* uidNotFoundText =
    "Device information not found in the database. Make sure your Korvane device is connected "
    "to the internet. See the Troubleshooting section in the device's user manual for more help.";

// Seams for tests; the app uses the defaults.
struct addDevicePageOptions {
  std::function<Error(mdns::QueryParam&)> query;                              // empty: mdns::Query
  std::function<HttpResult(const std::string& url, const HttpOptions&)> get;  // empty: httpGet
  Clock* clock = &realClock();
  Clock::Duration scanPeriod = std::chrono::seconds(5);
  std::chrono::milliseconds probeTimeout{5000};
  // A LAN host may announce any number of instances: this many probes run
  // at once, the consumer waits for a free one.
  size_t maxProbes = 8;
  size_t maxProbeBody = 64 * 1024;
  devicesType* registry = nullptr;  // null: the app's devices()
};

class addDevicePageType {
 public:
  addDevicePageOptions options;  // set before create

  // The page; built once, on the event loop's thread.
  nanogui::Widget* create();
  // switchPage: the page is shown / another page replaces it.
  void activate();
  void deactivate();
  bool isActive();
  // Resolves the UID through the locator and puts the device on top of the
  // list, then shows the main page. Any thread.
  void addDevice(const std::string& uid);
  // One scan, on the scan loop's task.
  void scan();

  nanogui::Widget* newAddDeviceMenu(nanogui::Widget* parent);
  kit::Button* newAddDeviceMenuBackButton(nanogui::Widget* parent);
  kit::Button* newAddDeviceMenuAddButton(nanogui::Widget* parent);
  // The "Manual add" form, shown; the entry is its one field.
  kit::FormDialog* showManualAddForm(kit::Entry** entry = nullptr);

  nanogui::Widget* logoSlot = nullptr;  // gui puts the shared logo here
  nanogui::Widget* container = nullptr;
  nanogui::Widget* foundTextContainer = nullptr;
  kit::BusyBar* progressBar = nullptr;

  // Tests: scan loops started so far; waits until no loop, consumer or
  // probe of this page runs any more (false after limit).
  int scanLoopsStarted();
  bool awaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<deviceEntry> found();
  // Tests: every UID addDevice was called with, and the page switches seen.
  std::vector<std::string> addRequests();
  std::atomic<int> activations{0}, deactivations{0};

 private:
  void refreshInternal() REQUIRES(mutex);
  void scanLoop();
  void consumeEntries(std::shared_ptr<mdns::EntryQueue> entries);
  void probe(const std::string& url, Clock::TimePoint deadline);
  devicesType& reg();
  void taskStarted();
  void taskEnded();

  Mutex mutex;
  bool activated GUARDED_BY(mutex) = false;
  int scanCount GUARDED_BY(mutex) = 0;
  std::vector<deviceEntry> foundDevices GUARDED_BY(mutex);
  bool scanLoopRunning GUARDED_BY(mutex) = false;
  int loopsStarted_ GUARDED_BY(mutex) = 0;
  std::vector<std::string> addRequests_ GUARDED_BY(mutex);

  // Tasks of this page that are running, and the probes among them. activate
  // counts its scan loop under mutex.
  Mutex tasksMutex_ ACQUIRED_AFTER(mutex);
  CondVar tasksChanged_;
  int tasks_ GUARDED_BY(tasksMutex_) = 0;
  size_t probes_ GUARDED_BY(tasksMutex_) = 0;
};

// Never destroyed.
addDevicePageType& addDevicePage();

}  // namespace kvn
