/*
 * Keeps the user's device list in memory behind `mutex`, most recently used first, mirrors it to
 * the settings store and to a card port, and asks the device locator about one UID through
 * queryFromDatabase. Entries are loaded from the settings file at init and moved to the front by
 * addOrUpdateList. Each change that saves hands the whole list to the settings store. A lookup
 * runs as two tasks that share a Deadline and an HttpCancel: one performs the GET and reports
 * through finished, and the other cancels the request when the deadline passes or is cancelled.
 * The lookup counter lets awaitLookups wait until both tasks of every lookup have returned.
 */
#include "veru/devices.h"

#include <algorithm>
#include <memory>

#include "platform/ascii_case.h"
#include "platform/concurrency.h"
#include "platform/dialogs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/patterns.h"
#include "platform/rfc3339.h"
#include "platform/task.h"
#include "res/asset.h"

namespace kvn {
namespace {

// Firmware of the two older models built before this reports no usable
// device-locator record.
constexpr std::int64_t firmwareCutoff = 1633039200;  // 2021-09-30T22:00:00Z

// A locator record is a few hundred bytes; anything near this is not one.
constexpr size_t maxReplyBytes = 1u << 20;

// One supported product: its code, matched against the lower-cased product string, its display
// name, whether connecting is offered, and its picture's asset path.
struct productRow {
  const char* code;
  const char* name;
  bool connect;
  const char* picture;
};

constexpr productRow productTable[] = {
    {"kvn-znw-1.0", "Zephnode S", false, "res/kvn-znw.png"},
    {"kvn-znb-1.0", "Zephnode T", false, "res/kvn-znb.png"},
    {"kvn-zne-std-1.0", "Zephnode V", false, "res/kvn-zne.png"},
    {"kvn-zne-pro-1.0", "Zephnode V Plus", true, "res/kvn-zne.png"},
};

// Steps after the request was formed; runs on the lookup task.
void runLookup(const std::string& url, const std::string& caFile, bool showNotFound,
               const queryFromDatabaseFinishedFunc& finished, Deadline& deadline,
               const std::shared_ptr<HttpCancel>& cancel) {
  HttpOptions opts;
  opts.cancel = cancel;
  opts.caFile = caFile;
  opts.maxBodyBytes = maxReplyBytes;
  HttpResult r = httpGet(url, opts);

  // finished always runs before the dialog; dialog is false only for a cancel, or for a 404 when
  // showNotFound is false.
  auto fail = [&](const Error& e, bool notFound, bool dialog) {
    finished(std::nullopt, notFound, e);
    if (dialog) devicesType::showDatabaseQueryError(e);
  };
  // The deadline decides before the result is looked at.
  switch (deadline.state()) {
    // Whatever httpGet returned, an expired or cancelled deadline reports its own shared error
    // value, so callers can tell it by identity; a cancel shows no dialog.
    case Deadline::State::Expired:
      return fail(lookupTimeoutError(), false, true);
    case Deadline::State::Cancelled:
      return fail(lookupCancelledError(), false, false);
    case Deadline::State::Running:
      break;
  }
  if (!r.ok()) {
    // A body over maxBodyBytes is reported as a read error, not as the HTTP layer's own error
    // text.
    if (r.failure == HttpFailure::BodyTooLarge)
      return fail(Error("error reading response"), false, true);
    return fail(r.error, false, true);
  }
  if (r.response.status != 200) {
    // Only 404 marks the UID as unknown. For example, a 404 with showNotFound false calls
    // finished(nullopt, true, err) and shows nothing, while a 500 always shows the dialog.
    bool notFound = r.response.status == 404;
    return fail(Error(r.response.statusText()), notFound, !notFound || showNotFound);
  }
  databaseReply reply;
  // decodeDatabaseReply returns an Error that tests true when the body is not a JSON object of the
  // expected shape.
  if (decodeDatabaseReply(r.response.body, reply))
    return fail(Error("error parsing response"), false, true);
  // Upper-cased so the reply's UID has the same form as the one queryFromDatabase put into the
  // URL.
  reply.UID = upper(std::move(reply.UID));
  // A non-empty error means checkTimestamp has already called finished and shown its dialog, so
  // returning here keeps finished to a single call.
  if (devicesType::checkTimestamp(reply, finished)) return;
  finished(reply, false, {});
}

// Only http and https bases are accepted; anything else is rejected before a URL is built.
bool formableBase(const std::string& base) {
  return base.starts_with("https://") || base.starts_with("http://");
}

}  // namespace

// Fills the reply's five fields from a JSON object body; the returned Error is empty when the body
// parses.
Error decodeDatabaseReply(const std::string& body, databaseReply& out) {
  return readJsonObject(body, [&](const JsonObject& o) {
    o.get("UID", out.UID);
    o.get("Product", out.Product);
    o.get("Name", out.Name);
    o.get("LocalIP", out.LocalIP);
    o.get("Timestamp", out.Timestamp);
  });
}

// Allocated once and never freed, so the reference stays valid until process exit and every caller
// gets the same object.
const Error& lookupTimeoutError() {
  static const Error* e = new Error("timeout");
  return *e;
}

const Error& lookupCancelledError() {
  static const Error* e = new Error("cancelled");
  return *e;
}

devicesType::devicesType(settingsType& settings, devicesOptions options)
    : settings_(settings), options_(std::move(options)) {}

void devicesType::setCardsPort(DeviceCardsPort* port) {
  MutexLock lock(portMutex_);
  port_ = port;
}

// "Loading..." is shown under portMutex_, and that mutex is released before the file is read, so
// the card port is never called with `mutex` held. Cards are not drawn here; refresh does that.
void devicesType::init() {
  {
    MutexLock lock(portMutex_);
    if (port_) port_->showLoading();
  }
  std::vector<deviceEntry> fromFile = settings_.getDevices();
  // Example: a file holding A, B, A2 (A2 has A's UID) is applied as A2, then B, then A, which
  // leaves [A, B]. File order is kept and the later duplicate is dropped.
  MutexLock lock(mutex);
  // Back to front, so the occurrence of a UID nearest the file's start wins.
  for (auto it = fromFile.rbegin(); it != fromFile.rend(); ++it) addOrUpdateInternal(*it);
}

void devicesType::refresh() {
  // The copy is taken and `mutex` is released before portMutex_ is taken, so cards drawn by the
  // port can read the registry without deadlock.
  std::vector<deviceEntry> copy = list();
  MutexLock lock(portMutex_);
  if (port_) port_->showCards(std::move(copy));
}

std::vector<deviceEntry> devicesType::list() {
  MutexLock lock(mutex);
  return devices;
}

void devicesType::remove(const std::string& uid) {
  MutexLock lock(mutex);
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const deviceEntry& d) { return d.UID == uid; });
  // Saves only when an entry was removed; an unknown UID writes nothing.
  if (it == devices.end()) return;
  devices.erase(it);
  saveInternal();
}

