// Device cards on the main page of the real window, over a registry whose
// settings live in a temp folder and whose locator runs in-process.
#include "ui/device_box.h"

#include <gtest/gtest.h>
#include <nanogui/opengl.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/open_url.h"
#include "platform/storage.h"
#include "sim/devices.h"
#include "sim/locator.h"
#include "support/app_screen.h"
#include "support/fake_credential_store.h"
#include "support/gui_screen.h"
#include "support/temp_dir.h"
#include "ui/add_device_page.h"
#include "ui/device_cards.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/image.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/shapes.h"
#include "ui/kit/style.h"
#include "ui/kit/text.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/settings.h"

namespace kvn {
namespace {

using nanogui::Vector2i;
using nanogui::Widget;
using namespace std::chrono_literals;
using test::buttonIn;
using test::clickOn;
using test::findIn;
using test::pumpUntil;
using test::readFile;
using test::textsIn;

// The UID of the sim's Plus device; its card carries all four buttons (Open, Connect, Fallback,
// Remove), so most tests tap it.
const std::string kPlus = sim::plusUid;
// Wider than any card: it scrolls inside its line.
const std::string kLongName = "The device on the far side of the hill behind the old water tower";

// Stands in for the platform URL opener. It records every URL it is given and fails with the text
// set by failWith(). Every member locks mutex_, so the test thread can read or change it while
// open() runs wherever the registry calls it.
class RecordingOpener : public UrlOpener {
 public:
  Error open(const std::string& url) override {
    std::lock_guard g(mutex_);
    urls_.push_back(url);
    // The URL is recorded before the result is chosen, so a failing open still shows up in urls().
    // An empty failure_ means success; any text turns every later call into that error.
    return failure_.empty() ? Error() : Error(failure_);
  }
  // Returns a copy taken under the lock, so the caller can compare it while open() may still be
  // appending.
  std::vector<std::string> urls() {
    std::lock_guard g(mutex_);
    return urls_;
  }
  void failWith(std::string text) {
    std::lock_guard g(mutex_);
    failure_ = std::move(text);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> urls_;
  std::string failure_;
};

// The theme icons of every button under w, in tree order, as names.
std::vector<std::string> iconsIn(Widget* w) {
  // Only the icons these tests look for are named; a button with any other icon is reported as
  // "?".
  static const char* names[] = {"computer",     "mediaPlay",  "settings",
                                "contentClear", "contentAdd", "help"};
  std::vector<std::string> out;
  // Held in a std::function so that the lambda can call itself. The walk visits a widget before
  // its children, which gives the tree order that the expected icon lists are written in.
  std::function<void(Widget*)> walk = [&](Widget* x) {
    if (auto* b = dynamic_cast<kit::Button*>(x)) {
      std::string name = "?";
      for (const char* n : names)
        if (b->icon() == kit::iconCode(n)) name = n;
      // An icon-only button reads as its icon alone, for example "computer"; a captioned one reads
      // as "icon:caption".
      out.push_back(b->caption().empty() ? name : name + ":" + b->caption());
    }
    for (Widget* c : x->children()) walk(c);
  };
  walk(w);
  return out;
}

// Depth-first search that checks w itself before its children. It returns the first button in tree
// order with that icon, or nullptr when there is none.
kit::Button* iconButtonIn(Widget* w, const std::string& icon) {
  if (auto* b = dynamic_cast<kit::Button*>(w); b && b->icon() == kit::iconCode(icon)) return b;
  for (Widget* c : w->children())
    if (kit::Button* b = iconButtonIn(c, icon)) return b;
  return nullptr;
}

// Compares absolute rectangles, so the two widgets may sit at any depth under different parents.
// Touching edges count as inside.
bool inside(const Widget* outer, const Widget* inner) {
  Vector2i o = outer->absolutePosition(), i = inner->absolutePosition();
  return i.x() >= o.x() && i.y() >= o.y() && i.x() + inner->width() <= o.x() + outer->width() &&
         i.y() + inner->height() <= o.y() + outer->height();
}

// Runs the real main page against a registry built fresh in each test. Its settings file lives in
// dir, and locator serves the device lookups.
class DeviceBoxTest : public ::testing::Test {
 protected:
  // The screen is shared by every test. Pages are built once, on first use, and the main page is
  // switched to so that deviceCards is laid out. The recording opener is installed so that no test
  // reaches a real browser.
  void SetUp() override {
    s = test::appScreen();
    ASSERT_NE(s, nullptr) << "no display: run under Xvfb";
    if (!gui().mainPage) gui().buildPages();
    gui().switchPage(gui().mainPage);
    setUrlOpener(&opener);
  }
  // The order matters. Lookups are awaited first so none posts into the UI after this point. Then
  // every dialog is hidden and the posted work runs. Last, the global hooks are cleared, because
  // opener and reg are fixture members that die right after this.
  void TearDown() override {
    if (reg) reg->awaitLookups();
    while (kit::Overlay* o = s ? s->topOverlay() : nullptr) o->hide();
    if (s) s->processEvents(0);
    setUrlOpener(nullptr);
    // deviceBox() outlives the fixture; leaving registry set would leave the next test pointing at
    // a freed registry.
    deviceBox().registry = nullptr;
  }

