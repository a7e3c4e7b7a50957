#include "ui/gui.h"

#include <nanogui/opengl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "calls/call_log.h"
#include "calls/csd.h"
#include "platform/dialogs.h"
#include "platform/log.h"
#include "platform/task.h"
#include "ui/add_device_page.h"
#include "ui/app_info.h"
#include "ui/asset.h"
#include "ui/call_log_view.h"
#include "ui/connect_page.h"
#include "ui/connect_page_settings.h"
#include "ui/connect_page_switch.h"
#include "ui/device_box.h"
#include "ui/device_cards.h"
#include "ui/dialogs.h"
#include "ui/flags.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/main_page.h"
#include "ui/ongoing_call_panel.h"
#include "ui/padded_layout.h"
#include "ui/theme.h"
#include "ui/update.h"
#include "veru/app_objects.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/settings.h"
#include "veru/ws.h"

namespace kvn {

using nanogui::Widget;

namespace {

// Pages and the containers they are built around live for the whole run,
// also while no parent holds them.
template <typename W>
W* keep(W* w) {
  w->incRef();
  return w;
}

Widget* container(nanogui::Layout* layout) {
  auto* w = new Widget(nullptr);
  w->setLayout(layout);
  return keep(w);
}

// The registry's cards go into the main page's column, which buildPages
// makes after init: the port looks it up when its posted work runs.
void initDeviceRegistry() {
  static auto* cards = new deviceCardsView(
      gui().window, [] { return gui().deviceCards; }, deviceBox());
  devices().setCardsPort(cards);
  devices().init();
}

// The call log's list is the container that buildPages makes; the view
// asks for it when its posted work runs. The newest call goes to the
// connect page's panel.
void initCallLogDisplay() {
  static auto* view = new callLogView(gui().window, [] { return gui().callLogContainer; });
  callLog().init(*view);
}

void refreshDeviceRegistry() {
  devices().refresh();
}

}  // namespace

void appType::Quit() {
  // A save still being written lands first.
  settings().awaitSaves();
  kit::exitProcess(0);
}

appType* makeApp(const std::string& id) {
  auto* a = new appType{id, ensureStorageFolder()};
  if (!a->storage.ok()) logLine("storage folder: " + a->storage.error.text());
  return a;
}

void guiType::Start(std::vector<std::string> args) {
  app = makeApp(appID);
  // The objects below the window, in their fixed order; the window's wiring
  // follows in the order of the steps below.
  appObjects();
  kit::installTheme(new kvnTheme);
  if (!kit::initToolkit()) {
    std::fputs("korvane-zovo: no display to open the window on\n", stderr);
    kit::exitProcess(1);
  }
  // Made at its size, 400 by 720; closing it ends the program unless the
  // close intercept says otherwise.
  useWindow(new kit::Screen({400, 720}, "Korvane Zovo", true));
  setUpWindow();
  settings().load();
  initDeviceRegistry();
  csd().init();
  buildPages();
  startTask("startup", [args] { gui().startupTask(args, std::chrono::seconds(1)); });
  window->run();
}

void guiType::useWindow(kit::Screen* w) {
  window = w;
  loopThread_ = std::this_thread::get_id();
  setDialogs(&windowDialogs());
}

void guiType::setUpWindow() {
  // Smaller, the tab labels clip and scroll bars cover the texts.
  window->setMinimumSize({400, 720});
  window->addShortcut(GLFW_KEY_M, GLFW_MOD_CONTROL, [] {
    if (gui().toggleMic) {
      gui().toggleMic();
    } else {
      ws().toggleMic();
    }
  });
  // The 2000-pixel picture is decoded beside the start-up, not before the
  // first frame.
  AssetResult icon = Asset("res/logo-circle.png");
  if (!icon.err) window->setIconPngLater(icon.bytes);
  window->setCloseIntercept([] { gui().closeIntercept(); });
}

void guiType::buildPages() {
  callLogContainer = container(kit::vbox(2));  // thin gaps between the calls
  initCallLogDisplay();
  connectPageSwitch().init();
  connectPageSettings().init();

  mainContainer = keep(new Widget(nullptr));
  mainContainer->setLayout(newPaddedLayout(20));
  window->setContent(mainContainer);

  mainLogo = keep(newMainLogo(nullptr));
  addDevicePage = keep(kvn::addDevicePage().create());
  connectPage = keep(kvn::connectPage().create());
  callLog().setOngoingCallPort(*kvn::connectPage().callInfo);

  mainPage = keep(new Widget(nullptr));
  auto* top = new Widget(mainPage);
  top->setLayout(kit::vbox());
  mainLogoSlot = new Widget(top);
  mainLogoSlot->setLayout(new kit::StackLayout);
  newMainMenu(top);
  auto* cards = new kit::Scroll(mainPage, nanogui::Orientation::Vertical);
  deviceCards = new Widget(cards);
  deviceCards->setLayout(kit::vbox());
  mainPage->setLayout(new kit::BorderLayout(top, nullptr, nullptr, nullptr));

  switchPage(mainPage);
}

void guiType::placeMainLogo(Widget* slot) {
  Widget* at = mainLogo->parent();
  if (at == slot && slot->childIndex(mainLogo) >= 0) return;
  if (at && at->childIndex(mainLogo) >= 0) window->removeWidget(mainLogo);
  slot->addChild(mainLogo);
}

void guiType::switchPage(Widget* p) {
  if (!onLoopThread()) {
    window->post([this, p] { switchPage(p); });
    return;
  }
  kvn::addDevicePage().deactivate();
  kvn::connectPage().deactivate();
  if (p == addDevicePage) placeMainLogo(kvn::addDevicePage().logoSlot);
  if (p == mainPage) placeMainLogo(mainLogoSlot);
  while (mainContainer->childCount() > 0) window->removeWidget(mainContainer->childAt(0));
  mainContainer->addChild(p);
  activePage = p;
  if (p == addDevicePage) kvn::addDevicePage().activate();
  if (p == connectPage) kvn::connectPage().activate();
  window->relayout();
}

void guiType::closeIntercept() {
  // The answer comes later, without the lock; quitting waits for a save in
  // flight, so it runs after the release too.
  const bool quitNow = connection().withSession([this](const connectionType::sessionFields& s) {
    if (!s.activated) return true;
    ShowWrapDialogConfirm("Active connection", "Do you want to close the application?",
                          [this](bool yes) {
                            if (yes) quitApp();
                          });
    return false;
  });
  if (quitNow) quitApp();
}

void guiType::quitApp() {
  if (quit)
    quit();
  else
    app->Quit();
}

void guiType::onLoop(std::function<void()> fn) {
  if (onLoopThread())
    fn();
  else
    window->post(std::move(fn));
}

void guiType::startupTask(std::vector<std::string> args, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  refreshDeviceRegistry();
  onLoop([this] { window->relayout(); });

  FlagResult flags = parseFlags(args);
  switch (flags.action) {
    case FlagResult::Action::exit:
      std::fputs(flags.stderrText.c_str(), stderr);
      kit::exitProcess(flags.status);
    case FlagResult::Action::updateFile:
      versionUpdateFile(flags.path);
      return;
    case FlagResult::Action::updateDone:
      finishUpdate(flags.path);
      return;
    case FlagResult::Action::updateCheck:
      versionCheck();
      return;
  }
}

void finishUpdate(const std::string& path) {
  // The path comes from outside: only a regular file is deleted, never what
  // a link points at. A failure changes nothing for the user.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
  ShowWrapDialogInfo("App updated", "App successfully updated to v" + std::to_string(version));
}

guiType& gui() {
  static auto* g = new guiType;
  return *g;
}

}  // namespace kvn
