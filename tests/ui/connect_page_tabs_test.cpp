// The Switch and Settings tabs in a real window, used with the mouse and
// keyboard against the simulated device over a real WebSocket: switching
// the connector, switching the profile (the device reboots), saving the
// microphone settings; with pictures of both tabs for a DMR and a D-STAR
// connector.
#include <gtest/gtest.h>
#include <nanogui/opengl.h>

#include <algorithm>

#include "support/app_screen.h"
#include "support/gui_screen.h"
#include "support/screenshot.h"
#include "support/session_fixture.h"
#include "ui/connect_page_settings.h"
#include "ui/connect_page_switch.h"
#include "ui/dialogs.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/screen.h"
#include "ui/kit/text.h"
#include "ui/padded_layout.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;

// The first plain nanogui button with this caption (a select's list rows).
nanogui::Button* rowIn(nanogui::Widget* w, const std::string& caption) {
  if (auto* b = dynamic_cast<nanogui::Button*>(w); b && b->caption() == caption) return b;
  for (nanogui::Widget* c : w->children())
    if (nanogui::Button* b = rowIn(c, caption)) return b;
  return nullptr;
}

class TabsGui : public ::testing::Test {
 protected:
  void SetUp() override {
    s = test::appScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    f = std::make_unique<test::SessionFixture>();
    // The real dialogs, to be answered with the mouse.
    setDialogs(&windowDialogs());
    f->device->service().setRebootTimes(50ms, 300ms);
    auto onLoop = [](std::function<void()> fn) { gui().onLoop(std::move(fn)); };
    // Like the app's, they outlive every task that may still call them.
    switchTab = test::keptForever(new connectPageSwitchType(*f->conn, onLoop));
    settingsTab = test::keptForever(new connectPageSettingsType(*f->conn, onLoop));
    switchTab->init();
    settingsTab->init();
    connect();
  }
  void TearDown() override {
    while (kit::Overlay* o = s ? s->topOverlay() : nullptr) o->hide();
    if (s && switchTab && settingsTab)
      for (nanogui::Widget* c : {switchTab->container, settingsTab->container})
        if (c->parent()) s->removeWidget(c);
    if (s) s->setContent(nullptr);
    f.reset();
  }
  void connect() {
    f->conn->activate(f->uid(), false);
    ASSERT_TRUE(pumpUntil(*s, [&] {
      auto st = f->ui->lastStatus();
      auto pages = f->ui->pages();
      return !pages.empty() && pages.back() == "connect" && st && st->state.text == "Connected" &&
             st->profile != "N/A" && f->conn->stateCopy().micSettings.Msg != "" &&
             s->topOverlay() == nullptr;
    }));
  }
  // The tab's container as the connect page's tab area would hold it.
  void show(nanogui::Widget* container) {
    // Out of the old content first, which goes away, as a tab area would.
    for (nanogui::Widget* c : {switchTab->container, settingsTab->container})
      if (c->parent()) s->removeWidget(c);
    auto* content = test::freshContent(*s);
    content->setLayout(newPaddedLayout(20));
    content->addChild(container);
    s->relayout();
    s->processEvents(0);
  }
  void showSwitch() {
    switchTab->update();
    show(switchTab->container);
  }
  void showSettings() {
    settingsTab->update();
    show(settingsTab->container);
  }
  // Opens a select's list and taps one of its rows.
  void choose(kit::Select* select, const std::string& option) {
    test::clickOn(*s, select);
    ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() != nullptr; }));
    nanogui::Button* row = rowIn(s->topOverlay(), option);
    ASSERT_NE(row, nullptr) << option;
    test::clickOn(*s, row);
  }
  // Taps a button of the dialog on top, once it shows this text.
  void answer(const std::string& text, const std::string& button) {
    ASSERT_TRUE(pumpUntil(*s, [&] {
      kit::Overlay* o = s->topOverlay();
      if (!o) return false;
      auto texts = test::textsIn(o);
      return std::find(texts.begin(), texts.end(), text) != texts.end();
    })) << text;
    kit::Button* b = test::buttonIn(s->topOverlay(), button);
    ASSERT_NE(b, nullptr) << button;
    test::clickOn(*s, b);
    ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == nullptr; }));
  }
  void shoot(const std::string& name) {
    s->relayout();
    s->processEvents(0);
    EXPECT_TRUE(test::saveScreenshot(*s, test::screenshotDir() + "/" + name));
  }

  kit::Screen* s = nullptr;
  std::unique_ptr<test::SessionFixture> f;
  connectPageSwitchType* switchTab = nullptr;
  connectPageSettingsType* settingsTab = nullptr;
};