  // The registry over a settings file listing devices, its cards shown.
  void start(const std::vector<sim::SimDevice>& ds = sim::defaultDevices()) {
    // Writes the settings file before the store exists, so that load() in openStore() reads
    // exactly the devices listed in ds.
    test::writeFile(dir.file("settings.json"), sim::settingsJsonFor(ds));
    store = openStore();
    devicesOptions o;
    o.locatorUrl = locator.baseUrl();
    // The registry reads the store for its devices and asks the in-process locator for lookups. It
    // is hooked to deviceBox() and to the view before init().
    reg = std::make_unique<devicesType>(*store, o);
    deviceBox().registry = reg.get();
    view = std::make_unique<deviceCardsView>(
        s, [] { return gui().deviceCards; }, deviceBox());
    // The cards port is set before init(), whose first output the next lines wait for: a single
    // "Loading..." text.
    reg->setCardsPort(view.get());
    reg->init();
    // Exactly one text under deviceCards means only the placeholder shows. The cards appear only
    // after refresh().
    ASSERT_TRUE(pumpUntil(*s, [&] { return textsIn(gui().deviceCards).size() == 1; }));
    EXPECT_EQ(textsIn(gui().deviceCards), std::vector<std::string>{"Loading..."});
    reg->refresh();
    // The list is ready only when there is one card per listed device and the shown UIDs follow
    // the registry's order.
    ASSERT_TRUE(
        pumpUntil(*s, [&] { return cards().size() == ds.size() && uidsShown() == uids(); }));
  }
  // Each call makes a new settings object over the same temp folder. Tests use a second one to
  // read back what the first one saved. The folder callback always yields the temp path.
  std::unique_ptr<settingsType> openStore() {
    const std::string home = dir.path();
    auto st = std::make_unique<settingsType>(
        [home] {
          return FolderResult{home, {}};
        },
        credentials);
    st->load();
    return st;
  }
  std::vector<Widget*> cards() { return gui().deviceCards->children(); }
  // Matches the third text of a card against "UID: " + uid exactly. It returns nullptr when no
  // card matches, so tap() fails with the UID in its message.
  Widget* card(const std::string& uid) {
    for (Widget* c : cards()) {
      std::vector<std::string> t = textsIn(c);
      if (t.size() >= 3 && t[2] == "UID: " + uid) return c;
    }
    return nullptr;
  }
  std::vector<std::string> uids() {
    std::vector<std::string> out;
    for (const deviceEntry& d : reg->list()) out.push_back(d.UID);
    return out;
  }
  // substr(5) drops the "UID: " prefix. A card with fewer than three texts shows as "?", so the
  // comparisons fail instead of reading past the end.
  std::vector<std::string> uidsShown() {
    std::vector<std::string> out;
    for (Widget* c : cards()) {
      std::vector<std::string> t = textsIn(c);
      out.push_back(t.size() >= 3 ? t[2].substr(5) : "?");
    }
    return out;
  }
  // Texts of the dialog on top, or empty when none shows.
  std::vector<std::string> topTexts() {
    kit::Overlay* o = s->topOverlay();
    return o ? textsIn(o) : std::vector<std::string>{};
  }
  void cancelledOpenShowsNothing(const std::function<void()>& cancel);
  // Like every ASSERT in these helpers, a failure here only returns from the helper; the calling
  // test carries on.
  void press(const std::string& caption) {
    kit::Overlay* o = s->topOverlay();
    ASSERT_NE(o, nullptr);
    kit::Button* b = buttonIn(o, caption);
    ASSERT_NE(b, nullptr) << caption;
    clickOn(*s, b);
  }
  void tap(const std::string& uid, const std::string& icon) {
    Widget* c = card(uid);
    ASSERT_NE(c, nullptr) << uid;
    kit::Button* b = iconButtonIn(c, icon);
    ASSERT_NE(b, nullptr) << icon;
    clickOn(*s, b);
  }
  kit::Entry* fallbackEntry() {
    kit::Overlay* o = s->topOverlay();
    return o ? findIn<kit::Entry>(o) : nullptr;
  }
  // Opens the fallback form of uid, replaces the entry's text, presses
  // caption ("OK" or "Cancel") and waits until the form has gone.
  void editFallback(const std::string& uid, const std::string& text, const std::string& caption) {
    // Ctrl+A then Backspace clears what the entry held, so the typed text replaces it exactly,
    // including leading and trailing spaces.
    tap(uid, "settings");
    kit::Entry* e = fallbackEntry();
    ASSERT_NE(e, nullptr);
    clickOn(*s, e);
    test::pressKey(*s, GLFW_KEY_A, GLFW_MOD_CONTROL);
    test::pressKey(*s, GLFW_KEY_BACKSPACE);
    test::type(*s, text);
    press(caption);
    // Waits until no dialog is left. The next step may then open a fresh form, or read the store.
    ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == nullptr; }));
  }

