#pragma once
// A whole device session in process: settings, registry, locator, the
// simulated Zephnode V Plus, a request pool and a connection, with
// recording dialogs and a recording window port. The session objects are
// never destroyed, like the app's: their tasks may outlive a test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device.h"
#include "sim/locator.h"
#include "support/fake_credential_store.h"
#include "support/recording_dialogs.h"
#include "support/temp_dir.h"
#include "veru/cgi_req_handler.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/settings.h"

namespace kvn::test {

// Records what the session asked of the window.
class RecordingUi : public ConnectionUiPort {
 public:
  void switchPage(pageId page) override;
  pageId activePage() override;
  void updateStatus(const connectPageStatus& status) override;
  void hideCall() override;
  void setPttButton(pttButtonState state) override;
  void setMicModeButtonVisible(bool visible) override;
  void showPasswordPrompt(std::function<void(const std::string&)> onConnect) override;

  std::vector<std::string> pages() const;  // "main", "connect" in order
  std::optional<connectPageStatus> lastStatus() const;
  int prompts() const;
  // Answers the last prompt with "Connect".
  void confirmPrompt(const std::string& password);
  pttButtonState ptt() const;
  // hideCall so far, and of those the ones that came while the connection's
  // mutex was held (by the caller, or by anyone at that moment).
  int hides() const;
  int hidesUnderTheMutex() const;
  void setConnection(connectionType* conn) { conn_ = conn; }

 private:
  mutable std::mutex mutex_;
  pageId active_ = pageId::mainPage;
  std::vector<std::string> pages_;
  std::optional<connectPageStatus> status_;
  std::function<void(const std::string&)> prompt_;
  int prompts_ = 0;
  pttButtonState ptt_ = pttButtonState::enabled;
  int hides_ = 0, hidesLocked_ = 0;
  std::atomic<connectionType*> conn_{nullptr};
};

class RecordingSink : public AudioSink {
 public:
  void writeOutput(std::span<const std::uint8_t> pcm) override;
  std::vector<std::vector<std::uint8_t>> writes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> writes_;
};

// Keeps p reachable for the rest of the run and returns it: for objects that
// are never destroyed because tasks may still use them after the test, so
// the leak checker does not count them once their owner's pointers are gone.
void keepForever(const void* p);
template <class T>
T* keptForever(T* p) {
  keepForever(p);
  return p;
}

// Polls pred in real time, bounded; true once it holds.
bool eventuallyHolds(const std::function<bool()>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// The threads of this process whose names begin with one of the prefixes
// (a task's name, or its creator's while it has none of its own); deadline
// timers ("-time", cut to "-ti") are left out, as they only cancel.
size_t tasksNamed(std::initializer_list<std::string_view> prefixes);
// Waits (bounded, real time) until none of an attempt's tasks runs: the
// locator lookup, the login steps, the reconnect and, with readLoops, the
// dial and read loops with their links. Each starts the next before it
// ends, so whatever an attempt or a session's end was to do is done then:
// what did not happen will not.
bool attemptTasksEnded(bool readLoops = true,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

struct sessionFixtureOptions {
  std::string devicePassword = sim::plusPassword;  // empty: "nopass" 1
  std::string storedPassword = sim::plusPassword;  // what the registry holds
  bool withFallbackServer = false;                 // also serve on 127.0.0.2
  std::chrono::milliseconds stepTimeout{2000};
  WsDialer dialer;                            // default: the real client
  std::function<void(std::string_view)> log;  // the connection's; default: logLine
  size_t micQueueFrames = 64;                 // the connection's uplink queue
};

class SessionFixture {
 public:
  explicit SessionFixture(sessionFixtureOptions o = {});
  ~SessionFixture();

  void setFallback(const std::string& address);
  size_t locatorHits() const;
  std::vector<std::string> loadingTitles() const;
  std::vector<std::string> infoLines() const { return dialogs.lines(); }
  // The connect page and a connection that has read the device's greeting.
  bool connected();

  static std::string uid() { return sim::plusUid; }

  ScopedRecordingDialogs dialogs;
  TempDir dir;
  FakeCredentialStore creds;
  sim::LocatorServer locator{"127.0.0.1", 0, {}};
  std::unique_ptr<sim::DeviceServer> device;
  settingsType* settings = nullptr;
  devicesType* reg = nullptr;
  cgiReqHandlerType* pool = nullptr;
  connectionType* conn = nullptr;
  RecordingUi* ui = nullptr;
  RecordingSink* sink = nullptr;
};

}  // namespace kvn::test
