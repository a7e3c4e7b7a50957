// The window against a credential store that hangs, as one waiting on an
// unlock prompt does: saves made from the window must not stop it.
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

}  // namespace
}  // namespace kvn
