// Pictures of every page and dialog in the states that matter, for looking
// at: written to $KVN_SCREENSHOT_DIR, else the build's
// screenshots/.
#include <gtest/gtest.h>
#include <nanogui/opengl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "calls/call_log.h"
#include "calls/csd.h"
#include "mdns/mdns.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/storage.h"
#include "sim/devices.h"
#include "support/app_screen.h"
#include "support/fake_credential_store.h"
#include "support/gui_screen.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"
#include "ui/add_device_page.h"
#include "ui/call_log_view.h"
#include "ui/connect_page.h"
#include "ui/device_box.h"
#include "ui/device_cards.h"
#include "ui/dialogs.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/focus.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/style.h"
#include "ui/kit/tabs.h"
#include "ui/kit/text.h"
#include "ui/main_page.h"
#include "ui/ongoing_call_panel.h"
#include "ui/padded_layout.h"
#include "ui/ptt_button.h"
#include "ui/update.h"
#include "veru/connection.h"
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

// Shows each standard dialog in turn over the freshly built main page and saves one picture per
// dialog, including states reached by keyboard input such as an edited settings field and focus
// moved inside a confirmation.
TEST(Screenshots, MainPageAndDialogs) {
  kit::Screen* s = test::appScreen();
  ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
  gui().buildPages();
  const std::string dir = outDir();
  test::TempDir home;
  test::FakeCredentialStore credentials;
  const std::string path = home.path();
  // Settings come from a fresh temporary home and a fake credential store, so none of the user's
  // own settings or secrets are read.
  settingsType store([path] { return ensureStorageFolderIn(path); }, credentials);
  store.load();

  // Each shot opens something and returns its popup for the loop to wait on and hide. A null popup
  // means there is nothing to wait for, though the overlay sweep below still closes anything the
  // shot opened.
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
         auto d = newLoadingDialog("Connecting...");
         d->Show();
         return std::static_pointer_cast<PopUp>(d);
       }},
      {"progress-dialog.png",
       [] {
         auto d = newProgressBarDialog("Downloading update...");
         d->SetValue(40);
         d->Show();
         return std::static_pointer_cast<PopUp>(d);
       }},
      {"error-dialog.png",
       [] {
         return ShowWrapDialogInfo(
             "Error", connectionErrorText("Connection error", "Zephnode V Plus", "zephnodev"));
       }},
      {"error-dialog-scrolling.png",
       [] {
         // A thirty-line reason, to picture the dialog with a body of that length.
         std::string text = "Can't save settings:\n\n";
         for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + " of the reason\n";
         return ShowWrapDialogInfo("Error", text);
       }},
      {"settings-dialog-invalid.png",
       [&, s] {
         auto p = showAppSettingsDialog(store).popup;
         // Sends keys only once the overlay is visible, then removes one character from the
         // focused entry and types a zero in its place.
         test::pumpUntil(*s, [&] { return p->overlay() && p->overlay()->visible(); });
         test::pressKey(*s, GLFW_KEY_BACKSPACE);
         test::type(*s, "0");
         return p;
       }},
      {"update-available-dialog.png",
       [] {
         return ShowWrapDialogConfirm("Update available", updateAvailableQuestion(23456789),
                                      [](bool) {});
       }},
      {"connection-closed-dialog.png",
       [] { return ShowWrapDialogInfo("Connection closed", *closedByDeviceText("Rebooting")); }},
      {"confirmation-dialog-focused.png",
       [s] {
         // The two Tab presses move the keyboard focus inside the dialog before the picture, so
         // the focus ring shows.
         auto p = ShowWrapDialogConfirm("Remove device", "Do you want to remove the device?",
                                        [](bool) {});
         test::pumpUntil(*s, [&] { return p->overlay() && p->overlay()->visible(); });
         test::pressKey(*s, GLFW_KEY_TAB);
         test::pressKey(*s, GLFW_KEY_TAB);
         return p;
       }},
      {"password-prompt.png",
       [s] {
         // Opened through the connect page's UI port, which gives no popup back, so the loop's
         // overlay sweep is what closes the prompt.
         connectPage().uiPort().showPasswordPrompt([](const std::string&) {});
         test::pumpUntil(*s, [&] { return s->topOverlay() != nullptr; });
         test::type(*s, "secret");
         return std::shared_ptr<PopUp>();
       }},
  };
  for (const auto& shot : shots) {
    std::shared_ptr<PopUp> p = shot.show();
    // With no popup the wait ends at once; otherwise it lasts until the popup's overlay exists and
    // is visible.
    test::pumpUntil(*s, [&] { return !p || (p->overlay() && p->overlay()->visible()); });
    const std::string file = dir + "/" + shot.file;
    ASSERT_TRUE(test::saveScreenshot(*s, file)) << file;
    EXPECT_GT(std::filesystem::file_size(file), 8000u) << file;
    if (p) p->Hide();
    while (kit::Overlay* o = s->topOverlay()) o->hide();
    test::pumpUntil(*s, [&] { return s->topOverlay() == nullptr; });
  }
}