  // The shared window; the fixture does not own it.
  kit::Screen* s = nullptr;
  test::TempDir dir;
  test::FakeCredentialStore credentials;
  RecordingOpener opener;
  // Serves the default devices; start() points the registry at its baseUrl().
  sim::LocatorServer locator{"127.0.0.1", 0, sim::defaultDevices()};
  // These are declared after dir, credentials, opener and locator. Members are destroyed in
  // reverse order, so view, reg and store go before the things they use.
  std::unique_ptr<settingsType> store;
  std::unique_ptr<devicesType> reg;
  std::unique_ptr<deviceCardsView> view;
};

TEST_F(DeviceBoxTest, EachProductGetsItsLinesPictureAndButtons) {
  std::vector<sim::SimDevice> ds = sim::defaultDevices();
  // Adds an unknown product with a name too long for a card, and a second V Plus whose product
  // string is upper-case.
  ds.push_back({"5E1F0F05", "kvn-unknown-2.0", kLongName, "", "", false, false});
  ds.push_back({"5E1F0F06", "KVN-ZNE-PRO-1.0", "Loud Plus", "", "", false, false});
  start(ds);
  const std::vector<std::string> two = {"computer", "contentClear"};
  const std::vector<std::string> four = {"computer", "mediaPlay", "settings", "contentClear"};
  const std::vector<std::string> twoTips = {"Open web interface", "Remove device"};
  const std::vector<std::string> fourTips = {"Open web interface", "Connect", "Fallback address",
                                             "Remove device"};
  struct Case {
    std::string uid, name, product;
    std::vector<std::string> icons;
    bool picture;
  } cases[] = {
      {"5E1F0A01", "Garden Shed", "Zephnode S", two, true},
      {"5E1F0B02", "Attic Relay", "Zephnode T", two, true},
      {"5E1F0E03", "Kitchen Node", "Zephnode V", two, true},
      {kPlus, sim::plusName, "Zephnode V Plus", four, true},
      {"5E1F0F05", kLongName, "kvn-unknown-2.0", two, false},
      {"5E1F0F06", "Loud Plus", "Zephnode V Plus", four, true},
  };
  // Every card must be exactly as wide as the card column.
  const int columnWidth = gui().deviceCards->width();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    Widget* w = card(c.uid);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(textsIn(w),
              (std::vector<std::string>{c.name, "Product: " + c.product, "UID: " + c.uid}));
    EXPECT_EQ(iconsIn(w), c.icons);
    EXPECT_EQ(test::iconTooltipsIn(w), c.icons.size() == 4 ? fourTips : twoTips);
    auto* picture = findIn<kit::Image>(w);
    EXPECT_EQ(picture != nullptr, c.picture);
    // The name line's right-hand spacer shows only beside a picture.
    auto* spacer = findIn<kit::Rect>(w->childAt(1));
    ASSERT_NE(spacer, nullptr);
    EXPECT_EQ(spacer->parent()->visible(), c.picture);

    // Full width, nothing outside the card, the picture at least 55 square.
    EXPECT_EQ(w->width(), columnWidth);
    // The card's first child fills the whole card.
    EXPECT_EQ(w->childAt(0)->size(), w->size());
    // Only the Open and Remove buttons are checked, since every case has these two.
    for (kit::Button* b : {iconButtonIn(w, "computer"), iconButtonIn(w, "contentClear")})
      EXPECT_TRUE(inside(w, b));
    if (picture) {
      EXPECT_TRUE(inside(w, picture));
      EXPECT_GE(picture->width(), 55);
      EXPECT_GE(picture->height(), 55);
    }
  }
  // Cards stack in list order without overlapping.
  std::vector<Widget*> all = cards();
  // The comparison is strict, so each card must start below the bottom edge of the one above it.
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_GT(all[i]->position().y(), all[i - 1]->position().y() + all[i - 1]->height());
}

