/*
 * Builds the "Switch" tab: one select for the active connector and one for the configuration
 * profile, rebuilt from the connection state on each update. A change equal to the stored state is
 * ignored. Otherwise a confirmation dialog opens; "no" restores the stored selection without
 * firing the handler, while "yes" sends a CGI request on its own task. The replies are decoded
 * into the connection state, and the status is refreshed. A connector reply also reselects on the
 * event loop, while a profile reply that reports a reboot closes the page instead. init must run
 * before update.
 */
#include "ui/connect_page_switch.h"

#include <vector>

#include "platform/dialogs.h"
#include "platform/json.h"
#include "platform/task.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/text.h"
#include "veru/cgi_req_handler.h"
#include "veru/connection.h"
#include "veru/state_codes.h"
#include "veru/ws.h"

namespace kvn {

using nanogui::Widget;

namespace {

// Connector codes run from 0 to connectorCount - 1, both for the options and for the preselection
// check.
constexpr int connectorCount = 14;

std::vector<std::string> connectorOptions() {
  std::vector<std::string> out;
  for (int code = 0; code < connectorCount; ++code) out.push_back(connectorDisplayName(code));
  return out;
}

// Negative indexes fail too; with size 14, index 14 fails and 13 passes.
bool within(std::int64_t index, size_t size) {
  return index >= 0 && index < static_cast<std::int64_t>(size);
}

// A label at the left edge, the select at the right at its own width.
void row(Widget* parent, const std::string& label, kit::Select* select) {
  auto* r = new Widget(parent);
  // Spacers above and below centre the label on the select.
  auto* left = new Widget(r);
  left->setLayout(kit::vbox(0));
  new kit::Spacer(left);
  new kit::Text(left, label, false);
  new kit::Spacer(left);
  r->addChild(select);
  r->setLayout(new kit::BorderLayout(nullptr, nullptr, left, select));
}

void relayout(Widget* w) {
  if (auto* s = kit::screenOf(w)) s->requestRelayout();
}

}  // namespace

connectPageSwitchType::connectPageSwitchType(connectionType& conn, postToLoopFunc post)
    : conn_(conn), post_(std::move(post)) {}

void connectPageSwitchType::init() {
  container = new Widget(nullptr);
  container->setLayout(kit::vbox());
  container->incRef();  // lives for the whole run, also while no tab holds it
}

void connectPageSwitchType::update() {
  // Old rows go first, so each update shows exactly one pair of selects.
  kit::removeChildren(container);
  std::int64_t code, active;
  std::vector<std::string> names;
  conn_.withState([&](const connectionStateType& s) {
    code = s.connectorCode;
    names = s.profileNames;
    active = s.profileActiveIdx;
  });
  connectorSelect = new kit::Select(nullptr, connectorOptions(), selectPlaceholder);
  // An out-of-range code leaves no index set on the select.
  if (within(code, connectorCount)) connectorSelect->setSelectedIndex(static_cast<int>(code));
  profileSelect = new kit::Select(nullptr, names, selectPlaceholder);
  if (within(active, names.size())) profileSelect->setSelectedIndex(static_cast<int>(active));
  // Only now: the preselection above sends nothing.
  attach(connectorSelect, &connectPageSwitchType::handleConnectorSelectChange);
  attach(profileSelect, &connectPageSwitchType::handleProfileSelectChange);

  auto* scroll = new kit::Scroll(container, nanogui::Orientation::Horizontal);
  auto* rows = new Widget(scroll);
  rows->setLayout(kit::vbox());
  row(rows, "Active connector:", connectorSelect);
  row(rows, "Configuration profile:", profileSelect);
  relayout(container);
}

void connectPageSwitchType::attach(kit::Select* s, handlerFunc handler) {
  // The handler is a member pointer, called on this with the chosen option's text.
  s->setOnChanged([this, handler](const std::string& option) { (this->*handler)(option); });
}

void connectPageSwitchType::reselect(kit::Select* s, std::int64_t target, handlerFunc handler) {
  // The handler is detached first, so setting the index cannot reopen the confirmation dialog. An
  // out-of-range target leaves the selection as it is.
  s->setOnChanged({});
  if (within(target, s->options().size())) s->setSelectedIndex(static_cast<int>(target));
  attach(s, handler);
}

std::int64_t connectPageSwitchType::connectorCode() {
  return conn_.withState([](const connectionStateType& s) { return s.connectorCode; });
}

std::int64_t connectPageSwitchType::profileActiveIdx() {
  return conn_.withState([](const connectionStateType& s) { return s.profileActiveIdx; });
}

void connectPageSwitchType::handleConnectorSelectChange(const std::string& option) {
  // The ref keeps this select alive while the dialog is open, even if an update replaces
  // connectorSelect meanwhile.
  nanogui::ref<kit::Select> select = connectorSelect;
  // This returns when the choice equals the stored code, for example when the user picks the
  // active connector again.
  if (select->selectedIndex() == connectorCode()) return;
  dialogs().showConfirm("Active connector switch",
                        "Do you want to activate the \"" + option + "\" connector?",
                        [this, select](bool yes) mutable {
                          if (!yes) {
                            reselect(select.get(), connectorCode(),
                                     &connectPageSwitchType::handleConnectorSelectChange);
                            return;
                          }
                          // The index is read when the user confirms, from the same select the
                          // dialog was opened for.
                          const int connector = select->selectedIndex();
                          send(
                              "connector", [this](const std::string& msg) { connectorReply(msg); },
                              [connector](JsonWriter& w) {
                                w.beginObject().field("connector", connector).endObject();
                              });
                        });
}

void connectPageSwitchType::handleProfileSelectChange(const std::string& option) {
  nanogui::ref<kit::Select> select = profileSelect;
  if (select->selectedIndex() == profileActiveIdx()) return;
  dialogs().showConfirm(
      "Configuration profile switch",
      "Do you want to switch the configuration profile to \"" + option +
          "\"?\n\nThe device will reboot.",
      [this, select](bool yes) mutable {
        if (!yes) {
          reselect(select.get(), profileActiveIdx(),
                   &connectPageSwitchType::handleProfileSelectChange);
          return;
        }
        // The reboot's end of the WebSocket must not start a reconnect.
        conn_.setActivated(false);
        const int profile = select->selectedIndex();
        send(
            "cpsettings", [this](const std::string& msg) { profileReply(msg); },
            [profile](JsonWriter& w) { w.beginObject().field("active_cp", profile).endObject(); });
      });
}

// The pool takes a request only between its writes, each of which may last
// up to the write deadline: the event loop does not wait for that.
void connectPageSwitchType::send(std::string cgi, respReceivedCbFunc cb, cgiReqData data) {
  // The strings, callback and data are moved into the task, so nothing refers to the caller's
  // stack.
  startTask("switch-request",
            [this, cgi = std::move(cgi), cb = std::move(cb), data = std::move(data)]() mutable {
              conn_.reqHandler().sendReq(std::move(cgi), std::move(cb), std::move(data));
            });
}

void connectPageSwitchType::replyFailed(const std::string& error) {
  // The error is logged, then the connection decides whether to reconnect.
  conn_.logLineOf(error);
  conn_.reconnectIfNeeded();
}

void connectPageSwitchType::connectorReply(const std::string& msg) {
  std::int64_t connector = 0;
  Error err = decodeDeviceMessage(
      msg, true, [&](const JsonObject& o, JsonReader&) { o.get("connector", connector); });
  // When decoding fails, the stored state is left unchanged.
  if (err) return replyFailed(err.text());
  conn_.withState([&](connectionStateType& s) { s.connectorCode = connector; });
  conn_.updateStatus();
  // One step on the loop, on the select current then.
  post_([this] {
    // connectorSelect is null until the first update has built the tab.
    if (connectorSelect)
      reselect(connectorSelect, connectorCode(),
               &connectPageSwitchType::handleConnectorSelectChange);
  });
}

void connectPageSwitchType::profileReply(const std::string& msg) {
  std::int64_t reboot = 0, active = 0;
  std::vector<std::string> names;
  Error err = decodeDeviceMessage(msg, true, [&](const JsonObject& o, JsonReader&) {
    o.get("reboot", reboot);
    o.get("active_cp", active);
    o.get("cp_names", names);
  });
  if (err) return replyFailed(err.text());
  // A reboot closes the page and skips the state update. Otherwise the session is marked activated
  // again, undoing the switch handler's setActivated(false), and the new profile list is stored.
  if (reboot > 0) return conn_.closePage();
  conn_.withSession([&](connectionType::sessionFields& s) {
    s.activated = true;
    s.state.profileNames = std::move(names);
    s.state.profileActiveIdx = active;
  });
  conn_.updateStatus();
}

connectPageSwitchType& connectPageSwitch() {
  // Allocated once and never freed; post_ hands the work to gui().onLoop.
  static auto* s = new connectPageSwitchType(
      connection(), [](std::function<void()> fn) { gui().onLoop(std::move(fn)); });
  return *s;
}

}  // namespace kvn