void devicesType::moveToTopOfTheList(const std::string& uid) {
  {
    MutexLock lock(mutex);
    deviceEntry* found = findInternal(uid);
    if (!found) return;
    // Copied because addOrUpdateInternal rebuilds the vector that found points into. The copy is
    // reinserted at the front and the list saved, and refresh then runs without the mutex.
    deviceEntry copy = *found;
    addOrUpdateInternal(copy);
    saveInternal();
  }
  refresh();
}

void devicesType::addOrUpdateDatabaseReply(const databaseReply& reply) {
  // Only UID, Product and Name are set, and addOrUpdate replaces an existing entry whole, so its
  // password, mute, mic and fallback address go back to their defaults. Nothing is saved here.
  deviceEntry e;
  e.UID = reply.UID;
  e.Product = reply.Product;
  e.Name = reply.Name;
  addOrUpdate(e);
}

void devicesType::addOrUpdate(const deviceEntry& entry) {
  MutexLock lock(mutex);
  addOrUpdateInternal(entry);
}

void devicesType::save() {
  MutexLock lock(mutex);
  saveInternal();
}

bool devicesType::isDeviceAdded(const std::string& uid) {
  MutexLock lock(mutex);
  return isDeviceAddedToList(devices, uid);
}

deviceEntry* devicesType::findInternal(const std::string& uid) {
  for (auto& d : devices)
    if (d.UID == uid) return &d;
  return nullptr;
}

void devicesType::addOrUpdateInternal(const deviceEntry& entry) {
  // reorder is true, so an existing entry with the same UID is replaced and every add moves the
  // entry to the front.
  devices = addOrUpdateList(std::move(devices), entry, true);
}

