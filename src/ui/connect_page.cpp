/*
 * Builds the connected-device page and links the connection to it. create installs connectionUi as
 * the connection's UI port, then makes the header (back, the device-name button that opens the
 * device's web interface, the logo), the control bar (mute, microphone mode, push-to-talk) and a
 * tabbed centre. The "Active call" box holds an extra reference, so it survives while another tab
 * is shown. The connection calls the port from its own threads: updateStatus folds a burst of
 * statuses into one posted update, and the button setters post visibility changes through
 * gui().onLoop.
 */
#include "ui/connect_page.h"

#include <memory>

#include "audio/audio.h"
#include "calls/call_log.h"
#include "calls/csd.h"
#include "platform/log.h"
#include "ui/asset.h"
#include "ui/connect_page_settings.h"
#include "ui/connect_page_switch.h"
#include "ui/device_box.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/image.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/shapes.h"
#include "ui/kit/style.h"
#include "ui/kit/tabs.h"
#include "ui/kit/text.h"
#include "ui/ongoing_call_panel.h"
#include "ui/ptt_button.h"
#include "veru/audio_link.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/settings.h"
#include "veru/ws.h"

namespace kvn {

using nanogui::Widget;

namespace {

constexpr float kStatusSize = 12;
constexpr int kLogoBox = 40;
const nanogui::Color kTransparent(0, 0, 0, 0);

nanogui::Color toColor(const rgbaColor& c) {
  return nanogui::Color(c.r, c.g, c.b, c.a);
}

kit::Text* statusLine(Widget* parent, const std::string& initial = "",
                      const char* color = "disabled") {
  auto* t = new kit::Text(parent, initial, false);
  t->setTextSize(kStatusSize);
  t->setColor(kit::color(color));
  return t;
}

Widget* box(Widget* parent, nanogui::Layout* layout) {
  auto* w = new Widget(parent);
  w->setLayout(layout);
  return w;
}

// The connection is deactivated before the main page is shown.
void backToMain() {
  connection().deactivate();
  gui().switchPage(gui().mainPage);
}

constexpr const char* kHeaderLogo = "res/logo-nocircle.png";

// The header's picture. A failure to read it ends the program while the
// page is built; the 2000 by 3016 picture is decoded only when the page is
// first drawn, so start-up does not wait for it.
class headerLogo : public kit::Image {
 public:
  explicit headerLogo(Widget* parent) : Image(parent, nullptr, {kLogoBox, kLogoBox}) {
    // Only checks that the picture exists; a missing one ends the program with status 1.
    if (!Asset(kHeaderLogo).err) return;
    logLine("connect page: the header logo is missing");
    kit::exitProcess(1);
  }
  void draw(NVGcontext* ctx) override {
    if (!mDecoded) {
      // Decoded at most once, 80 pixels high at most and of any width.
      mDecoded = true;
      auto b = assetBitmap(kHeaderLogo, 0, 2 * kLogoBox);
      if (!b) {
        logLine("connect page: the header logo does not decode");
        kit::exitProcess(1);
      }
      setBitmap(std::move(b));
    }
    Image::draw(ctx);
  }

