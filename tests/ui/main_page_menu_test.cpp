// The main page's menu and the app settings dialog against a real settings
// store in a temp folder.
#include <gtest/gtest.h>
#include <nanogui/opengl.h>

#include "platform/storage.h"
#include "support/app_screen.h"
#include "support/fake_credential_store.h"
#include "support/gui_screen.h"
#include "support/temp_dir.h"
#include "ui/add_device_page.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/image.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/main_page.h"
#include "veru/settings.h"

namespace kvn {
namespace {

using nanogui::Widget;
using test::buttonIn;
using test::clickOn;
using test::pumpUntil;
using test::textsIn;

// The pages are built once for the shared app screen. Each test switches back to the main page
// because a test such as the add-button one leaves another page active.
class MainPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::appScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    if (!gui().mainPage) gui().buildPages();
    gui().switchPage(gui().mainPage);
  }
  void TearDown() override {
    while (kit::Overlay* o = s ? s->topOverlay() : nullptr) o->hide();
    if (s) s->processEvents(0);
  }
  // The store lives in the fixture's own temp folder and uses the fake credentials. The lambda
  // captures the path by value, so the folder callback stays valid after openStore returns.
  std::unique_ptr<settingsType> openStore() {
    const std::string home = dir.path();
    auto store =
        std::make_unique<settingsType>([home] { return ensureStorageFolderIn(home); }, credentials);
    store->load();
    return store;
  }
  kit::Screen* s = nullptr;
  test::TempDir dir;
  test::FakeCredentialStore credentials;
};

// The menu row's buttons, left to right.
std::vector<kit::Button*> menuButtons() {
  std::vector<kit::Button*> out;
  // The lambda is held in a std::function because it calls itself.
  std::function<void(Widget*)> walk = [&](Widget* w) {
    if (auto* b = dynamic_cast<kit::Button*>(w)) out.push_back(b);
    for (Widget* c : w->children()) walk(c);
  };
  walk(gui().mainPage);
  return out;
}

TEST_F(MainPageTest, LogoHeadsThePageWithTheMenuAtTheRightUnderIt) {
  auto* image = test::findIn<kit::Image>(gui().mainPage);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->absolutePosition(), nanogui::Vector2i(20, 20));
  EXPECT_EQ(image->width(), 360);
  EXPECT_GE(image->height(), 100);
  std::vector<kit::Button*> menu = menuButtons();
  ASSERT_EQ(menu.size(), 3u);
  // 380 is the logo's right edge (20 + 360), so the last menu button lines up with it.
  int right = menu[2]->absolutePosition().x() + menu[2]->width();
  EXPECT_EQ(right, 380);
  for (size_t i = 0; i < 3; ++i) {
    // Every menu button must start more than 90 pixels below the logo's top, which puts it under
    // the logo.
    EXPECT_GT(menu[i]->absolutePosition().y(), image->absolutePosition().y() + 90);
    if (i) {
      EXPECT_GT(menu[i]->absolutePosition().x(), menu[i - 1]->absolutePosition().x());
    }
  }
}

TEST_F(MainPageTest, InformationButtonShowsTheVersion) {
  clickOn(*s, menuButtons()[0]);
  kit::Overlay* top = s->topOverlay();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(textsIn(top),
            (std::vector<std::string>{"Korvane Zovo app information", "Version: v12"}));
}

TEST_F(MainPageTest, AddButtonShowsTheAddDevicePageAndStartsIt) {
  int before = addDevicePage().activations;
  clickOn(*s, menuButtons()[2]);
  EXPECT_EQ(gui().activePage.load(), gui().addDevicePage);
  EXPECT_EQ(addDevicePage().activations, before + 1);
  // The logo moved along with the page.
  EXPECT_EQ(gui().mainLogo->parent(), addDevicePage().logoSlot);
}