// The list is handed over under the mutex, so the one handed over last is
// the newest; the store writes it on its own task.
void devicesType::saveInternal() {
  settings_.setDevices(devices);
  settings_.save();
}

// A password not read yet is read now, with the mutex released: the
// credential store may take long, and the event loop and the read loop
// take this mutex.
std::string devicesType::getPassword(const std::string& uid) {
  {
    MutexLock lock(mutex);
    deviceEntry* d = findInternal(uid);
    if (!d) return "";
    if (!d->PasswordUnread) return d->Password;
  }
  // If the entry was removed during the read, the result is empty text. A failed read leaves
  // PasswordUnread set, so the next call asks the store again.
  CredentialResult r = settings_.readPassword(uid);
  MutexLock lock(mutex);
  deviceEntry* d = findInternal(uid);
  if (!d) return "";
  // Set, replaced or read meanwhile: that stands.
  if (!d->PasswordUnread || r.status == CredentialResult::failed) return d->Password;
  d->Password = r.password;
  d->PasswordUnread = false;
  return d->Password;
}
void devicesType::setPassword(const std::string& uid, const std::string& password) {
  MutexLock lock(mutex);
  if (deviceEntry* d = findInternal(uid)) {
    d->Password = password;
    // Clearing PasswordUnread makes a getPassword read that is still in progress keep this value
    // instead of the store's.
    d->PasswordUnread = false;
  }
}
bool devicesType::getMute(const std::string& uid) {
  MutexLock lock(mutex);
  deviceEntry* d = findInternal(uid);
  return d && d->Mute;
}
void devicesType::setMute(const std::string& uid, bool mute) {
  MutexLock lock(mutex);
  if (deviceEntry* d = findInternal(uid)) d->Mute = mute;
}
bool devicesType::getMicEnabled(const std::string& uid) {
  MutexLock lock(mutex);
  deviceEntry* d = findInternal(uid);
  return d && d->MicEnabled;
}
void devicesType::setMicEnabled(const std::string& uid, bool enabled) {
  MutexLock lock(mutex);
  if (deviceEntry* d = findInternal(uid)) d->MicEnabled = enabled;
}
std::string devicesType::getFallbackAddress(const std::string& uid) {
  MutexLock lock(mutex);
  deviceEntry* d = findInternal(uid);
  return d ? d->FallbackAddress : std::string();
}
void devicesType::setFallbackAddress(const std::string& uid, const std::string& address) {
  MutexLock lock(mutex);
  if (deviceEntry* d = findInternal(uid)) d->FallbackAddress = address;
}

bool devicesType::isDeviceAddedToList(const std::vector<deviceEntry>& list,
                                      const std::string& uid) {
  return std::any_of(list.begin(), list.end(), [&](const deviceEntry& d) { return d.UID == uid; });
}

// Example: with [A, B, C] and an entry B2 that has B's UID, reorder true gives [B2, A, C], and
// false returns [A, B, C] unchanged. A new UID is always inserted at the front.
std::vector<deviceEntry> devicesType::addOrUpdateList(std::vector<deviceEntry> list,
                                                      deviceEntry entry, bool reorder) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const deviceEntry& d) { return d.UID == entry.UID; });
  if (it != list.end()) {
    if (!reorder) return list;
    list.erase(it);
  }
  list.insert(list.begin(), std::move(entry));
  return list;
}

productInfo devicesType::resolveProductName(const std::string& product) {
  // Matched case-insensitively. An unknown code comes back as given, with connecting off and no
  // picture.
  const std::string code = lower(product);
  for (const productRow& row : productTable) {
    if (code != row.code) continue;
    productInfo info{row.name, row.connect, std::nullopt};
    AssetResult a = Asset(row.picture);
    // If the asset fails to load, imgRes stays empty, but the name and connect flag are still
    // returned.
    if (!a.err) info.imgRes = productPicture{row.picture, a.bytes};
    return info;
  }
  return productInfo{product, false, std::nullopt};
}

std::string devicesType::resolveWSSubprotocol(const std::string& product) {
  const std::string code = lower(product);
  // Only the two kvn-zne codes get a subprotocol; every other product, known or not, gets empty
  // text.
  return code == "kvn-zne-pro-1.0" || code == "kvn-zne-std-1.0" ? "zephnodev" : "";
}