 private:
  bool mDecoded = false;
};

// The password form: its entry hides what is typed and checks nothing, so
// an empty password can be confirmed.
void passwordPrompt(std::function<void(const std::string&)> onConnect) {
  kit::Screen* s = gui().window;
  auto self = std::make_shared<kit::FormDialog*>(nullptr);
  auto entry = std::make_shared<kit::Entry*>(nullptr);
  // The entry's text goes to onConnect only on "Connect", and only when onConnect is set.
  auto onResult = [s, self, entry, onConnect](bool ok) {
    if (ok && onConnect) onConnect((*entry)->text());
    // Posted: this runs inside the form's own button handler.
    nanogui::ref<kit::FormDialog> form(*self);
    s->post([s, form]() mutable { s->removeWidget(form.get()); });
  };
  auto* form = new kit::FormDialog(s, "Device password", "Connect", "Cancel", onResult);
  *self = form;
  auto* e = new kit::Entry(form->form());
  e->setPassword(true);
  form->addRow("Password:", e);
  *entry = e;
  form->show();
}

class connectionUi : public ConnectionUiPort {
 public:
  void switchPage(pageId page) override {
    // Every page other than the connect page maps to the main page.
    gui().switchPage(page == pageId::connectPage ? gui().connectPage : gui().mainPage);
  }
  pageId activePage() override {
    const Widget* p = gui().activePage.load();
    if (p && p == gui().connectPage) return pageId::connectPage;
    if (p && p == gui().mainPage) return pageId::mainPage;
    return pageId::otherPage;
  }
  void updateStatus(const connectPageStatus& status) override {
    connectPage().updateStatus(status);
  }
  // With the connection's mutex held: the panel only posts.
  void hideCall() override {
    // Does nothing before create has made the panel.
    if (ongoingCallPanel* p = connectPage().callInfo) p->hideCall();
  }
  void setPttButton(pttButtonState state) override { connectPage().setPttButton(state); }
  void setMicModeButtonVisible(bool visible) override {
    connectPage().setMicModeButtonVisible(visible);
  }
  void showPasswordPrompt(std::function<void(const std::string&)> onConnect) override {
    // Posted to the event loop, since the connection calls in from its own threads.
    gui().onLoop([onConnect] { passwordPrompt(onConnect); });
  }
};

}  // namespace

bool pttDownResult(bool lockMode, bool down) {
  // Without lock mode always true; with it, the opposite of the current Down, e.g. Down true gives
  // false.
  return lockMode ? !down : true;
}

bool pttUpResult(bool lockMode) {
  // False without lock mode, true with it.
  return !lockMode;
}

std::string micModeQuestion(const std::string& wsSubprotocol) {
  // The second sentence is added only for "zephnodev"; otherwise the question ends in a space.
  return "Do you want to enable microphone mode? " +
         std::string(wsSubprotocol == "zephnodev" ? "This will switch the modem mode to idle."
                                                  : "");
}

std::string profileLine(const connectPageStatus& s) {
  return "Profile: " + s.profile;
}

std::string connectorLine(const connectPageStatus& s) {
  return "Connector: " + s.connector;
}

std::string connectedToLine(const connectPageStatus& s) {
  return "Connected to: " + s.connectedTo;
}

Widget* connectPageType::create() {
  // The session reaches the window through this page's port from now on.
  connection().setUi(&uiPort());
  kit::Screen* window = gui().window;
  auto* page = new Widget(nullptr);

  // The header: the way back, the device's name (a long one scrolls) and
  // the small logo, on one line.
  auto* header = new Widget(page);
  auto* back = new kit::Button(header, "", "arrowBack", kit::Importance::low);
  back->setTooltip("Back");
  back->setCallback(backToMain);
  auto* logoBox = box(header, kit::vbox());
  new headerLogo(logoBox);
  auto* nameScroll = new kit::Scroll(header, nanogui::Orientation::Horizontal);
  deviceName = new kit::Button(nameScroll, "", "", kit::Importance::low);
  deviceName->setCallback([this] { openDeviceName(); });
  // Back sits on one side and the logo on the other; the name scroll takes the middle.
  header->setLayout(new kit::BorderLayout(nullptr, nullptr, back, logoBox));

  // The control bar: mute and microphone mode under a 40-high gap, and
  // push-to-talk taking the rest of the width.
  auto* bar = new Widget(page);
  auto* left = box(bar, kit::vbox());
  new kit::Rect(box(left, kit::hbox()), kTransparent, {0, 40});
  auto* buttons = box(left, kit::hbox());
  muteButton = new kit::Button(buttons, "", "volumeUp");
  muteButton->setCallback([this] { toggleMute(); });
  // Shows the current session's mute state from the start.
  updateMuteButton();
  micModeActivateButton = new kit::Button(buttons, "", "mediaRecord");
  micModeActivateButton->setTooltip("Microphone mode");
  micModeActivateButton->setCallback([] { ws().toggleMic(); });
  // Hidden until the connection asks for it through setMicModeButtonVisible.
  micModeActivateButton->setVisible(false);
  pttButton = NewPTTButton(
      bar, "PTT", [this] { return pttOnDown(); },
      [] { return pttUpResult(settings().getPTTLockMode()); }, [this] { confirmMicMode(); });
  // Disabled until the connection sets the button to enabled.
  pttButton->Disable();
  // The engine reads Down from its first set-up on.
  audio().setPTT(pttButton);
  bar->setLayout(new kit::BorderLayout(nullptr, nullptr, left, nullptr));

  // The centre: the status lines, the tab bar and the selected tab.
  auto* centre = new kit::Scroll(page, nanogui::Orientation::Vertical);
  auto* column = box(centre, kit::vbox());
  auto* info = box(new kit::Scroll(column, nanogui::Orientation::Horizontal), kit::vbox(2));
  deviceInfo.profileName = statusLine(info);
  auto* statusRow = box(info, kit::hbox(5));
  statusLine(statusRow, "Status:");
  auto* circleBox = box(statusRow, new kit::StackLayout);
  new kit::Rect(circleBox, kTransparent, {12, 12});
  deviceInfo.statusCircle = new kit::Circle(circleBox, kit::color("disabled"), {12, 12});
  deviceInfo.statusText = statusLine(statusRow);
  deviceInfo.connector = statusLine(info);
  deviceInfo.connectedTo = statusLine(info);
  // Shown in the error colour only while the status says read-only.
  deviceInfo.readOnly = statusLine(info, readOnlyText, "error");
  deviceInfo.readOnly->setVisible(false);

  tabs = new kit::Tabs(column);
  for (const char* label : {"Active call", "Log", "Switch", "Settings"}) tabs->addTab(label);
  tabContainer = box(column, kit::vbox());

  // "Active call": a gap, then "No call ongoing." or the call.
  activeCall_ = box(nullptr, kit::vbox());
  // Otherwise taking it out of the tab container could free it.
  activeCall_->incRef();  // lives for the whole run, also while no tab holds it
  lineSpacer = new kit::Rect(activeCall_, kTransparent, {0, 10});
  // The panel is made once; a later create reuses it.
  if (!callInfo) {
    ongoingCallPanelOptions o;
    o.csd = &csd();
    o.callLog = &callLog();
    o.window = window;
    callInfo = new ongoingCallPanel(o);
  }
  callInfo->build(activeCall_);
  callInfo->start();
  // Starts with no call shown.
  callInfo->hideCall();

  tabs->setOnSelected([this](int i) { selectTab(i); });
  // The handler is installed before select(0), so this first selection can reach selectTab.
  tabs->select(0);
  page->setLayout(new kit::BorderLayout(header, bar, nullptr, nullptr));
  return page;
}

void connectPageType::selectTab(int index) {
  kit::Screen* window = gui().window;
  Widget* content = activeCall_;
  // Index 0 and any unknown index show the active call.
  if (index == 1) content = gui().callLogContainer;
  if (index == 2) {
    connectPageSwitch().update();
    content = connectPageSwitch().container;
  }
  if (index == 3) {
    connectPageSettings().update();
    content = connectPageSettings().container;
  }
  while (tabContainer->childCount() > 0) window->removeWidget(tabContainer->childAt(0));
  // A missing container leaves the tab area empty.
  if (!content) return;
  // Detached from any earlier parent first.
  window->removeWidget(content);  // a widget has one parent
  tabContainer->addChild(content);
  window->requestRelayout();
}

void connectPageType::updateStatus(const connectPageStatus& status) {
  kit::Screen* window = gui().window;
  if (!window) return;
  {
    // A burst of statuses posts once; the newest is what shows.
    MutexLock g(statusMutex_);
    const bool posted = pendingStatus_.has_value();
    pendingStatus_ = status;
    // A post is already pending: only the value changes. E.g. three statuses before the loop runs
    // make one post showing the third.
    if (posted) return;
  }
  window->post([this] {
    std::optional<connectPageStatus> s;
    {
      MutexLock g(statusMutex_);
      // Emptied here, so the next status posts again.
      s.swap(pendingStatus_);
    }
    if (s) showStatus(*s);
  });
}

void connectPageType::showStatus(const connectPageStatus& s) {
  // Skipped before create and when the status has not changed, which saves a relayout.
  if (!deviceName || shownStatus_ == s) return;
  shownStatus_ = s;
  deviceName->setCaption(s.hostname);
  deviceInfo.profileName->setText(profileLine(s));
  deviceInfo.statusCircle->setFill(toColor(s.state.color));
  deviceInfo.statusText->setText(s.state.text);
  deviceInfo.connector->setText(connectorLine(s));
  deviceInfo.connectedTo->setText(connectedToLine(s));
  deviceInfo.readOnly->setVisible(s.readOnly);
  gui().window->requestRelayout();
}

// Also on the audio thread, when the lock-mode time-out releases the latch.
bool connectPageType::pttOnDown() {
  return pttDownResult(settings().getPTTLockMode(), pttButton->Down.load());
}

void connectPageType::confirmMicMode() {
  connectionType& c = connection();
  const std::string subprotocol =
      c.withState([](const connectionStateType& s) { return s.wsSubprotocol; });
  // A dialog may answer before it is stored: then there is nothing to store.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto d = dialogs().showConfirm(
      "Microphone mode enable", micModeQuestion(subprotocol), [&c, answered](bool yes) {
        answered->store(true);
        if (yes) ws().toggleMic();
        c.withSession([](connectionType::sessionFields& s) { s.enableMicModeDialog.reset(); });
      });
  c.withSession([&](connectionType::sessionFields& s) {
    if (!answered->load()) s.enableMicModeDialog = d;
  });
}