TEST_F(DeviceBoxTest, ScanCardsCountOnlyAnExactUidAsAdded) {
  start();
  // kPlus is already registered, so its scan card shows "Already added" and no buttons. The other
  // UID is not in the list, so it gets a single add button.
  nanogui::ref<Widget> added = deviceBox().NewAddBox(kPlus, "kvn-zne-pro-1.0", "Shack");
  nanogui::ref<Widget> other = deviceBox().NewAddBox("5e1f0e04", "kvn-zne-pro-1.0", "Shack");
  EXPECT_EQ(textsIn(added.get()), (std::vector<std::string>{"Shack", "Product: Zephnode V Plus",
                                                            "UID: " + kPlus, "Already added"}));
  EXPECT_TRUE(iconsIn(added.get()).empty());
  EXPECT_EQ(textsIn(other.get()).size(), 3u);
  EXPECT_EQ(iconsIn(other.get()), std::vector<std::string>{"contentAdd"});
  EXPECT_EQ(test::iconTooltipsIn(other.get()), std::vector<std::string>{"Add device"});

  // Its tap hands the UID to the add-device page.
  gui().deviceCards->addChild(0, other.get());
  s->relayout();
  // Only the growth of the request list is checked, so requests left by earlier tests do not
  // matter.
  size_t before = addDevicePage().addRequests().size();
  clickOn(*s, iconButtonIn(other.get(), "contentAdd"));
  std::vector<std::string> requests = addDevicePage().addRequests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back(), "5e1f0e04");
  s->removeWidget(other.get());
}

