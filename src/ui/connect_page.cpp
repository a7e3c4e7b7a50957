#include "ui/connect_page.h"

#include <memory>

#include "audio/audio.h"
#include "ui/call_log_view.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/entry.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/style.h"
#include "ui/kit/text.h"
#include "ui/ptt_button.h"
#include "veru/connection.h"
#include "veru/devices.h"
#include "veru/settings.h"
#include "veru/ws.h"

namespace kvn {

using nanogui::Widget;

namespace {

nanogui::Color toColor(const rgbaColor& c) {
  return nanogui::Color(c.r, c.g, c.b, c.a);
}

kit::Text* line(Widget* parent) {
  return new kit::Text(parent, "", true);
}

void backToMain() {
  connection().deactivate();
  gui().switchPage(gui().mainPage);
}

// The password form: its entry hides what is typed and checks nothing, so
// an empty password can be confirmed.
void passwordPrompt(std::function<void(const std::string&)> onConnect) {
  kit::Screen* s = gui().window;
  auto self = std::make_shared<kit::FormDialog*>(nullptr);
  auto entry = std::make_shared<kit::Entry*>(nullptr);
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
  form->setPanelSize({s->width() - 20, 0});
  form->show();
}

class connectionUi : public ConnectionUiPort {
 public:
  void switchPage(pageId page) override {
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
  // The ongoing-call panel comes with its widget.
  void hideCall() override {}
  void setPttButton(pttButtonState state) override { connectPage().setPttButton(state); }
  void setMicModeButtonVisible(bool visible) override {
    connectPage().setMicModeButtonVisible(visible);
  }
  void showPasswordPrompt(std::function<void(const std::string&)> onConnect) override {
    gui().onLoop([onConnect] { passwordPrompt(onConnect); });
  }
};

}  // namespace

bool pttDownResult(bool lockMode, bool down) {
  return lockMode ? !down : true;
}

bool pttUpResult(bool lockMode) {
  return !lockMode;
}

std::string micModeQuestion(const std::string& wsSubprotocol) {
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
  return "Connected to: " + s.connectedTo + (s.readOnly ? " (read-only)" : "");
}

nanogui::Widget* connectPageType::create() {
  // The session reaches the window through this page's port from now on.
  connection().setUi(&uiPort());
  auto* page = new Widget(nullptr);
  auto* row = new Widget(page);
  row->setLayout(kit::hbox());
  auto* back = new kit::Button(row, "", "back", kit::Importance::low);
  back->setCallback(backToMain);
  title = new kit::Text(row, "Device", false);
  title->setBold(true);
  new kit::Spacer(row);

  // The status lines, and below them the log of the last calls.
  auto* middle = new Widget(page);
  auto* lines = new Widget(middle);
  lines->setLayout(kit::vbox());
  placeCallLogIn(middle);
  middle->setLayout(new kit::BorderLayout(lines, nullptr, nullptr, nullptr));
  stateText = line(lines);
  stateText->setBold(true);
  profileText = line(lines);
  connectorText = line(lines);
  connectedToText = line(lines);

  auto* bar = new Widget(page);
  auto* side = new Widget(bar);
  side->setLayout(kit::hbox());
  muteButton = new kit::Button(side, "", "volume-up");
  muteButton->setCallback([this] { toggleMute(); });
  updateMuteButton();
  micModeActivateButton = new kit::Button(side, "", "mic");
  micModeActivateButton->setCallback([] { ws().toggleMic(); });
  micModeActivateButton->setVisible(false);
  pttButton = NewPTTButton(
      bar, "PTT", [this] { return pttOnDown(); },
      [] { return pttUpResult(settings().getPTTLockMode()); }, [this] { confirmMicMode(); });
  pttButton->Disable();
  // The engine reads Down from its first set-up on.
  audio().setPTT(pttButton);
  bar->setLayout(new kit::BorderLayout(nullptr, nullptr, side, nullptr));
  page->setLayout(new kit::BorderLayout(row, bar, nullptr, nullptr));
  show(connectPageStatus{"", {"N/A", themeDisabledColor}, "N/A", "Null", "N/A", false});
  return page;
}

void connectPageType::updateStatus(const connectPageStatus& status) {
  gui().onLoop([this, status] { show(status); });
}

void connectPageType::show(const connectPageStatus& s) {
  if (!stateText) return;
  title->setText(s.hostname.empty() ? "Device" : s.hostname);
  stateText->setText(s.state.text);
  stateText->setColor(toColor(s.state.color));
  profileText->setText(profileLine(s));
  connectorText->setText(connectorLine(s));
  connectedToText->setText(connectedToLine(s));
  if (gui().window) gui().window->relayout();
}

// Also on the audio thread, when the lock-mode time-out releases the latch.
bool connectPageType::pttOnDown() {
  return pttDownResult(settings().getPTTLockMode(), pttButton->Down.load());
}

void connectPageType::confirmMicMode() {
  connectionType& c = connection();
  std::string subprotocol;
  {
    std::lock_guard g(c.mutex);
    subprotocol = c.state.wsSubprotocol;
  }
  // A dialog may answer before it is stored: then there is nothing to store.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto d = dialogs().showConfirm("Microphone mode enable", micModeQuestion(subprotocol),
                                 [&c, answered](bool yes) {
                                   answered->store(true);
                                   if (yes) ws().toggleMic();
                                   std::lock_guard g(c.mutex);
                                   c.enableMicModeDialog.reset();
                                 });
  std::lock_guard g(c.mutex);
  if (!answered->load()) c.enableMicModeDialog = d;
}

void connectPageType::toggleMute() {
  const std::string uid = connection().stateCopy().uid;
  devicesType& reg = devices();
  reg.setMute(uid, !reg.getMute(uid));
  reg.save();
  updateMuteButton();
}

void connectPageType::updateMuteButton() {
  const bool muted = devices().getMute(connection().stateCopy().uid);
  muteButton->setIcon(kit::iconCode(muted ? "volume-mute" : "volume-up"));
}

void connectPageType::setPttButton(pttButtonState state) {
  if (!pttButton) return;
  if (state == pttButtonState::enabled) pttButton->Enable();
  if (state == pttButtonState::disabled) pttButton->Disable();
  gui().onLoop([this, state] {
    const bool visible = state != pttButtonState::hidden;
    if (pttButton->visible() == visible) return;
    pttButton->setVisible(visible);
    if (gui().window) gui().window->relayout();
  });
}

void connectPageType::setMicModeButtonVisible(bool visible) {
  gui().onLoop([this, visible] {
    if (micModeActivateButton->visible() == visible) return;
    micModeActivateButton->setVisible(visible);
    if (gui().window) gui().window->relayout();
  });
}

void connectPageType::activate() {
  ++activations;
}

void connectPageType::deactivate() {
  ++deactivations;
}

ConnectionUiPort& connectPageType::uiPort() {
  static auto* p = new connectionUi;
  return *p;
}

connectPageType& connectPage() {
  static auto* p = new connectPageType;
  return *p;
}

}  // namespace kvn
