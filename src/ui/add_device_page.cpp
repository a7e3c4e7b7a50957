/*
 * Builds the add-device page and runs its local-network discovery. activate starts one background
 * scan loop if none is running. Each scan browses mDNS for "_kvn._tcp" for one scan period and
 * feeds the entries to a consumer task, which probes each new address over HTTP with at most
 * maxProbes probes at once. A probe that yields a device puts it at the front of foundDevices
 * under mutex, and refreshInternal posts a rebuild of the list to the event loop. deactivate only
 * clears the flag: the loop, the consumer and the probes see it and stop, and tasks_ counts them
 * so awaitIdle can wait for all of them.
 */
#include "ui/add_device_page.h"

#include <algorithm>
#include <set>

#include "mdns/mdns.h"
#include "platform/ascii_case.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/patterns.h"
#include "platform/task.h"
#include "ui/device_box.h"
#include "ui/dialogs.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/shapes.h"
#include "ui/kit/text.h"
#include "veru/devices.h"

namespace kvn {

using nanogui::Widget;

namespace {

kit::Text* foregroundText(Widget* parent, const std::string& text) {
  auto* t = new kit::Text(parent, text, true);
  t->setColor(kit::color("foreground"));
  t->setAlign(kit::Align::centre);
  return t;
}

// An invisible spacer: a fully transparent rectangle of zero width and the given height.
void gap(Widget* parent, int height) {
  new kit::Rect(parent, nanogui::Color(0, 0, 0, 0), {0, height});
}

Widget* vbox(Widget* parent) {
  auto* w = new Widget(parent);
  w->setLayout(kit::vbox());
  return w;
}

}  // namespace

// Keeps the first 8 bytes, e.g. "ABCDEFGHIJ" becomes "ABCDEFGH"; text of 8 bytes or fewer comes
// back unchanged.
std::string cutUidText(const std::string& text) {
  return text.size() > 8 ? text.substr(0, 8) : text;
}

// Empty when IsUID accepts the text, otherwise the error text for the entry.
std::string uidError(const std::string& text) {
  return IsUID(text) ? "" : "Invalid UID";
}

// --- Layout and menu ---------------------------------------------------------

Widget* addDevicePageType::create() {
  // The page has no parent; the caller places it.
  auto* page = new Widget(nullptr);

  auto* top = vbox(page);
  logoSlot = new Widget(top);
  logoSlot->setLayout(new kit::StackLayout);
  newAddDeviceMenu(top);
  // The heading stays hidden until refreshInternal has at least one device to show.
  foundTextContainer = vbox(top);
  gap(foundTextContainer, 10);
  foregroundText(foundTextContainer, "Devices found on the local network:");
  gap(foundTextContainer, 10);
  foundTextContainer->setVisible(false);

  auto* bottom = vbox(page);
  foregroundText(bottom, "Scanning local network...");
  progressBar = new kit::BusyBar(bottom);

  auto* scroll = new kit::Scroll(page, nanogui::Orientation::Vertical);
  container = vbox(scroll);

  // Top and bottom are pinned; the scroll is the page's only other child.
  page->setLayout(new kit::BorderLayout(top, bottom, nullptr, nullptr));
  return page;
}

Widget* addDevicePageType::newAddDeviceMenu(Widget* parent) {
  auto* row = new Widget(parent);
  row->setLayout(kit::hbox());
  newAddDeviceMenuBackButton(row);
  new kit::Spacer(row);
  newAddDeviceMenuAddButton(row);
  return row;
}

kit::Button* addDevicePageType::newAddDeviceMenuBackButton(Widget* parent) {
  auto* b = new kit::Button(parent, "", "arrowBack", kit::Importance::low);
  b->setTooltip("Back");
  b->setCallback([] { gui().switchPage(gui().mainPage); });
  return b;
}

kit::Button* addDevicePageType::newAddDeviceMenuAddButton(Widget* parent) {
  auto* b = new kit::Button(parent, "Manual add");
  b->setCallback([this] { showManualAddForm(); });
  return b;
}

// The result handler is made before the form and its entry exist, so it reads them through shared
// cells that are filled once both are built.
kit::FormDialog* addDevicePageType::showManualAddForm(kit::Entry** entryOut) {
  kit::Screen* s = gui().window;
  auto entry = std::make_shared<kit::Entry*>(nullptr);
  auto self = std::make_shared<kit::FormDialog*>(nullptr);
  auto onResult = [this, s, entry, self](bool ok) {
    // The typed UID is upper-cased before it is added.
    if (ok) addDevice(upper((*entry)->text()));
    // Posted: this runs inside the form's own button handler.
    kit::FormDialog* form = *self;
    // Holds the form until the posted removal has run.
    nanogui::ref<kit::FormDialog> keep(form);
    s->post([s, form, keep] { s->removeWidget(form); });
  };
  auto* form = new kit::FormDialog(s, "Add new device", "OK", "Cancel", onResult);
  *self = form;
  kit::Entry* e = form->addEntry("Device UID:");
  *entry = e;
  e->setValidator(uidError);
  e->setOnChanged([e](const std::string& text) {
    // Anything longer than 8 bytes, typed or pasted, is cut back to 8 at once.
    if (text.size() > 8) e->setText(cutUidText(text));
  });
  form->show();
  if (entryOut) *entryOut = e;
  return form;
}

// --- Adding ------------------------------------------------------------------

devicesType& addDevicePageType::reg() {
  // The registry from options when set (tests), otherwise the device box's one.
  return options.registry ? *options.registry : deviceBox().reg();
}

void addDevicePageType::addDevice(const std::string& uid) {
  {
    MutexLock lock(mutex);
    // Recorded before the lookup starts, so the list holds every call whether or not the lookup
    // succeeds.
    addRequests_.push_back(uid);
  }
  std::shared_ptr<LoadingDialog> loading = newLoadingDialog("Adding device...");
  loading->Show();
  // The callback captures the registry itself, not the page.
  devicesType* r = &reg();
  auto finished = [r, loading](const std::optional<databaseReply>& reply, bool uidNotInDatabase,
                               const Error& err) {
    loading->Hide();
    if (!err && reply) {
      // On success the reply is stored, saved and the device list refreshed before the main page
      // is shown.
      r->addOrUpdateDatabaseReply(*reply);
      r->save();
      r->refresh();
      gui().switchPage(gui().mainPage);
      return;
    }
    // Other failures: the lookup has shown its own dialog, or was cancelled.
    if (uidNotInDatabase) ShowWrapDialogInfo("Error", uidNotFoundText);
  };
  std::function<void()> cancel = r->queryFromDatabase(uid, false, std::move(finished));
  // An empty cancel means there is nothing to cancel; otherwise closing the loading dialog cancels
  // the lookup.
  if (cancel) loading->SetOnClosed(std::move(cancel));
}

std::vector<std::string> addDevicePageType::addRequests() {
  MutexLock lock(mutex);
  return addRequests_;
}

// --- Scanning ----------------------------------------------------------------

void addDevicePageType::activate() {
  ++activations;
  MutexLock lock(mutex);
  // Activating an active page does nothing.
  if (activated) return;
  activated = true;
  // With scanCount 0 the empty list reads "Scan running...".
  foundDevices.clear();
  scanCount = 0;
  // The busy bar slides whenever it is shown; there is nothing to restart.
  refreshInternal();
  // A loop from an earlier activation that has not yet seen the flag drop sees it set again and
  // carries on, so no second loop starts.
  if (scanLoopRunning) return;
  scanLoopRunning = true;
  loopsStarted_++;
  // Counted before the task starts, so awaitIdle cannot see zero in between.
  taskStarted();
  startTask("scan-loop", [this] {
    scanLoop();
    taskEnded();
  });
}

void addDevicePageType::deactivate() {
  ++deactivations;
  MutexLock lock(mutex);
  activated = false;
}

bool addDevicePageType::isActive() {
  MutexLock lock(mutex);
  return activated;
}

void addDevicePageType::scanLoop() {
  for (;;) {
    {
      MutexLock lock(mutex);
      if (!activated) {
        // Cleared under the same lock as the check, so activate either sees the loop running while
        // it will still carry on, or starts a new one.
        scanLoopRunning = false;
        return;
      }
    }
    scan();
    MutexLock lock(mutex);
    // Redraws once, after the second scan: count 1 draws nothing, count 2 turns "Scan running..."
    // into "No devices found..." when nothing was found; later counts never equal 2 again.
    if (++scanCount == 2) refreshInternal();
  }
}

void addDevicePageType::scan() {
  auto entries = std::make_shared<mdns::EntryQueue>(8);
  taskStarted();
  // One consumer per scan, draining the queue while the query fills it.
  startTask("scan-entries", [this, entries] {
    consumeEntries(entries);
    taskEnded();
  });

  mdns::QueryParam p = mdns::DefaultParams("_kvn._tcp");
  p.Domain = "local";
  p.WantUnicastResponse = false;
  p.Entries = entries;
  p.Timeout = options.scanPeriod;
  p.Context = nullptr;
  p.clock = options.clock;

  Clock& clock = *options.clock;
  const Clock::TimePoint start = clock.now();
  Error err = options.query ? options.query(p) : mdns::Query(p);
  if (err) logLine("mdns error:  " + err.text());
  // Closing lets the consumer's take return empty once drained, which ends that task.
  entries->close();
  // Scans start a period apart even when the browse fails at once.
  clock.sleepUntil(start + options.scanPeriod);
}

void addDevicePageType::consumeEntries(std::shared_ptr<mdns::EntryQueue> entries) {
  // Per scan: an address seen again in a later scan is probed again.
  std::set<std::string> probed;
  while (auto e = entries->take()) {
    const mdns::ServiceEntry& entry = **e;
    // Keeps draining the queue after deactivation but starts no probes.
    if (!isActive()) continue;
    if (!IsMDNSHost(entry.Name) || !IsMDNSInfoValid(entry.Info)) continue;
    std::string url = probeUrl(entry.Addr);
    if (url.empty() || !probed.insert(url).second) continue;
    // The deadline is fixed before waiting for a free probe slot.
    const Clock::TimePoint deadline = options.clock->now() + options.probeTimeout;
    {
      MutexLock lock(tasksMutex_);
      tasksChanged_.wait(tasksMutex_, [&]() REQUIRES(tasksMutex_) {
        // A maxProbes of 0 still allows one probe.
        return probes_ < std::max<size_t>(1, options.maxProbes);
      });
      probes_++;
      // Both counts rise together under the lock, before the task starts, so awaitIdle already
      // counts the probe.
      tasks_++;
    }
    startTask("scan-probe", [this, url, deadline] {
      probe(url, deadline);
      {
        MutexLock lock(tasksMutex_);
        // Frees the slot; taskEnded's notify wakes a consumer waiting for one.
        probes_--;
      }
      taskEnded();
    });
  }
}

void addDevicePageType::probe(const std::string& url, Clock::TimePoint deadline) {
  if (!isActive()) return;
  Clock& clock = *options.clock;
  // The deadline runs from when the request was formed, also while it waited
  // for a free probe.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
  // ceil turns e.g. 0.4 ms left into 1 ms rather than a zero timeout; nothing left means no
  // request.
  if (left.count() <= 0) return;
  HttpOptions o;
  o.timeout = left;
  o.maxBodyBytes = options.maxProbeBody;
  HttpResult r = options.get ? options.get(url, o) : httpGet(url, o);
  // A reply that arrives at or after the deadline is dropped.
  if (clock.now() >= deadline) return;
  if (!r.ok() || r.response.status != 200) return;
  probeReply reply;
  if (Error e = decodeProbeReply(r.response.body, reply)) {
    logLine(e.text());
    return;
  }
  std::optional<deviceEntry> found = probedDevice(reply);
  if (!found) {
    logf("check reply of %s: no valid uid", url.c_str());
    return;
  }
  deviceEntry d = std::move(*found);
  MutexLock lock(mutex);
  // A UID already listed is kept once; new devices go first.
  for (const deviceEntry& f : foundDevices)
    if (f.UID == d.UID) return;
  foundDevices.insert(foundDevices.begin(), std::move(d));
  refreshInternal();
}

void addDevicePageType::refreshInternal() {
  kit::Screen* window = gui().window;
  // Before create, or with no window, there is nothing to draw into.
  if (!window || !container) return;
  Widget *list = container, *heading = foundTextContainer;
  // The references keep both widgets alive until the posted work runs.
  nanogui::ref<Widget> keepList(list), keepHeading(heading);
  // A copy: the list changes on other tasks while this waits for the loop.
  // Always posted, so a card's button is never torn down in its handler.
  window->post(
      [window, list, heading, keepList, keepHeading, found = foundDevices, scans = scanCount] {
        while (list->childCount() > 0) window->removeWidget(list->childAt(list->childCount() - 1));
        // The heading shows only while devices are listed.
        heading->setVisible(!found.empty());
        if (found.empty()) {
          new kit::Spacer(list);
          // The placeholder depends on the scan count copied when this was posted.
          foregroundText(list,
                         scans < 1 ? "Scan running..." : "No devices found on the local network.");
          new kit::Spacer(list);
        }
        // The registry is asked here, on the loop, not under the page's mutex.
        for (const deviceEntry& d : found)
          list->addChild(deviceBox().NewAddBox(d.UID, d.Product, d.Name));
        window->relayout();
      });
}

std::vector<deviceEntry> addDevicePageType::found() {
  MutexLock lock(mutex);
  return foundDevices;
}

int addDevicePageType::scanLoopsStarted() {
  MutexLock lock(mutex);
  return loopsStarted_;
}

void addDevicePageType::taskStarted() {
  MutexLock lock(tasksMutex_);
  tasks_++;
}

void addDevicePageType::taskEnded() {
  {
    MutexLock lock(tasksMutex_);
    tasks_--;
  }
  // Notified outside the lock; this wakes both a consumer waiting for a probe slot and awaitIdle.
  tasksChanged_.notify_all();
}

bool addDevicePageType::awaitIdle(std::chrono::milliseconds limit) {
  MutexLock lock(tasksMutex_);
  // False when tasks are still running after limit.
  return tasksChanged_.waitFor(tasksMutex_, limit,
                               [&]() REQUIRES(tasksMutex_) { return tasks_ == 0; });
}

// Never destroyed, so tasks capturing this page cannot outlive it.
addDevicePageType& addDevicePage() {
  static auto* p = new addDevicePageType;
  return *p;
}

}  // namespace kvn
