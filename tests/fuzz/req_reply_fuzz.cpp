// libFuzzer target: any text as the device's reply to one of the session's
// requests, through the request pool (started, so a reply that matches
// reaches its callback on a task of its own) into the connection's state
// and the connect page's status. Byte 0 picks the request: "check",
// "webaudio", "cpsettings", "micsettings", the "micsettings" save, the
// Switch tab's "connector" and "cpsettings" switch. The rest is the reply;
// the request's id is 305.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calls/call_log.h"
#include "calls/csd.h"
#include "platform/dialogs.h"
#include "platform/json.h"
#include "veru/cgi_req_handler.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/settings.h"
#include "veru/ws.h"

using namespace kvn;

namespace {

constexpr cgiReqId fuzzedId = 305;

class NoStore : public CredentialStore {
 public:
  CredentialResult read(const std::string&) override { return {CredentialResult::noItem, "", {}}; }
  CredentialResult write(const std::string&, const std::string&) override { return {}; }
  CredentialResult remove(const std::string&) override { return {}; }
};

class QuietHandle : public LoadingDialogHandle {
 public:
  void show() override {}
  void hide() override {}
  void setOnClosed(std::function<void()>) override {}
};

class QuietDialogs : public Dialogs {
 public:
  std::shared_ptr<DialogHandle> showInfo(const std::string&, const std::string&,
                                         std::function<void()>) override {
    return std::make_shared<QuietHandle>();
  }
  std::shared_ptr<DialogHandle> showConfirm(const std::string&, const std::string&,
                                            std::function<void(bool)>) override {
    return std::make_shared<QuietHandle>();
  }
  std::shared_ptr<LoadingDialogHandle> newLoading(const std::string&) override {
    return std::make_shared<QuietHandle>();
  }
};

// The connect page, never shown: a lost link only closes the connection.
class Page : public ConnectionUiPort {
 public:
  void switchPage(pageId) override {}
  pageId activePage() override { return pageId::otherPage; }
  void updateStatus(const connectPageStatus& s) override {
    if (s.profile.empty() && s.connector.empty()) __builtin_trap();
  }
  void hideCall() override {}
  void setPttButton(pttButtonState) override {}
  void setMicModeButtonVisible(bool) override {}
  void showPasswordPrompt(std::function<void(const std::string&)>) override {}
};

// The WebSocket as the pool writes to it: every line, in order.
class Wire : public SessionPort {
 public:
  Error writeText(const std::string& msg) override {
    std::lock_guard g(m_);
    lines_.push_back(msg);
    cv_.notify_all();
    return {};
  }
  Error writePing() override { return {}; }
  void reconnectIfNeeded() override {
    if (conn) conn->reconnectIfNeeded();
  }
  // Until a line holds text; false after a few seconds (a hang).
  bool await(const std::string& text) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(5), [&] {
      for (const auto& line : lines_)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard g(m_);
    lines_.clear();
  }
  connectionType* conn = nullptr;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

int threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

struct Session {
  Wire wire;
  cgiReqHandlerType pool;
  NoStore store;
  settingsType settings{[] { return FolderResult{"", Error("no folder")}; }, store};
  devicesType registry{settings, {}};
  csdType db;
  callLogType log{db};
  Page page;
  connectionType conn;
  int baseline = 0;

  static cgiReqHandlerOptions poolOptions() {
    cgiReqHandlerOptions o;
    o.random = [] { return std::uint32_t{fuzzedId}; };
    o.log = [](std::string_view) {};
    return o;
  }
  static connectionOptions connOptions(Session& s) {
    connectionOptions o;
    o.reqHandler = &s.pool;
    o.devices = &s.registry;
    o.callLog = &s.log;
    o.csd = &s.db;
    o.log = [](std::string_view) {};
    return o;
  }
  Session() : pool(&wire, poolOptions()), conn(connOptions(*this)) {
    wire.conn = &conn;
    conn.setUi(&page);
    pool.init();
    settle();
    baseline = threads();
  }

  // Drops what is pending; returns once the pool task has done so.
  void settle() {
    pool.deinit();
    pool.sendReq("sync", {});
    if (!wire.await("\"cgi\":\"sync\"")) __builtin_trap();
    wire.clear();
  }
};

Session& session() {
  static Session* s = [] {
    static QuietDialogs* quiet = new QuietDialogs;
    setDialogs(quiet);
    return new Session;
  }();
  return *s;
}

// The Switch tab's reply callbacks, as they decode and act (the tab itself
// is a window's).
void profileReply(connectionType& c, const std::string& msg) {
  std::int64_t reboot = 0, active = 0;
  std::vector<std::string> names;
  Error err = decodeDeviceMessage(msg, true, [&](const JsonObject& o, JsonReader&) {
    o.get("reboot", reboot);
    o.get("active_cp", active);
    o.get("cp_names", names);
  });
  if (err) {
    c.logLineOf(err.text());
    return c.reconnectIfNeeded();
  }
  if (reboot > 0) return c.closePage();
  c.withSession([&](connectionType::sessionFields& s) {
    s.activated = true;
    s.state.profileNames = std::move(names);
    s.state.profileActiveIdx = active;
  });
  c.updateStatus();
}

void connectorReply(connectionType& c, const std::string& msg) {
  std::int64_t connector = 0;
  Error err = decodeDeviceMessage(
      msg, true, [&](const JsonObject& o, JsonReader&) { o.get("connector", connector); });
  if (err) {
    c.logLineOf(err.text());
    return c.reconnectIfNeeded();
  }
  c.withState([&](connectionStateType& s) { s.connectorCode = connector; });
  c.updateStatus();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Session& s = session();
  s.conn.setActivated(true);
  wsType& ws = s.conn.wsApi();
  const char* cgi = nullptr;
  switch (data[0] % 7) {
    case 0:
      ws.checkFWVersion([&ws] {
        ws.enableWebAudio();
        ws.getCPSettings();
        ws.getMicSettings();
      });
      cgi = "check";
      break;
    case 1:
      ws.enableWebAudio();
      cgi = "webaudio";
      break;
    case 2:
      ws.getCPSettings();
      cgi = "cpsettings";
      break;
    case 3:
      ws.getMicSettings();
      cgi = "micsettings";
      break;
    case 4:
      ws.saveMicSettings(connectionMicSettings{});
      cgi = "micsettings";
      break;
    case 5:
      s.pool.sendReq(
          "connector", [&s](const std::string& msg) { connectorReply(s.conn, msg); },
          [](JsonWriter& w) { w.beginObject().field("connector", 3).endObject(); });
      cgi = "connector";
      break;
    default:
      s.conn.setActivated(false);  // as the tab does before a switch that may reboot
      s.pool.sendReq(
          "cpsettings", [&s](const std::string& msg) { profileReply(s.conn, msg); },
          [](JsonWriter& w) { w.beginObject().field("active_cp", 1).endObject(); });
      cgi = "cpsettings";
      break;
  }
  if (!s.wire.await(std::string("\"cgi\":\"") + cgi + "\"")) __builtin_trap();
  s.pool.gotResp(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  s.settle();
  // The reply's callback, if it ran, and the requests it made have ended.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads() > s.baseline) {
    if (std::chrono::steady_clock::now() > until) __builtin_trap();  // a callback that never ends
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  s.settle();
  return 0;
}