TEST_F(DeviceBoxTest, FallbackFormStoresTheTextExactly) {
  start();
  tap(kPlus, "settings");
  kit::Overlay* form = s->topOverlay();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(textsIn(form),
            (std::vector<std::string>{"Fallback address for connecting", "", "Address:"}));
  ASSERT_NE(iconButtonIn(form, "help"), nullptr);
  EXPECT_EQ(iconButtonIn(form, "help")->tooltip(), "Help");
  EXPECT_EQ(iconButtonIn(form, "help")->caption(), "");
  EXPECT_NE(buttonIn(form, "OK"), nullptr);
  EXPECT_NE(buttonIn(form, "Cancel"), nullptr);
  // The form is as wide as the window less 20.
  EXPECT_EQ(form->panel()->width(), s->width() - 20);
  EXPECT_EQ(fallbackEntry()->text(), "");

  // Help opens over the form and leaves it there.
  clickOn(*s, iconButtonIn(form, "help"));
  ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() != form; }));
  EXPECT_EQ(topTexts(), (std::vector<std::string>{
                            "Fallback address",
                            "The app will try connecting to the fallback address if the device is "
                            "not reachable at the local IP address reported by the device locator "
                            "service.\n\nYou can set the fallback address in the format of "
                            "host:port (:port is optional)"}));
  press("OK");
  ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == form; }));
  press("Cancel");
  ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == nullptr; }));

  // A padded address, text that is no host:port, and an empty string are each stored exactly as
  // typed, with no trimming or check.
  for (std::string typed : {"  host.lan:8080 ", "not a host:port at all", ""}) {
    SCOPED_TRACE(typed);
    editFallback(kPlus, typed, "OK");
    EXPECT_EQ(reg->getFallbackAddress(kPlus), typed);
    // In the file too, as typed.
    store->awaitSaves();
    // Index 3 is kPlus, the fourth of the default devices.
    EXPECT_EQ(openStore()->getDevices()[3].FallbackAddress, typed);
  }
}

TEST_F(DeviceBoxTest, CancelledFallbackEditStaysInTheCardUntilARebuild) {
  start();
  // Saves a known address first. The file snapshot taken after it must not change when the next
  // edit is cancelled.
  editFallback(kPlus, "stored:1", "OK");
  store->awaitSaves();
  const std::string file = readFile(dir.file("settings.json"));
  editFallback(kPlus, "edited:2", "Cancel");
  EXPECT_EQ(reg->getFallbackAddress(kPlus), "stored:1");
  store->awaitSaves();
  EXPECT_EQ(readFile(dir.file("settings.json")), file);

  tap(kPlus, "settings");
  ASSERT_NE(fallbackEntry(), nullptr);
  // A cancelled edit leaves its text in the card's entry, though neither the registry nor the file
  // took it.
  EXPECT_EQ(fallbackEntry()->text(), "edited:2");
  press("Cancel");
  ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == nullptr; }));

  // Held, so that the new card cannot be made at the old one's address.
  nanogui::ref<Widget> old = card(kPlus);
  reg->refresh();
  // The refresh is complete once kPlus has a card that is not the old widget. The form of that new
  // card starts again from the stored value.
  ASSERT_TRUE(pumpUntil(*s, [&] { return card(kPlus) && card(kPlus) != old.get(); }));
  tap(kPlus, "settings");
  ASSERT_NE(fallbackEntry(), nullptr);
  EXPECT_EQ(fallbackEntry()->text(), "stored:1");
  press("Cancel");
}