// The main page without devices, and as the demo shows it: the simulated
// devices' settings file.
TEST(Screenshots, MainPageWithTheSimulatedDevices) {
  // Pictures the main page with the simulated devices loaded, then the fallback address form and
  // its help, two buttons with their tooltips, and the keyboard focus on a connect button.
  kit::Screen* s = test::appScreen();
  ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
  // Builds the pages only when no main page exists yet, so it can run after the test above.
  if (!gui().mainPage) gui().buildPages();
  gui().switchPage(gui().mainPage);
  test::FakeCredentialStore credentials;
  test::TempDir home;
  test::writeFile(home.file("settings.json"), sim::settingsJsonFor(sim::defaultDevices()));
  const std::string path = home.path();
  // The folder callback hands back the temporary home as it is, so load reads the simulated
  // devices' settings file written there just before.
  settingsType store([path] { return FolderResult{path, {}}; }, credentials);
  store.load();
  devicesType registry(store, {});
  deviceBox().registry = &registry;
  deviceCardsView view(
      s, [] { return gui().deviceCards; }, deviceBox());
  registry.setCardsPort(&view);
  registry.init();
  registry.refresh();
  // Cards reach the container through the view on the screen's loop, so the loop is pumped until
  // four exist before the picture.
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
  // Its help over it.
  kit::Button* help = nullptr;
  // Unlike the settings search, this walks the whole overlay tree and keeps the last help button
  // it finds, not the first.
  std::function<void(nanogui::Widget*)> findHelp = [&](nanogui::Widget* w) {
    auto* hb = dynamic_cast<kit::Button*>(w);
    if (hb && hb->icon() == kit::iconCode("help")) help = hb;
    for (nanogui::Widget* c : w->children()) findHelp(c);
  };
  findHelp(s->topOverlay());
  ASSERT_NE(help, nullptr);
  test::clickOn(*s, help);
  // The help opens as a new overlay on top; the wait ends once the top overlay's first text reads
  // "Fallback address".
  ASSERT_TRUE(test::pumpUntil(*s, [&] {
    kit::Overlay* o = s->topOverlay();
    return o && test::textsIn(o).front() == "Fallback address";
  }));
  const std::string helpFile = outDir() + "/fallback-address-help.png";
  EXPECT_TRUE(test::saveScreenshot(*s, helpFile)) << helpFile;
  while (kit::Overlay* o = s->topOverlay()) o->hide();
  s->processEvents(0);

  // A button under the pointer, with its tooltip once the pointer rests.
  std::function<kit::Button*(nanogui::Widget*, const std::string&)> byTip =
      [&](nanogui::Widget* w, const std::string& tip) {
        auto* tb = dynamic_cast<kit::Button*>(w);
        if (tb && tb->tooltip() == tip) return tb;
        for (nanogui::Widget* c : w->children())
          if ((tb = byTip(c, tip))) return tb;
        return static_cast<kit::Button*>(nullptr);
      };
  for (const char* tip : {"Open web interface", "Add device"}) {
    kit::Button* hb = byTip(gui().mainPage, tip);
    ASSERT_NE(hb, nullptr) << tip;
    const nanogui::Vector2i at = hb->absolutePosition() + hb->size() / 2;
    s->cursorPosCallbackEvent(at.x(), at.y());
    // Parks the pointer on the button's centre, then pumps the loop for 1.2 s of real time so the
    // pointer has rested long enough for the tooltip before the picture.
    const double rested = glfwGetTime();
    while (glfwGetTime() - rested < 1.2) s->processEvents(0.02);
    // The file name ends in "menu" for the add-device button and in "card" for the other.
    const std::string hover = outDir() + "/hovered-button-" +
                              std::string(tip == std::string("Add device") ? "menu" : "card") +
                              ".png";
    EXPECT_TRUE(test::saveScreenshot(*s, hover)) << hover;
  }
  // Moves the pointer off the last hovered button so its hover does not carry into the focus
  // picture.
  s->cursorPosCallbackEvent(5, 700);
  s->processEvents(0);

  // The keyboard's focus on the first card's connect button.
  kit::Button* connect = byTip(gui().mainPage, "Connect");
  ASSERT_NE(connect, nullptr);
  // Presses Tab at most 30 times looking for the connect button; if it is never reached, the
  // picture is still taken wherever the focus landed.
  for (int i = 0; i < 30 && s->focusedWidget() != connect; ++i) test::pressKey(*s, GLFW_KEY_TAB);
  const std::string focus = outDir() + "/focused-button.png";
  EXPECT_TRUE(test::saveScreenshot(*s, focus)) << focus;
  test::click(*s, 5, 700);
  s->processEvents(0);
  // Detaches the registry from the shared device box before the registry goes out of scope.
  deviceBox().registry = nullptr;
}