std::function<void()> devicesType::queryFromDatabase(const std::string& uid,
                                                     bool showErrorWhenNotFoundInDB,
                                                     queryFromDatabaseFinishedFunc finished) {
  // The UID goes into the URL's path, so only the 8 hex digits are let in.
  Error bad;
  // A bad UID or base calls finished and shows the dialog on the calling thread, then returns an
  // empty function, so no task is started and the counter is not touched.
  if (!IsUID(uid))
    bad = Error("invalid UID \"" + escapeControl(uid) + "\": not 8 hexadecimal digits");
  else if (!formableBase(options_.locatorUrl))
    bad = Error("invalid device-locator address \"" + escapeControl(options_.locatorUrl) + "\"");
  if (bad) {
    finished(std::nullopt, false, bad);
    showDatabaseQueryError(bad);
    return {};
  }
  const std::string url = options_.locatorUrl + "/api/v1/uid/" + upper(uid);
  auto deadline = std::make_shared<Deadline>(*options_.clock, options_.lookupTimeout);
  auto cancel = std::make_shared<HttpCancel>();
  {
    // Both tasks below count: the watch uses the clock until it returns.
    MutexLock lock(lookupsMutex_);
    // Counted before either task starts, so awaitLookups cannot return before a task has run; each
    // task calls lookupEnded once.
    lookups_ += 2;
  }
  // Ends the exchange when the deadline passes or is cancelled; released by
  // the lookup's own end too.
  startTask("kvn-lookup-time", [this, deadline, cancel] {
    // wait returns when the deadline expires or is cancelled. Cancelling the HttpCancel then ends
    // any exchange still in progress.
    deadline->wait();
    cancel->cancel();
    lookupEnded();
  });
  startTask("kvn-lookup", [this, url, caFile = options_.caFile, showErrorWhenNotFoundInDB,
                           finished = std::move(finished), deadline, cancel] {
    runLookup(url, caFile, showErrorWhenNotFoundInDB, finished, *deadline, cancel);
    // Cancelling after the lookup has ended wakes the watch task, so it does not sit until the
    // timeout.
    deadline->cancel();
    lookupEnded();
  });
  // The returned function only cancels the deadline. The watch task then cancels the request, and
  // runLookup, if it has not ended yet, reports "cancelled" without a dialog. Both tasks capture
  // this, so the registry has to outlive them, which awaitLookups waits for.
  return [deadline] { deadline->cancel(); };
}

Error devicesType::checkTimestamp(const databaseReply& reply,
                                  const queryFromDatabaseFinishedFunc& finished) {
  // Product is compared exactly here, not lower-cased as in resolveProductName. A missing or
  // unparseable timestamp, or one at or after the cutoff, passes with an empty error.
  const bool isT = reply.Product == "kvn-znb-1.0";
  const bool isS = reply.Product == "kvn-znw-1.0";
  if (!isT && !isS) return {};
  std::optional<UnixTime> t = parseRFC3339(reply.Timestamp);
  if (!t || t->seconds >= firmwareCutoff) return {};
  if (isT) logLine(reply.Timestamp + "   " + std::to_string(t->seconds));
  Error err(std::string("Your ") + (isT ? "Zephnode T" : "Zephnode S") +
            "'s firmware version is too old. Please manually upgrade the firmware by following "
            "the instructions in the user manual's Troubleshooting page.");
  // finished gets no reply and the error before the info dialog appears, and the returned error
  // tells runLookup not to call finished again.
  finished(std::nullopt, false, err);
  dialogs().showInfo("Error", err.text());
  return err;
}

void devicesType::showDatabaseQueryError(const Error& err) {
  dialogs().showInfo("Error",
                     "Can't get device information from the online database:\n\n" + err.text());
}

// The count covers the tasks of all lookups together; awaitLookups is woken only when the last one
// ends.
void devicesType::lookupEnded() {
  MutexLock lock(lookupsMutex_);
  if (--lookups_ == 0) lookupsDone_.notify_all();
}

void devicesType::awaitLookups() {
  MutexLock lock(lookupsMutex_);
  lookupsDone_.wait(lookupsMutex_, [&]() REQUIRES(lookupsMutex_) { return lookups_ == 0; });
}

}  // namespace kvn