TEST_F(DeviceBoxTest, RemoveAsksAndOnlyYesRemoves) {
  start();
  const std::string path = dir.file("settings.json");
  const std::string before = readFile(path);
  tap("5E1F0B02", "contentClear");
  EXPECT_EQ(topTexts(),
            (std::vector<std::string>{"Remove device", "Do you want to remove the device?"}));
  // "No" must leave both the file and the four cards as they were.
  press("No");
  ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == nullptr; }));
  s->processEvents(0);
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(cards().size(), 4u);

  tap("5E1F0B02", "contentClear");
  press("Yes");
  // The removed device drops out, and the remaining devices keep their order.
  const std::vector<std::string> left = {"5E1F0A01", "5E1F0E03", kPlus};
  ASSERT_TRUE(pumpUntil(*s, [&] { return uidsShown() == left; }));
  EXPECT_EQ(uids(), left);
  store->awaitSaves();
  EXPECT_EQ(openStore()->getDevices().size(), 3u);
}

TEST_F(DeviceBoxTest, ConnectMovesTheDeviceToTheTopAtOnce) {
  start();
  tap(kPlus, "mediaPlay");
  // The registry reorders at once, before any events run; the cards follow only after pumping.
  EXPECT_EQ(uids().front(), kPlus);
  ASSERT_TRUE(pumpUntil(*s, [&] { return uidsShown().front() == kPlus; }));
  store->awaitSaves();
  EXPECT_EQ(openStore()->getDevices().front().UID, kPlus);
  // The attempt ends here: its error must not land in the next test.
  if (topTexts() == std::vector<std::string>{"Connecting..."}) press("Cancel");
  // Ends the connection attempt so that none of its state reaches the next test.
  connection().deactivate();
}

TEST_F(DeviceBoxTest, OpenLooksUpOpensTheDevicePageAndMovesItToTheTop) {
  start();
  tap("5E1F0E03", "computer");
  // The "Opening..." dialog is up as soon as the tap returns, while the lookup is still running.
  EXPECT_EQ(topTexts(), std::vector<std::string>{"Opening..."});
  // The opened device moves to the front; the others keep their relative order.
  const std::vector<std::string> moved = {"5E1F0E03", "5E1F0A01", "5E1F0B02", kPlus};
  ASSERT_TRUE(pumpUntil(*s, [&] { return uidsShown() == moved; }));
  // The URL comes from the locator's reply, and the locator logged a lookup path for the tapped
  // UID.
  EXPECT_EQ(opener.urls(), std::vector<std::string>{"http://127.0.0.1:18092/"});
  EXPECT_EQ(locator.service().targets().back(), "/api/v1/uid/5E1F0E03");
  EXPECT_EQ(s->topOverlay(), nullptr);
  EXPECT_EQ(uids(), moved);
}

TEST_F(DeviceBoxTest, OpenRefusesAnAddressThatIsNotHostAndPort) {
  start();
  // Each bad address is served as the LocalIP of the second default device. Each must give an
  // error dialog with a reason after the prefix, and must reach no opener.
  for (std::string hostile : {"1.2.3.4/evil?x", "a b", "user@10.0.0.1", "[::1"}) {
    SCOPED_TRACE(hostile);
    sim::SimDevice d = sim::defaultDevices()[1];
    d.LocalIP = hostile;
    locator.service().upsert(d);
    tap(d.UID, "computer");
    ASSERT_TRUE(pumpUntil(*s, [&] {
      std::vector<std::string> t = topTexts();
      return t.size() == 2 && t[0] == "Error";
    }));
    std::vector<std::string> t = topTexts();
    EXPECT_TRUE(t[1].starts_with("Error parsing URL:\n\n")) << t[1];
    EXPECT_GT(t[1].size(), std::string("Error parsing URL:\n\n").size());
    press("OK");
    ASSERT_TRUE(pumpUntil(*s, [&] { return s->topOverlay() == nullptr; }));
    // Lets this lookup finish before the next case changes what the locator serves.
    reg->awaitLookups();
  }
  EXPECT_TRUE(opener.urls().empty());
  // A refused open leaves the order untouched.
  EXPECT_EQ(uids(), (std::vector<std::string>{"5E1F0A01", "5E1F0B02", "5E1F0E03", kPlus}));
}