// The call log's list with calls of every mode, the newest (ongoing) on top.
TEST(Screenshots, CallLog) {
  using namespace std::chrono_literals;
  kit::Screen* s = test::appScreen();
  ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
  if (!gui().mainPage) gui().buildPages();
  // A fixed UTC zone makes the start times drawn in the list independent of the machine's zone.
  setenv("TZ", "UTC0", 1);
  tzset();
  // The log runs on a fake clock, so the durations shown are fixed by the advance below, not by
  // how long the test takes.
  FakeClock clock;
  csdOptions o;
  o.baseUrl = "http://127.0.0.1:9";  // no lookup task: unknown names stay unknown
  csdType db(o);
  // Names for the IDs used below, so those calls show names while others stay unknown.
  db.addOrUpdate({csdIDTypeDMRTG, 91, "", "Worldwide"});
  db.addOrUpdate({csdIDTypeDMR, 3100123, "N0CALL", "Alex"});
  db.addOrUpdate({csdIDTypeNXDN, 4242, "K1ABC", "Robin"});
  callLogType log(db, clock);
  callLogView view(s, [] { return gui().callLogContainer; });
  log.init(view);

  // Moves the call log's container out of the screen's page into a scroll inside a padded fresh
  // content; it is taken off again at the end.
  nanogui::Widget* content = test::freshContent(*s);
  content->setLayout(newPaddedLayout(10));
  auto* scroll = new kit::Scroll(content, nanogui::Orientation::Vertical);
  s->removeWidget(gui().callLogContainer);
  scroll->addChild(gui().callLogContainer);

  // Builds an ongoing call that starts at the fake clock's wall time; each entry below moves its
  // start back and fills the fields its mode shows.
  auto call = [&](const char* id, ModemMode mode, const char* dst, const char* src) {
    CallLogEntry e;
    e.ID = id;
    e.Dst = dst;
    e.Src = src;
    e.Type.ModemMode = mode;
    e.StartedTS = clock.wallNow();
    return e;
  };
  CallLogEntry p25 = call("1", ModemModeP25, "10200", "1234567");
  p25.Type.Ended = true;
  p25.Reroute = {true, "10100"};
  // The starts are staggered 50, 31, 12 and 3 minutes back, while the DMR call starts now, so the
  // five start times all differ and the DMR call is the newest.
  p25.StartedTS -= 50min;
  p25.Duration = 4200ms;
  p25.TotalBERPercent = 0.1f;
  CallLogEntry nxdn = call("2", ModemModeNXDN, "65000", "4242");
  nxdn.Type.Ended = true;
  nxdn.Type.Source = CallSourceModem;
  nxdn.StartedTS -= 31min;
  nxdn.Duration = 12300ms;
  nxdn.TotalBERPercent = 2.5f;
  nxdn.TotalRSSI = -95;
  CallLogEntry dstar = call("3", ModemModeDSTAR, "CQCQCQ", "N0CALL");
  dstar.Type.Ended = true;
  dstar.Type.GroupOrPrivateCall = PrivateCall;
  dstar.StartedTS -= 12min;
  dstar.Duration = 83400ms;
  dstar.DstarMsg = "Greetings from the hill site";
  dstar.TotalBERPercent = 0.3f;
  dstar.TotalLossPercent = 1.0f;
  CallLogEntry c4fm = call("4", ModemModeC4FM, "ALL", "N1XYZ");
  c4fm.Type.Ended = true;
  c4fm.Type.C4FMMode = C4FMModeVD2;
  c4fm.Type.LateEntry = true;
  c4fm.Type.Muted = true;
  c4fm.C4FM.DGID = 12;
  c4fm.StartedTS -= 3min;
  c4fm.Duration = 9100ms;
  c4fm.CrossMode = {"91", "3100123", GroupCall, ModemModeDMR};
  CallLogEntry dmr = call("5", ModemModeDMR, "91", "3100123");
  dmr.CurrentData = {12, 3, 0};
  dmr.TalkerAlias = "Alex on the rooftop";
  // Entries go in oldest first; the DMR call is the only one not ended.
  for (const CallLogEntry& e : {p25, nxdn, dstar, c4fm, dmr}) log.updateEntry(e);
  log.setOnline(true);
  // The DMR call started at the clock's wall time, so advancing 7.3 s before update gives its
  // running duration a fixed value for the picture.
  clock.advance(7300ms);
  log.update();
  bool done = false;
  // A post that posts again: the wait ends only after a second trip through the loop, so work
  // queued by the first trip has also run.
  s->post([&] { s->post([&] { done = true; }); });
  ASSERT_TRUE(test::pumpUntil(*s, [&] { return done; }));
  // One list row per entry fed in, five in all.
  ASSERT_EQ(gui().callLogContainer->childCount(), 5);

  const std::string file = outDir() + "/call-log.png";
  EXPECT_TRUE(test::saveScreenshot(*s, file)) << file;
  // Goes offline and waits with the same two-pass post, so nothing from this log is still queued
  // for the loop when the widgets are moved back.
  log.setOnline(false);
  done = false;
  s->post([&] { s->post([&] { done = true; }); });
  ASSERT_TRUE(test::pumpUntil(*s, [&] { return done; }));
  // The pages again, for the tests after this one.
  s->removeWidget(gui().callLogContainer);
  // Restores the main container as the screen's content, as the tests that follow expect.
  s->setContent(gui().mainContainer);
}