TEST_F(TabsGui, SwitchTheConnectorAndSeeTheStatusAndTheForm) {
  showSwitch();
  EXPECT_EQ(switchTab->connectorSelect->selected(), "Homebrew/MMDVM");
  EXPECT_EQ(switchTab->profileSelect->selected(), "Home");
  // The selects sit at the right edge, their labels at the left.
  const int right = s->width() - 20;
  EXPECT_NEAR(
      switchTab->connectorSelect->absolutePosition().x() + switchTab->connectorSelect->width(),
      right, 2);
  shoot("switch-tab-dmr.png");
  showSettings();
  EXPECT_TRUE(settingsTab->current()->save->visible());
  EXPECT_NEAR(
      settingsTab->current()->save->absolutePosition().x() + settingsTab->current()->save->width(),
      right, 2);
  shoot("settings-tab-dmr.png");

  showSwitch();
  choose(switchTab->connectorSelect, "DCS/XLX");
  answer("Do you want to activate the \"DCS/XLX\" connector?", "Yes");
  ASSERT_TRUE(pumpUntil(*s, [&] {
    auto st = f->ui->lastStatus();
    return st && st->connector == "DCS/XLX" && switchTab->connectorSelect->selectedIndex() == 3;
  }));
  shoot("switch-tab-dstar.png");
  // The device announced its connector: the form has the D-STAR items.
  ASSERT_TRUE(pumpUntil(
      *s, [&] { return settingsTab->current() && settingsTab->current()->flags.dstarNetwork; }));
  show(settingsTab->container);
  EXPECT_TRUE(settingsTab->current()->notes[0]->visible());
  shoot("settings-tab-dstar.png");
  // The note lines in the dimmed grey, lighter than the form's labels.
  const test::Frame frame = test::drawnFrame(*s);
  for (const auto& note : settingsTab->current()->notes) {
    const nanogui::Vector2i at = note->absolutePosition();
    const test::Ink ink = test::inkIn(frame, at.x(), at.y(), note->width(), note->height());
    EXPECT_GT(ink.pixels, 0) << note->text();
    EXPECT_EQ(ink.coloured, 0) << note->text();
    EXPECT_GE(ink.darkest.r, 85) << note->text() << " " << ink.darkest;
  }

  // "No" leaves everything as it is.
  showSwitch();
  choose(switchTab->connectorSelect, "FCS");
  answer("Do you want to activate the \"FCS\" connector?", "No");
  EXPECT_EQ(switchTab->connectorSelect->selected(), "DCS/XLX");
  EXPECT_EQ(f->conn->stateCopy().connectorCode, 3);
}

TEST_F(TabsGui, SwitchTheProfileTheDeviceRebootsThenReconnectByHand) {
  showSwitch();
  choose(switchTab->profileSelect, "Portable");
  answer(
      "Do you want to switch the configuration profile to \"Portable\"?\n\nThe device will "
      "reboot.",
      "Yes");
  // The reply announces the reboot: the main page, no dialog, no reconnect.
  ASSERT_TRUE(pumpUntil(*s, [&] { return f->ui->pages().back() == "main"; }));
  const size_t sessions = f->device->service().sessionsStarted();
  for (int i = 0; i < 20; ++i) s->processEvents(0.01);
  EXPECT_EQ(s->topOverlay(), nullptr);
  EXPECT_EQ(f->device->service().sessionsStarted(), sessions);
  ASSERT_TRUE(pumpUntil(*s, [&] { return !f->device->service().rebooting(); }));
  connect();
  EXPECT_EQ(f->ui->lastStatus()->profile, "Portable");
  showSwitch();
  EXPECT_EQ(switchTab->profileSelect->selected(), "Portable");
}

TEST_F(TabsGui, SaveTheMicrophoneSettingsAndReadThemBack) {
  showSettings();
  settingsBuild* b = settingsTab->current();
  test::clickOn(*s, b->msg.get());
  test::pressKey(*s, GLFW_KEY_A, SYSTEM_COMMAND_MOD);
  test::type(*s, "Field day");
  test::clickOn(*s, b->gains[gainDMR].get());
  test::pressKey(*s, GLFW_KEY_A, SYSTEM_COMMAND_MOD);
  test::type(*s, "40");
  EXPECT_EQ(b->gains[gainDMR]->errorText(), "Invalid gain");
  shoot("settings-tab-invalid-gain.png");
  test::clickOn(*s, b->privateCall.get());
  test::clickOn(*s, b->save.get());
  answer("Settings saved.", "OK");
  // The form is the reply's now.
  EXPECT_NE(settingsTab->current(), b);
  EXPECT_EQ(settingsTab->current()->msg->text(), "Field day");
  EXPECT_EQ(settingsTab->current()->gains[gainDMR]->text(), "40");
  EXPECT_TRUE(settingsTab->current()->privateCall->checked());

  // A new session reads them back from the device.
  f->conn->deactivate();
  connect();
  connectionMicSettings m = f->conn->stateCopy().micSettings;
  EXPECT_EQ(m.Msg, "Field day");
  EXPECT_EQ(m.GainDbToDMR, 40);
  EXPECT_EQ(m.PrivateCall, 1);
  EXPECT_EQ(m.DstID, 9);
}

}  // namespace
}  // namespace kvn