TEST_F(DeviceBoxTest, BrowserFailureIsShownAndKeepsTheOrder) {
  start();
  // The opener's text is shown with the URL in brackets after it.
  opener.failWith("no browser here");
  tap(kPlus, "computer");
  ASSERT_TRUE(pumpUntil(*s, [&] { return topTexts().size() == 2; }));
  EXPECT_EQ(topTexts(),
            (std::vector<std::string>{
                "Error", "Error opening browser:\n\nno browser here (http://127.0.0.1:18093/)"}));
  EXPECT_EQ(opener.urls(), std::vector<std::string>{"http://127.0.0.1:18093/"});
  press("OK");
  reg->awaitLookups();
  // A failed open does not move the device to the top.
  EXPECT_EQ(uids().back(), kPlus);
}

// The real opener with a stand-in for xdg-open that finds no browser: its
// message is shown and the device stays where it was.
TEST_F(DeviceBoxTest, OpenerThatFailsIsShownAndKeepsTheOrder) {
  // The script writes one line to stderr and exits 3. The dialog shows exactly that line after the
  // prefix.
  const std::string prog = dir.file("no-browser");
  test::writeFile(
      prog, "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  // The script must be executable for ProgramUrlOpener to run it.
  chmod(prog.c_str(), 0755);
  ProgramUrlOpener real(prog);
  setUrlOpener(&real);
  start();
  tap(kPlus, "computer");
  ASSERT_TRUE(pumpUntil(*s, [&] { return topTexts().size() == 2; }));
  EXPECT_EQ(topTexts(),
            (std::vector<std::string>{"Error",
                                      "Error opening browser:\n\nxdg-open: no method available for "
                                      "opening 'http://127.0.0.1:18093/'"}));
  press("OK");
  reg->awaitLookups();
  // Runs whatever the finished lookup posted, so that the shown order is final before it is
  // checked.
  for (int i = 0; i < 5; ++i) s->processEvents(0);
  EXPECT_EQ(uids().back(), kPlus);
  EXPECT_EQ(uidsShown().back(), kPlus);
}

TEST_F(DeviceBoxTest, CancelledOpenShowsNothingAndKeepsTheOrder) {
  cancelledOpenShowsNothing([this] { press("Cancel"); });
}

// Escape cancels as "Cancel" does: the lookup ends and no error follows.
TEST_F(DeviceBoxTest, EscapeCancelsTheOpenAsCancelDoes) {
  cancelledOpenShowsNothing([this] { test::pressKey(*s, GLFW_KEY_ESCAPE); });
}

void DeviceBoxTest::cancelledOpenShowsNothing(const std::function<void()>& cancel) {
  start();
  sim::LocatorControls slow;
  // With this delay the lookup is still pending when cancel() runs.
  slow.delay = 60s;  // cut short when the server stops
  locator.service().setControls(slow);
  // The file must be byte-for-byte the same after the cancelled open.
  const std::string file = readFile(dir.file("settings.json"));
  tap(kPlus, "computer");
  // ASSERT_EQ in this helper only returns from the helper. The test then ends with nothing further
  // checked.
  ASSERT_EQ(topTexts(), std::vector<std::string>{"Opening..."});
  cancel();
  reg->awaitLookups();
  // Whatever the lookup posted has run.
  for (int i = 0; i < 5; ++i) s->processEvents(0);
  store->awaitSaves();
  EXPECT_EQ(s->topOverlay(), nullptr);
  EXPECT_TRUE(opener.urls().empty());
  EXPECT_EQ(uids(), (std::vector<std::string>{"5E1F0A01", "5E1F0B02", "5E1F0E03", kPlus}));
  // A cancelled open moves nothing and saves nothing.
  EXPECT_EQ(readFile(dir.file("settings.json")), file);
}

}  // namespace
}  // namespace kvn