// The connect page as a session shows it: no call, an ongoing DMR call with
// names and a talker alias, a D-STAR call with its message, the "Log", and
// the Switch and Settings tabs for a DMR and a D-STAR connector.
TEST(Screenshots, ConnectPage) {
  using namespace std::chrono_literals;
  kit::Screen* s = test::appScreen();
  ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
  if (!gui().mainPage) gui().buildPages();
  // Switches to the connect page first, so every picture below is taken of it.
  gui().switchPage(gui().connectPage);
  // A fixed UTC zone makes the times drawn independent of the machine's zone.
  setenv("TZ", "UTC0", 1);
  tzset();
  // Names for the IDs of the DMR call below, put into the app's shared database rather than a
  // local one.
  csd().addOrUpdate({csdIDTypeDMRTG, 91, "", "Worldwide"});
  csd().addOrUpdate({csdIDTypeDMR, 3100123, "N0CALL", "Alex"});
  connectPage().updateStatus({"Rooftop hotspot",
                              {"Connected", {0, 128, 0, 255}},
                              "Home",
                              "Homebrew/MMDVM",
                              "master.example.test",
                              true});
  // Two nested posts, so the wait ends only after a second pass through the loop has run whatever
  // the first pass queued.
  auto settle = [&] {
    bool done = false;
    s->post([&] { s->post([&] { done = true; }); });
    ASSERT_TRUE(test::pumpUntil(*s, [&] { return done; }));
  };
  // Every picture is taken only after the two-pass settle.
  auto shot = [&](const char* name) {
    settle();
    const std::string file = outDir() + "/" + name;
    EXPECT_TRUE(test::saveScreenshot(*s, file)) << file;
  };
  shot("connect-page.png");

  // Push-to-talk disabled (as a session starts), its tap's question, then
  // enabled and up, and held.
  PTTButton* ptt = connectPage().pttButton;
  shot("ptt-disabled.png");
  // Sets the connection's subprotocol before the tap. Tapping the still-disabled button must then
  // raise an overlay, which the wait below requires before its picture.
  connection().withState([](connectionStateType& st) { st.wsSubprotocol = "zephnodev"; });
  test::clickOn(*s, ptt);
  ASSERT_TRUE(test::pumpUntil(*s, [&] { return s->topOverlay() != nullptr; }));
  shot("microphone-mode-question.png");
  while (kit::Overlay* o = s->topOverlay()) o->hide();
  // Enables the button only after the question overlays are closed, so the next picture shows the
  // idle colour.
  ptt->Enable();
  shot("ptt-up.png");
  const nanogui::Vector2i mid = ptt->absolutePosition() + ptt->size() / 2;
  s->cursorPosCallbackEvent(mid.x(), mid.y());
  s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_PRESS, 0);
  shot("ptt-held.png");
  // Releases the button and parks the pointer away before disabling it, so later pictures show it
  // neither held nor hovered.
  s->mouseButtonCallbackEvent(GLFW_MOUSE_BUTTON_1, GLFW_RELEASE, 0);
  s->cursorPosCallbackEvent(5, 5);
  ptt->Disable();

  connectPage().updateStatus({"Rooftop hotspot",
                              {"Call from net", {0, 94, 184, 255}},
                              "Home",
                              "Homebrew/MMDVM",
                              "master.example.test",
                              false});
  // Call times here come from the real system clock: the ended D-STAR call started 9 minutes ago,
  // the DMR call 7 s ago.
  const auto now = std::chrono::system_clock::now();
  CallLogEntry old;
  old.ID = "1";
  old.Dst = "CQCQCQ";
  old.Src = "K1ABC";
  old.Type.ModemMode = ModemModeDSTAR;
  old.Type.Ended = true;
  old.StartedTS = now - 9min;
  old.Duration = 12300ms;
  old.TotalBERPercent = 0.3f;
  old.TotalLossPercent = 1.0f;
  // Goes online before the entries are fed in.
  callLog().setOnline(true);
  callLog().updateEntry(old);
  CallLogEntry dmr;
  dmr.ID = "2";
  dmr.Dst = "91";
  dmr.Src = "3100123";
  dmr.Type.ModemMode = ModemModeDMR;
  dmr.StartedTS = now - 7s;
  dmr.CurrentData = {12, 3, 0};
  dmr.TalkerAlias = "Alex on the rooftop";
  callLog().updateEntry(dmr);
  // Waits until the panel's duration text starts with 00:07, matching the call's 7 s head start.
  // The result is not checked, so a wait that gives up still leads to a picture.
  test::pumpUntil(*s, [] { return connectPage().callInfo->duration->text().starts_with("00:07"); });
  shot("connect-page-dmr-call.png");

  // Ends the DMR call with its final 7.4 s duration, then starts a D-STAR call from the modem, 2 s
  // old, with an RSSI of -87 and a message.
  dmr.Type.Ended = true;
  dmr.Duration = 7400ms;
  callLog().updateEntry(dmr);
  CallLogEntry dstar;
  dstar.ID = "3";
  dstar.Dst = "CQCQCQ";
  dstar.Src = "N0CALL";
  dstar.Type.ModemMode = ModemModeDSTAR;
  dstar.Type.Source = CallSourceModem;
  dstar.StartedTS = now - 2s;
  dstar.CurrentData = {0, 0, -87};
  dstar.DstarMsg = "Greetings from the hill site";
  callLog().updateEntry(dstar);
  // The new call's first beat.
  test::pumpUntil(*s, [] { return connectPage().callInfo->duration->text().starts_with("00:02"); });
  shot("connect-page-dstar-call.png");

  // Tab index 1 is pictured as the log.
  connectPage().tabs->select(1);
  shot("connect-page-log.png");

  // The Switch and Settings tabs for a DMR and a D-STAR connector.
  struct TabShot {
    int connector;
    const char* switchFile;
    const char* settingsFile;
  } tabShots[] = {{2, "connect-page-switch-dmr.png", "connect-page-settings-dmr.png"},
                  {3, "connect-page-switch-dstar.png", "connect-page-settings-dstar.png"}};
  // For each connector code, sets the same profiles and microphone settings, then pictures tab 2
  // and tab 3 with that connector active.
  for (const TabShot& t : tabShots) {
    // All fields are written inside withState, so the pages read them together as one state.
    connection().withState([&](connectionStateType& st) {
      st.connectorCode = t.connector;
      st.profileNames = {"Home", "Portable", "Club"};
      st.profileActiveIdx = 0;
      connectionMicSettings& m = st.micSettings;
      m.DstID = 91;
      m.DstCallsign = "CQCQCQ";
      m.Msg = "Korvane Zovo";
      m.SrcSuffix = "KZ";
      m.AGCEnabled = 1;
      m.AGCMaxGainDb = -12;
    });
    connectPage().tabs->select(2);
    shot(t.switchFile);
    connectPage().tabs->select(3);
    shot(t.settingsFile);
  }
  // The keyboard's ring on a tab, a select and a check box.
  connectPage().tabs->select(2);
  settle();
  // Presses Tab up to 40 times until the predicate holds for the focused widget, and stops without
  // failing if it never does.
  auto focusTo = [&](auto isIt) {
    for (int i = 0; i < 40 && !isIt(s->focusedWidget()); ++i) test::pressKey(*s, GLFW_KEY_TAB);
  };
  // The tab bar itself must hold focus, with its fourth tab, index 3, marked.
  focusTo([](nanogui::Widget* w) {
    return w == connectPage().tabs && connectPage().tabs->focusedTab() == 3;
  });
  shot("focused-tab.png");
  focusTo([](nanogui::Widget* w) { return dynamic_cast<kit::Select*>(w) != nullptr; });
  shot("focused-select.png");
  // The check box is sought on tab 3, after the select was found on tab 2.
  connectPage().tabs->select(3);
  settle();
  focusTo([](nanogui::Widget* w) { return dynamic_cast<kit::CheckBox*>(w) != nullptr; });
  shot("focused-check-box.png");
  // Hides the focus ring and goes back to the first tab, so later pictures show neither.
  kit::hideFocusRing(*s);
  connectPage().tabs->select(0);

  // Goes back offline and onto the main page for the tests that follow.
  callLog().setOnline(false);
  gui().switchPage(gui().mainPage);
  settle();
}

