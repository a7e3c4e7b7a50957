/*
 * Implements the recording window port and audio sink, the polling and thread-counting helpers,
 * and SessionFixture. SessionFixture builds a whole session in process: a simulated device server
 * registered with an in-process locator, settings in a temp dir, and a registry holding the device
 * and its stored password. It adds a request pool and a connection wired both ways to the
 * recording UI and sink. The recorders guard their state with one mutex each and hand out copies.
 * Session objects are made with new and passed through keptForever, so they outlive the fixture.
 */
#include "support/session_fixture.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/connection_access.h"

namespace kvn::test {

// The mutex and vector are allocated once and never freed, so they survive static destruction and
// every pointer stays reachable to the end; duplicates are kept.
void keepForever(const void* p) {
  static auto* m = new std::mutex;
  static auto* all = new std::vector<const void*>;
  std::lock_guard g(*m);
  all->push_back(p);
}

void RecordingUi::switchPage(pageId page) {
  std::lock_guard g(mutex_);
  active_ = page;
  // Any page other than connectPage is recorded as "main".
  pages_.push_back(page == pageId::connectPage ? "connect" : "main");
}

pageId RecordingUi::activePage() {
  std::lock_guard g(mutex_);
  return active_;
}

void RecordingUi::updateStatus(const connectPageStatus& status) {
  std::lock_guard g(mutex_);
  status_ = status;
}

void RecordingUi::hideCall() {
  // Held when another thread cannot take it now.
  bool locked = false;
  if (connectionType* c = conn_.load())
    std::thread([&] { locked = !connectionTestAccess::lockIsFree(*c); }).join();
  std::lock_guard g(mutex_);
  ++hides_;
  hidesLocked_ += locked;
}

int RecordingUi::hides() const {
  std::lock_guard g(mutex_);
  return hides_;
}

void RecordingUi::setPttButton(pttButtonState state) {
  std::lock_guard g(mutex_);
  ptt_ = state;
}

// Ignored: nothing records mic-mode visibility.
void RecordingUi::setMicModeButtonVisible(bool) {}

void RecordingUi::showPasswordPrompt(std::function<void(const std::string&)> onConnect) {
  std::lock_guard g(mutex_);
  prompt_ = std::move(onConnect);
  ++prompts_;
}

int RecordingUi::hidesUnderTheMutex() const {
  std::lock_guard g(mutex_);
  return hidesLocked_;
}

std::vector<std::string> RecordingUi::pages() const {
  std::lock_guard g(mutex_);
  return pages_;
}

std::optional<connectPageStatus> RecordingUi::lastStatus() const {
  std::lock_guard g(mutex_);
  return status_;
}

int RecordingUi::prompts() const {
  std::lock_guard g(mutex_);
  return prompts_;
}

void RecordingUi::confirmPrompt(const std::string& password) {
  std::function<void(const std::string&)> f;
  {
    std::lock_guard g(mutex_);
    // The callback is copied and then called outside the lock, so it may call back into this
    // object. If no prompt has been shown, nothing happens.
    f = prompt_;
  }
  if (f) f(password);
}

pttButtonState RecordingUi::ptt() const {
  std::lock_guard g(mutex_);
  return ptt_;
}

void RecordingSink::writeOutput(std::span<const std::uint8_t> pcm) {
  std::lock_guard g(mutex_);
  writes_.emplace_back(pcm.begin(), pcm.end());
}

std::vector<std::vector<std::uint8_t>> RecordingSink::writes() const {
  std::lock_guard g(mutex_);
  return writes_;
}

bool eventuallyHolds(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // pred runs before the deadline is checked, so a pred that already holds returns true even with
  // a zero limit; otherwise it is polled every millisecond.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t tasksNamed(std::initializer_list<std::string_view> prefixes) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (!std::getline(in, name)) continue;  // it has just ended
    if (name.ends_with("-time") || name.ends_with("-ti")) continue;
    // break counts each task once, even when several prefixes match.
    for (std::string_view p : prefixes) {
      if (name.starts_with(p)) {
        ++n;
        break;
      }
    }
  }
  return n;
}