namespace {

std::string sessionUid() {
  return connection().withState([](const connectionStateType& s) { return s.uid; });
}

}  // namespace

void connectPageType::toggleMute() {
  const std::string uid = sessionUid();
  devicesType& reg = devices();
  // Mute is kept per device UID and saved at once.
  reg.setMute(uid, !reg.getMute(uid));
  reg.save();
  updateMuteButton();
}

void connectPageType::updateMuteButton() {
  if (!muteButton) return;
  const bool muted = devices().getMute(sessionUid());
  muteButton->setIcon(kit::iconCode(muted ? "volumeMute" : "volumeUp"));
  // Named after what a tap does.
  muteButton->setTooltip(muted ? "Unmute" : "Mute");
}

void connectPageType::openDeviceName() {
  const std::string address =
      connection().withState([](const connectionStateType& s) { return s.deviceAddr; });
  openDeviceWebInterface(address);
}

void connectPageType::setPttButton(pttButtonState state) {
  if (!pttButton) return;
  // Enabling and disabling happen at once; hidden changes only the visibility.
  if (state == pttButtonState::enabled) pttButton->Enable();
  if (state == pttButtonState::disabled) pttButton->Disable();
  gui().onLoop([this, state] {
    const bool visible = state != pttButtonState::hidden;
    // Unchanged visibility costs no relayout.
    if (pttButton->visible() == visible) return;
    pttButton->setVisible(visible);
    gui().window->requestRelayout();
  });
}

void connectPageType::setMicModeButtonVisible(bool visible) {
  gui().onLoop([this, visible] {
    if (micModeActivateButton->visible() == visible) return;
    micModeActivateButton->setVisible(visible);
    gui().window->requestRelayout();
  });
}

void connectPageType::activate() {
  ++activations;
  // The session's device may differ from the last tap's.
  updateMuteButton();
  callLog().update();
}

void connectPageType::deactivate() {
  ++deactivations;
  // Leaving the page hides the call and returns to the first tab.
  if (callInfo) callInfo->hideCall();
  if (tabs) tabs->select(0);
}

ConnectionUiPort& connectPageType::uiPort() {
  // Never destroyed, so the port given to the connection stays valid.
  static auto* p = new connectionUi;
  return *p;
}

connectPageType& connectPage() {
  static auto* p = new connectPageType;
  return *p;
}

}  // namespace kvn