TEST_F(MainPageTest, SettingsDialogShowsTheStoreAtItsDefaults) {
  auto store = openStore();
  appSettingsDialog d = showAppSettingsDialog(*store);
  ASSERT_TRUE(d.popup->overlay()->visible());
  EXPECT_FALSE(d.pttLockModeCheck->checked());
  EXPECT_EQ(d.pttLockModeCheck->caption(), "PTT lock mode");
  // With nothing saved, the store's default timeout is 3 and the check box is off.
  EXPECT_EQ(d.pttLockModeTimeout->text(), "3");
  EXPECT_TRUE(d.pttLockModeTimeout->valid());
  EXPECT_EQ(textsIn(d.popup->overlay()),
            (std::vector<std::string>{"Settings", "", "PTT lock mode\ntimeout (min):"}));
  // The form scrolls sideways and sits in the dialog's content.
  EXPECT_NE(test::findIn<kit::Scroll>(d.popup->overlay()), nullptr);
  EXPECT_NE(buttonIn(d.popup->overlay(), "Save"), nullptr);
  EXPECT_EQ(d.popup->overlay()->panel()->width(), 360);
}

TEST_F(MainPageTest, SaveStoresTheTimeoutFirstThenTheCheckBoxWhateverTheValidatorSays) {
  // Save converts the text whether or not the validator passes. "0", "-5" and "+5" fail validation
  // but still store 0, -5 and 5. Text that does not parse as a number, such as "abc" or "5 ",
  // keeps the old 7.
  struct Case {
    const char* typed;
    bool valid;
    std::int64_t stored;  // the old value is 7
  } cases[] = {
      {"0", false, 0},   {"-5", false, -5}, {"+5", false, 5},
      {"abc", false, 7}, {"5 ", false, 7},  {"12", true, 12},
  };
  for (const auto& c : cases) {
    // A fresh folder for every case, so each one starts from a saved 7.
    test::TempDir home;
    const std::string path = home.path();
    auto open = [&] {
      auto st = std::make_unique<settingsType>([path] { return ensureStorageFolderIn(path); },
                                               credentials);
      st->load();
      return st;
    };
    {
      auto st = open();
      st->setPTTLockModeTimeoutMin(7);
      st->save();
    }
    auto store = open();
    appSettingsDialog d = showAppSettingsDialog(*store);
    clickOn(*s, d.pttLockModeCheck);
    EXPECT_TRUE(d.pttLockModeCheck->checked());
    EXPECT_FALSE(store->getPTTLockMode()) << "ticking changes nothing until Save";
    clickOn(*s, d.pttLockModeTimeout);
    // End then one Backspace erases the single-digit "7", so the field holds only the typed text.
    test::pressKey(*s, GLFW_KEY_END);
    test::pressKey(*s, GLFW_KEY_BACKSPACE);
    test::type(*s, c.typed);
    EXPECT_EQ(d.pttLockModeTimeout->text(), c.typed);
    EXPECT_EQ(d.pttLockModeTimeout->valid(), c.valid) << c.typed;
    if (!c.valid) {
      EXPECT_EQ(d.pttLockModeTimeout->errorText(), "Invalid timeout");
    }
    clickOn(*s, buttonIn(d.popup->overlay(), "Save"));
    EXPECT_FALSE(d.popup->overlay()->visible());
    EXPECT_EQ(store->getPTTLockModeTimeoutMin(), c.stored) << c.typed;
    EXPECT_TRUE(store->getPTTLockMode()) << c.typed;
    // It was saved: the next start reads it, a time-out of 0 or less as 3.
    store->awaitSaves();
    auto next = open();
    // A stored 0 or -5 reads back as 3 after reopening, while 5, 7 and 12 read back as they are.
    EXPECT_EQ(next->getPTTLockModeTimeoutMin(), c.stored > 0 ? c.stored : 3) << c.typed;
    EXPECT_TRUE(next->getPTTLockMode()) << c.typed;
  }
}

TEST_F(MainPageTest, CancelChangesNothing) {
  auto store = openStore();
  appSettingsDialog d = showAppSettingsDialog(*store);
  clickOn(*s, d.pttLockModeCheck);
  clickOn(*s, d.pttLockModeTimeout);
  test::type(*s, "9");
  clickOn(*s, buttonIn(d.popup->overlay(), "Cancel"));
  EXPECT_FALSE(d.popup->overlay()->visible());
  EXPECT_FALSE(store->getPTTLockMode());
  EXPECT_EQ(store->getPTTLockModeTimeoutMin(), 3);
  // No settings file may appear in the temp folder, so Cancel also writes nothing to disk.
  EXPECT_FALSE(test::fileExists(dir.file("Korvane Zovo/settings.json")));
}

}  // namespace
}  // namespace kvn