bool attemptTasksEnded(bool readLoops, std::chrono::milliseconds limit) {
  return eventuallyHolds(
      [readLoops] {
        // With readLoops false, tasks named kvn-ws are not waited for.
        return tasksNamed({"kvn-lookup", "kvn-checktok", "kvn-gettok", "kvn-login",
                           "kvn-reconnect"}) == 0 &&
               (!readLoops || tasksNamed({"kvn-ws"}) == 0);
      },
      limit);
}

SessionFixture::SessionFixture(sessionFixtureOptions o) {
  sim::SimDevice d{sim::plusUid, "kvn-zne-pro-1.0", sim::plusName, o.devicePassword, "", false,
                   false};
  device = std::make_unique<sim::DeviceServer>(sim::plusDeviceConfig(d), "127.0.0.1", 0,
                                               o.withFallbackServer ? "127.0.0.2" : "");
  // LocalIP is set from the server's actual address before the locator entry is stored, so lookups
  // lead to this server.
  d.LocalIP = device->address();
  locator.service().upsert(d);

  std::string folder = dir.path();
  // Settings live in the temp dir and are handed the fake credential store creds.
  settings = keptForever(new settingsType([folder] { return FolderResult{folder, {}}; }, creds));
  settings->load();
  devicesOptions dopt;
  dopt.locatorUrl = locator.baseUrl();
  reg = keptForever(new devicesType(*settings, dopt));
  reg->init();
  deviceEntry e;
  e.UID = d.UID;
  e.Product = d.Product;
  e.Name = d.Name;
  reg->addOrUpdate(e);
  // The registry's password comes from storedPassword, which a test may set apart from
  // devicePassword.
  reg->setPassword(d.UID, o.storedPassword);

  pool = keptForever(new cgiReqHandlerType());
  connectionOptions copt;
  copt.httpTimeout = o.stepTimeout;
  copt.dialTimeout = o.stepTimeout;
  // Reconnects wait 1 ms, and each HTTP and dial step is bounded by stepTimeout.
  copt.reconnectDelay = std::chrono::milliseconds(1);
  copt.devices = reg;
  copt.reqHandler = pool;
  copt.dialer = o.dialer;
  copt.log = o.log;
  copt.micQueueFrames = o.micQueueFrames;
  conn = keptForever(new connectionType(copt));
  // The pool gets its port only once conn exists; ui and conn likewise point at each other.
  pool->setPort(conn);
  ui = keptForever(new RecordingUi);
  sink = keptForever(new RecordingSink);
  conn->setUi(ui);
  ui->setConnection(conn);
  conn->setAudioSink(sink);
}

SessionFixture::~SessionFixture() {
  // The raw session objects are never deleted. The connection is deactivated and both servers are
  // stopped before the members they use are destroyed after this body.
  conn->deactivate();
  device->stop();
  locator.stop();
  // The store's task may still be writing to creds, which ends here.
  settings->awaitCredentials();
}

void SessionFixture::setFallback(const std::string& address) {
  reg->setFallbackAddress(uid(), address);
}

size_t SessionFixture::locatorHits() const {
  // service() is reached through const_cast; each lookup target the service stored counts as one
  // hit.
  return const_cast<sim::LocatorServer&>(locator).service().targets().size();
}

std::vector<std::string> SessionFixture::loadingTitles() const {
  std::vector<std::string> out;
  for (const auto& r : dialogs.records())
    if (r.kind == DialogRecord::Kind::loading) out.push_back(r.title);
  return out;
}

bool SessionFixture::connected() {
  // Holds once the last page is "connect", the status text reads "Connected" and the profile is
  // other than "N/A".
  return eventuallyHolds([&] {
    auto p = ui->pages();
    auto s = ui->lastStatus();
    return !p.empty() && p.back() == "connect" && s && s->state.text == "Connected" &&
           s->profile != "N/A";
  });
}

}  // namespace kvn::test