// The add-device page while it scans, with the devices a scan found (one
// of them already in the list), and its manual form with a UID half typed.
// The browse is scripted and the probes answered in process: nothing goes
// on any network.
TEST(Screenshots, AddDevicePage) {
  using namespace std::chrono_literals;
  kit::Screen* s = test::appScreen();
  ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
  if (!gui().mainPage) gui().buildPages();
  test::TempDir home;
  std::vector<sim::SimDevice> devices = sim::defaultDevices();
  // Only the fourth simulated device goes into the settings file, so one of the scan's results is
  // already in the list.
  test::writeFile(home.file("settings.json"), sim::settingsJsonFor({devices[3]}));
  test::FakeCredentialStore credentials;
  const std::string path = home.path();
  settingsType store([path] { return FolderResult{path, {}}; }, credentials);
  store.load();
  devicesType registry(store, {});
  registry.init();
  deviceBox().registry = &registry;

  // A copy of the page's options, which the Restore guard below puts back.
  addDevicePageOptions saved = addDevicePage().options;
  std::atomic<bool> found{false};
  // Every scan returns nothing until found is set. After that, it puts one entry per simulated
  // device into the query's channel, retrying every millisecond while tryPut fails, and giving up
  // once the channel reports it closed.
  addDevicePage().options.query = [&](mdns::QueryParam& p) {
    if (!found) return Error();
    for (uint8_t i = 0; i < devices.size(); ++i) {
      auto e = std::make_shared<mdns::ServiceEntry>();
      // The index is appended to a fixed prefix, so each entry's name and host differ.
      const std::string hex = "0123456789a" + std::to_string(i);
      e->Name = "Zephnode-" + hex + "._kvn-zne._tcp.local.";
      e->Host = "zephnode-" + hex + ".local.";
      e->Info = "http_URL=http://zephnode-" + hex + ".local";
      e->InfoFields = {e->Info};
      e->hasTXT = true;
      e->Port = 80;
      // Entry i gets a loopback address ending in i + 1; the probe below maps that byte back to
      // devices[i].
      e->Addr = {127, 0, 0, static_cast<uint8_t>(i + 1)};
      e->sent = true;
      bool closed = false;
      while (!p.Entries->tryPut(e, &closed) && !closed) std::this_thread::sleep_for(1ms);
    }
    return Error();
  };
  addDevicePage().options.get = [&](const std::string& url, const HttpOptions&) {
    // Skips the probe URL's 15-character prefix, so stoi reads the last address byte up to the
    // slash; subtracting one recovers the index, so byte 3 gives devices[2].
    const sim::SimDevice& d = devices[std::stoi(url.substr(15)) - 1];  // http://127.0.0.N/check
    HttpResult r;
    r.response.status = 200;
    // Status 200 with a JSON body built from that device's UID, product and name.
    r.response.body = R"({"uid":")" + d.UID + R"(","product":")" + d.Product + R"(","hostname":")" +
                      d.Name + R"("})";
    return r;
  };
  // A 1 ms period makes scans follow one another almost at once, so the empty result and then the
  // found devices appear quickly.
  addDevicePage().options.scanPeriod = 1ms;
  // Also when a step fails: the scan must not outlive what it uses.
  struct Restore {
    // Runs even when an ASSERT returns early. It closes overlays, leaves the page, pumps once and
    // waits for the scan to go idle, and only then restores the options and detaches the registry,
    // since a running scan calls lambdas that capture this test's locals.
    addDevicePageOptions saved;
    ~Restore() {
      while (kit::Overlay* o = gui().window->topOverlay()) o->hide();
      gui().switchPage(gui().mainPage);
      gui().window->processEvents(0);
      addDevicePage().awaitIdle();
      addDevicePage().options = saved;
      deviceBox().registry = nullptr;
    }
  } restore{saved};
  auto settle = [&] {
    bool done = false;
    s->post([&] { s->post([&] { done = true; }); });
    ASSERT_TRUE(test::pumpUntil(*s, [&] { return done; }));
  };
  gui().switchPage(gui().addDevicePage);
  settle();
  const std::string scanning = outDir() + "/add-device-page.png";
  EXPECT_TRUE(test::saveScreenshot(*s, scanning)) << scanning;
  // Two scans that found nothing.
  ASSERT_TRUE(test::pumpUntil(*s, [&] {
    const auto texts = test::textsIn(addDevicePage().container);
    return !texts.empty() && texts.front() == "No devices found on the local network.";
  }));
  settle();
  const std::string none = outDir() + "/add-device-page-none-found.png";
  EXPECT_TRUE(test::saveScreenshot(*s, none)) << none;
  // Setting found lets the next scan deliver the entries; the wait ends when the page's container
  // holds one child per simulated device.
  found = true;
  ASSERT_TRUE(test::pumpUntil(*s, [&] {
    return static_cast<size_t>(addDevicePage().container->childCount()) == devices.size();
  }));
  settle();
  const std::string list = outDir() + "/add-device-page-found.png";
  EXPECT_TRUE(test::saveScreenshot(*s, list)) << list;

  kit::Entry* e = nullptr;
  addDevicePage().showManualAddForm(&e);
  // Types five characters after the manual form opens, leaving the UID half typed for the picture.
  test::type(*s, "5E1F0");
  const std::string form = outDir() + "/add-device-manual-form.png";
  EXPECT_TRUE(test::saveScreenshot(*s, form)) << form;
}

}  // namespace
}  // namespace kvn
