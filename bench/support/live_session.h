// The real window with its pages and a real session with the simulated
// Zephnode V Plus over loopback, for the benchmarks of live traffic. The
// caller runs the window's loop until the session shows.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "calls/call_log.h"
#include "platform/credentials.h"
#include "platform/storage.h"
#include "sim/device.h"
#include "sim/devices.h"
#include "sim/locator.h"
#include "ui/connect_page.h"
#include "ui/gui.h"
#include "ui/kit/screen.h"
#include "ui/theme.h"
#include "veru/cgi_req_handler.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/settings.h"

namespace kvn::bench {

class MemoryCredentials : public CredentialStore {
 public:
  CredentialResult read(const std::string& a) override {
    std::lock_guard g(m_);
    auto it = items_.find(a);
    if (it == items_.end()) return {CredentialResult::noItem, "", {}};
    return {CredentialResult::ok, it->second, {}};
  }
  CredentialResult write(const std::string& a, const std::string& p) override {
    std::lock_guard g(m_);
    items_[a] = p;
    return {};
  }
  CredentialResult remove(const std::string& a) override {
    std::lock_guard g(m_);
    items_.erase(a);
    return {};
  }

 private:
  std::mutex m_;
  std::map<std::string, std::string> items_;
};

// Null when there is no display.
inline kit::Screen* openAppWindow() {
  kit::installTheme(new kvnTheme);
  if (!kit::initToolkit()) return nullptr;
  auto* window = new kit::Screen({400, 720}, "Korvane Zovo", false);
  window->setVisible(true);
  gui().useWindow(window);
  gui().app = new appType{"Korvane Zovo", {}};
  gui().setUpWindow();
  gui().buildPages();
  return window;
}

// The device without a password and its locator, the settings in a folder
// of their own, the registry and the session, in the order they need each
// other; the constructor starts the session.
class LiveSession {
 public:
  LiveSession()
      : device_(std::make_unique<sim::DeviceServer>(sim::plusDeviceConfig(d))),
        locator_(std::make_unique<sim::LocatorServer>("127.0.0.1", 0, withAddress())),
        home_(makeHome()),
        store_(
            [h = home_] {
              return FolderResult{h, {}};
            },
            creds_) {
    store_.load();
    devicesOptions dopt;
    dopt.locatorUrl = locator_->baseUrl();
    reg_ = std::make_unique<devicesType>(store_, dopt);
    reg_->init();
    reg_->addOrUpdate({d.UID, d.Product, d.Name, "", false, false, ""});
    connectionOptions copt;
    copt.devices = reg_.get();
    copt.reqHandler = &pool_;
    conn_ = std::make_unique<connectionType>(copt);
    pool_.setPort(conn_.get());
    conn_->setUi(&connectPage().uiPort());
    sessionHooks hooks;
    hooks.setOnline = [](bool online) { callLog().setOnline(online); };
    conn_->setHooks(hooks);
    conn_->activate(d.UID, false);
  }
  ~LiveSession() {
    conn_->deactivate();
    device_->stop();
    locator_->stop();
    std::filesystem::remove_all(home_);
  }

  sim::DeviceServer& device() { return *device_; }

  sim::SimDevice d{sim::plusUid, "kvn-zne-pro-1.0", sim::plusName, "", "", false, false};

 private:
  std::vector<sim::SimDevice> withAddress() {
    d.LocalIP = device_->address();
    return {d};
  }
  static std::string makeHome() {
    const auto home =
        std::filesystem::temp_directory_path() / ("kvn-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    return home.string();
  }

  std::unique_ptr<sim::DeviceServer> device_;
  std::unique_ptr<sim::LocatorServer> locator_;
  std::string home_;
  MemoryCredentials creds_;
  settingsType store_;
  std::unique_ptr<devicesType> reg_;
  cgiReqHandlerType pool_;
  std::unique_ptr<connectionType> conn_;
};

}  // namespace kvn::bench
