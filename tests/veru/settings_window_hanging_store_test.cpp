// The window against a credential store that hangs, as one waiting on an
// unlock prompt does, and against a settings file write that takes long (a
// slow disk): saves made from the window must not stop it.
#include <gtest/gtest.h>

#include <chrono>

#include "support/app_screen.h"
#include "support/fake_credential_store.h"
#include "support/gate.h"
#include "support/gui_screen.h"
#include "support/temp_dir.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/screen.h"
#include "ui/main_page.h"
#include "veru/settings.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;

// Every write waits until released; a bound keeps a test of code that
// waits on the window's thread from hanging for good.
class HangingStore : public test::FakeCredentialStore {
 public:
  CredentialResult write(const std::string& a, const std::string& pw) override {
    gate.arrive();
    gate.hold(5s);
    return FakeCredentialStore::write(a, pw);
  }
  test::Gate gate;
};

std::vector<kit::Button*> buttonsIn(nanogui::Widget* w) {
  std::vector<kit::Button*> out;
  if (auto* b = dynamic_cast<kit::Button*>(w)) out.push_back(b);
  for (nanogui::Widget* c : w->children())
    for (kit::Button* b : buttonsIn(c)) out.push_back(b);
  return out;
}

TEST(SettingsWindow, KeepsDrawingAndAnsweringWhileTheCredentialStoreHangs) {
  kit::Screen* s = test::appScreenWithPages();
  ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
  gui().switchPage(gui().mainPage);
  test::TempDir dir;
  HangingStore store;
  const std::string folder = dir.path();
  settingsType st([folder] { return FolderResult{folder, {}}; }, store);
  st.load();
  deviceEntry d;
  d.UID = "0000ABCD";
  d.Product = "kvn-zne-pro-1.0";
  d.Password = "typed at the prompt";
  st.setDevices({d});

  appSettingsDialog dialog = showAppSettingsDialog(st);
  test::clickOn(*s, dialog.pttLockModeCheck);
  const auto before = std::chrono::steady_clock::now();
  test::clickOn(*s, test::buttonIn(dialog.popup->overlay(), "Save"));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 2s) << "the tap waited for the credential store";
  ASSERT_TRUE(test::pumpUntil(*s, [&] { return store.gate.arrivals() == 1; }));
  EXPECT_FALSE(store.gate.released());
  EXPECT_TRUE(st.getPTTLockMode());
  EXPECT_NE(test::readFile(dir.file("settings.json")).find("\"PTTLockMode\":true"),
            std::string::npos);

  // While the store still hangs: frames go on and a tap opens a dialog.
  const int frames = s->framesDrawn();
  test::clickOn(*s, buttonsIn(gui().mainPage)[0]);
  ASSERT_TRUE(
      test::pumpUntil(*s, [&] { return s->topOverlay() != nullptr && s->framesDrawn() > frames; }));
  EXPECT_EQ(test::textsIn(s->topOverlay())[0], "Korvane Zovo app information");
  EXPECT_FALSE(store.gate.released()) << "the store was released by its bound, not by the test";

  store.gate.release();
  st.awaitCredentials();
  EXPECT_EQ(store.items().at("0000ABCD"), "typed at the prompt");
  while (kit::Overlay* o = s->topOverlay()) o->hide();
  s->processEvents(0);
}

// Every fsync slowed to a second once left the window without a frame for
// 2.87 s after one tap: the write runs on a task of its own.
TEST(SettingsWindow, KeepsDrawingAndAnsweringWhileTheFileWriteHangs) {
  kit::Screen* s = test::appScreenWithPages();
  ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
  gui().switchPage(gui().mainPage);
  test::TempDir dir;
  test::FakeCredentialStore store;
  test::Gate disk;
  const std::string folder = dir.path();
  settingsType st(
      [folder] {
        return FolderResult{folder, {}};
      },
      store,
      [&](const std::string& path, const std::string& bytes) {
        disk.arrive();
        disk.hold(5s);  // a bound, so that a tap that waits still ends
        test::writeFile(path, bytes);
        return std::string();
      });
  st.load();

  appSettingsDialog dialog = showAppSettingsDialog(st);
  test::clickOn(*s, dialog.pttLockModeCheck);
  const auto before = std::chrono::steady_clock::now();
  test::clickOn(*s, test::buttonIn(dialog.popup->overlay(), "Save"));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 2s) << "the tap waited for the file's write";
  ASSERT_TRUE(test::pumpUntil(*s, [&] { return disk.arrivals() == 1; }));
  EXPECT_TRUE(st.getPTTLockMode());

  // While the write still hangs: frames go on and a tap opens a dialog.
  const int frames = s->framesDrawn();
  test::clickOn(*s, buttonsIn(gui().mainPage)[0]);
  ASSERT_TRUE(
      test::pumpUntil(*s, [&] { return s->topOverlay() != nullptr && s->framesDrawn() > frames; }));
  EXPECT_EQ(test::textsIn(s->topOverlay())[0], "Korvane Zovo app information");
  EXPECT_FALSE(disk.released()) << "the write was released by its bound, not by the test";

  disk.release();
  st.awaitCredentials();
  EXPECT_NE(test::readFile(dir.file("settings.json")).find("\"PTTLockMode\":true"),
            std::string::npos);
  while (kit::Overlay* o = s->topOverlay()) o->hide();
  s->processEvents(0);
}

}  // namespace
}  // namespace kvn
