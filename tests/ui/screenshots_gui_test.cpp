// Pictures of the main page and of the standard dialogs over it, for
// looking at: written to $KVN_SCREENSHOT_DIR, else the build's screenshots/.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/storage.h"
#include "sim/devices.h"
#include "support/app_screen.h"
#include "support/fake_credential_store.h"
#include "support/gui_screen.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"
#include "ui/device_box.h"
#include "ui/device_cards.h"
#include "ui/dialogs.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/screen.h"
#include "ui/kit/style.h"
#include "ui/main_page.h"
#include "veru/devices.h"
#include "veru/settings.h"

namespace kvn {
namespace {

// Uses the environment variable's directory when it is set and non-empty, creating any missing
// parents; otherwise uses the test support's screenshot directory.
std::string outDir() {
  const char* d = std::getenv("KVN_SCREENSHOT_DIR");
  if (!d || !*d) return test::screenshotDir();
  std::filesystem::create_directories(d);
  return d;
}

// Builds the app's pages, loads settings from a fresh temporary home with a fake credential store,
// then shows each dialog over the main page in turn and saves a picture of it.
TEST(Screenshots, MainPageAndDialogs) {
  kit::Screen* s = test::appScreen();
  ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
  gui().buildPages();
  const std::string dir = outDir();
  test::TempDir home;
  test::FakeCredentialStore credentials;
  const std::string path = home.path();
  settingsType store([path] { return ensureStorageFolderIn(path); }, credentials);
  store.load();

  // Each shot opens its popup and returns it so the loop can hide it afterwards; a null pointer
  // means nothing was opened.
  struct Shot {
    const char* file;
    std::function<std::shared_ptr<PopUp>()> show;
  } shots[] = {
      {"main-page.png", [] { return std::shared_ptr<PopUp>(); }},
      {"information-dialog.png", [] { return showAppInfoDialog(); }},
      {"settings-dialog.png", [&] { return showAppSettingsDialog(store).popup; }},
      {"confirmation-dialog.png",
       [] {
         return ShowWrapDialogConfirm("Active connection", "Do you want to close the application?",
                                      [](bool) {});
       }},
      {"loading-dialog.png",
       [] {
         auto d = newLoadingDialog("Connecting to Rooftop hotspot");
         d->Show();
         return std::static_pointer_cast<PopUp>(d);
       }},
      {"progress-dialog.png",
       [] {
         auto d = newProgressBarDialog("Downloading the update");
         d->SetValue(40);
         d->Show();
         return std::static_pointer_cast<PopUp>(d);
       }},
  };
  for (const auto& shot : shots) {
    std::shared_ptr<PopUp> p = shot.show();
    const std::string file = dir + "/" + shot.file;
    ASSERT_TRUE(test::saveScreenshot(*s, file)) << file;
    EXPECT_GT(std::filesystem::file_size(file), 100000u) << file;
    if (p) p->Hide();
    // Waits until no overlay is left, so the next shot starts from the bare main page.
    test::pumpUntil(*s, [&] { return s->topOverlay() == nullptr; });
  }
}

// The main page as the demo shows it: the simulated devices' settings file.
TEST(Screenshots, MainPageWithTheSimulatedDevices) {
  kit::Screen* s = test::appScreen();
  ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
  // Builds the pages only when no main page exists yet, so running after the test above does not
  // build them twice.
  if (!gui().mainPage) gui().buildPages();
  gui().switchPage(gui().mainPage);
  test::TempDir home;
  test::writeFile(home.file("settings.json"), sim::settingsJsonFor(sim::defaultDevices()));
  test::FakeCredentialStore credentials;
  const std::string path = home.path();
  // The folder callback hands back the temporary home as it is, so load reads the settings file
  // written there just before.
  settingsType store([path] { return FolderResult{path, {}}; }, credentials);
  store.load();
  devicesType registry(store, {});
  deviceBox().registry = &registry;
  deviceCardsView view(
      s, [] { return gui().deviceCards; }, deviceBox());
  registry.setCardsPort(&view);
  registry.init();
  registry.refresh();
  // The cards reach the container through the view on the screen's loop, so the loop is pumped
  // until four cards exist before the picture.
  ASSERT_TRUE(test::pumpUntil(*s, [&] { return gui().deviceCards->childCount() == 4; }));
  const std::string file = outDir() + "/main-page-devices.png";
  EXPECT_TRUE(test::saveScreenshot(*s, file)) << file;

  // The fallback address form of the Zephnode V Plus card.
  std::function<kit::Button*(nanogui::Widget*)> settingsButton = [&](nanogui::Widget* w) {
    auto* b = dynamic_cast<kit::Button*>(w);
    if (b && b->icon() == kit::iconCode("settings")) return b;
    for (nanogui::Widget* c : w->children())
      if ((b = settingsButton(c))) return b;
    return static_cast<kit::Button*>(nullptr);
  };
  kit::Button* b = settingsButton(gui().deviceCards);
  ASSERT_NE(b, nullptr);
  test::clickOn(*s, b);
  ASSERT_NE(s->topOverlay(), nullptr);
  const std::string form = outDir() + "/fallback-address-dialog.png";
  EXPECT_TRUE(test::saveScreenshot(*s, form)) << form;
  s->topOverlay()->hide();
  s->processEvents(0);
  // Detaches the registry from the shared device box, since the registry goes out of scope when
  // the test ends.
  deviceBox().registry = nullptr;
}

}  // namespace
}  // namespace kvn
