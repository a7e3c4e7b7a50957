/*
 * Builds the "Settings" tab's microphone form and sends its values back to the device. init must
 * run first: it makes the container and registers a device callback that posts update onto the
 * event loop. Each update copies the connector code and mic settings, maps the connector's name to
 * flags, and creates every widget of the form into a fresh shared settingsBuild. It then lays out
 * only the items the flags show and replaces the container's children. The form's Save button
 * holds the build weakly and passes it to save, which merges it over the latest settings through
 * micSettingsFromForm and sends the result over the WebSocket API.
 */
#include "ui/connect_page_settings.h"

#include <algorithm>
#include <initializer_list>

#include "platform/dialogs.h"
#include "platform/patterns.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/entry.h"
#include "ui/kit/layouts.h"
#include "ui/kit/screen.h"
#include "ui/kit/scroll.h"
#include "ui/kit/style.h"
#include "ui/kit/text.h"
#include "ui/main_page.h"
#include "veru/state_codes.h"
#include "veru/ws.h"

namespace kvn {

using nanogui::Widget;

namespace {

bool oneOf(const std::string& name, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// Codes 0 to 13 pass through unchanged; any other code, such as 14 or -3, is passed on as -1.
std::string connectorName(std::int64_t code) {
  return connectorInternalName(code >= 0 && code <= 13 ? static_cast<int>(code) : -1);
}

// IsNum, an integer, and within lo to hi.
bool numberWithin(const std::string& text, std::int64_t lo, std::int64_t hi) {
  // Both IsNum and parseInt64 must accept the text. With lo -32 and hi 32, "-5" passes and "40"
  // fails.
  if (!IsNum(text)) return false;
  std::optional<std::int64_t> v = parseInt64(text);
  return v && *v >= lo && *v <= hi;
}

// Text that does not parse keeps the current value: an empty entry with current 3 yields 3.
std::int64_t parsedOr(const kit::Entry& e, std::int64_t current) {
  return parseInt64(e.text()).value_or(current);
}

// The entry has no parent yet. The caller adds it to the form, or only keeps it in the build. The
// validator is set only when one is given.
kit::Entry* entry(const std::string& text, kit::Entry::Validator v = {}) {
  auto* e = new kit::Entry(nullptr);
  e->setText(text);
  if (v) e->setValidator(std::move(v));
  return e;
}

// The label and the field go in as consecutive children, label first; an empty label still takes
// its place.
void addItem(Widget* form, const std::string& label, Widget* field) {
  new kit::Text(form, label, false);
  form->addChild(field);
}

// A flexible spacer, then w: w sits at the right edge.
Widget* rightAligned(Widget* w) {
  auto* r = new Widget(nullptr);
  r->setLayout(kit::hbox());
  new kit::Spacer(r);
  r->addChild(w);
  return r;
}

}  // namespace

// Names in none of the lists keep the defaults: a callsign entry with no private call, no suffix
// and no gain item. Two examples: "dcs" gives a callsign entry, a suffix and the D-STAR gain;
// "kvn-ip-conn-client" gives an ID entry, private call, a suffix and the DMR gain.
settingsTabFlags settingsTabFlagsFor(const std::string& name) {
  settingsTabFlags f;
  f.dstAndMsgHidden = oneOf(name, {"fcs", "aprs", "null", "dapnet", "ysfref", "tunefix"});
  f.dstEntryIsID = oneOf(name, {"dmrplus", "homebrew", "kvn-ip-conn-client", "kvn-ip-conn-server",
                                "nxdnref", "p25ref"});
  f.privateCallHidden = !f.dstEntryIsID;
  f.srcSuffixHidden = !oneOf(name, {"dcs", "ref", "kvn-ip-conn-client", "kvn-ip-conn-server"});
  f.dmrNetwork = oneOf(name, {"dmrplus", "homebrew", "kvn-ip-conn-client", "kvn-ip-conn-server"});
  f.dstarNetwork = oneOf(name, {"dcs", "ref"});
  f.c4fmNetwork = oneOf(name, {"fcs", "ysfref"});
  f.nxdnNetwork = name == "nxdnref";
  return f;
}

namespace {

// The network whose gain entry the form shows, or gainNetworks for none.
int shownGain(const settingsTabFlags& f) {
  // Checked in DMR, D-STAR, C4FM, NXDN order. Flags from settingsTabFlagsFor set at most one of
  // these, since their name lists share no name.
  if (f.dmrNetwork) return gainDMR;
  if (f.dstarNetwork) return gainDSTAR;
  if (f.c4fmNetwork) return gainC4FM;
  if (f.nxdnNetwork) return gainNXDN;
  return gainNetworks;
}

const char* dstLabel(const settingsTabFlags& f) {
  return f.dstEntryIsID ? "Send calls to ID:" : "Send calls to callsign:";
}

}  // namespace

// This list must keep the same order and conditions as the form update lays out. Example: "fcs"
// hides the destination block and yields only "C4FM mic gain (dB):", "Mic AGC" and "Mic AGC gain
// (dB):".
std::vector<std::string> settingsFormItems(const settingsTabFlags& f) {
  std::vector<std::string> items;
  if (!f.dstAndMsgHidden) {
    items.push_back("(help)");
    if (f.dstEntryIsID) items.push_back("Private call");
    items.push_back(dstLabel(f));
    if (!f.srcSuffixHidden) items.push_back("Source callsign suffix:");
    items.push_back("TX message:");
  }
  if (int g = shownGain(f); g < gainNetworks) items.push_back(gainLabels[g]);
  items.push_back("Mic AGC");
  items.push_back("Mic AGC gain (dB):");
  return items;
}

std::string idValidator(const std::string& text) {
  return IsDecimal(text) ? "" : "Invalid ID";
}

std::string gainValidator(const std::string& text) {
  return numberWithin(text, -32, 32) ? "" : "Invalid gain";
}

std::string agcGainValidator(const std::string& text) {
  // Unlike the network gains, the AGC maximum must be negative: -32 to -1, so "0" is rejected.
  return numberWithin(text, -32, -1) ? "" : "Invalid gain";
}

// The ID is parsed only from an ID entry. The callsign is emptied when the destination is hidden,
// and kept from current when the entry holds an ID. All four gains are read, hidden ones included,
// and these still hold the value they were built with.
connectionMicSettings micSettingsFromForm(const settingsBuild& b,
                                          const connectionMicSettings& current) {
  const settingsTabFlags& f = b.flags;
  const bool dstShown = !f.dstAndMsgHidden;
  connectionMicSettings m;
  m.DstID = dstShown && f.dstEntryIsID ? parsedOr(*b.dst, current.DstID) : current.DstID;
  m.DstCallsign = !dstShown ? "" : f.dstEntryIsID ? current.DstCallsign : b.dst->text();
  m.Msg = b.msg->text();
  m.SrcSuffix = b.srcSuffix ? b.srcSuffix->text() : "";
  m.GainDbToDMR = parsedOr(*b.gains[gainDMR], current.GainDbToDMR);
  m.GainDbToDSTAR = parsedOr(*b.gains[gainDSTAR], current.GainDbToDSTAR);
  m.GainDbToC4FM = parsedOr(*b.gains[gainC4FM], current.GainDbToC4FM);
  m.GainDbToNXDN = parsedOr(*b.gains[gainNXDN], current.GainDbToNXDN);
  // The check box is read even when hidden; it then still holds the state it was built with.
  m.PrivateCall = b.privateCall->checked() ? 1 : 0;
  m.AGCEnabled = b.agc->checked() ? 1 : 0;
  m.AGCMaxGainDb = parsedOr(*b.agcGain, current.AGCMaxGainDb);
  return m;
}

connectPageSettingsType::connectPageSettingsType(connectionType& conn, postToLoopFunc post)
    : conn_(conn), post_(std::move(post)) {}

void connectPageSettingsType::init() {
  container = new Widget(nullptr);
  container->setLayout(new kit::StackLayout);
  container->incRef();  // lives for the whole run, also while no tab holds it
  // The callback only posts, so update runs on the event loop thread whichever thread calls it.
  conn_.wsApi().setSettingsTabUpdate([this] { post_([this] { update(); }); });
}

void connectPageSettingsType::update() {
  std::int64_t code;
  connectionMicSettings ms;
  // Both values come from one withState call, so the connector and the settings belong to the same
  // state.
  conn_.withState([&](const connectionStateType& s) {
    code = s.connectorCode;
    ms = s.micSettings;
  });
  // build_ owns the build; the Save callback holds it only weakly.
  auto b = std::make_shared<settingsBuild>();
  b->flags = settingsTabFlagsFor(connectorName(code));
  const settingsTabFlags& f = b->flags;
  const bool dstShown = !f.dstAndMsgHidden;

  // Every widget, also those this connector does not show.
  // Not shown, it still holds its first state, which "Save" sends.
  b->privateCall = new kit::CheckBox(nullptr, "Private call");
  b->privateCall->setChecked(ms.PrivateCall > 0);
  // A destination entry always exists, so micSettingsFromForm can read it. When hidden, it is
  // empty.
  if (!dstShown) {
    b->dst = entry("");
  } else if (f.dstEntryIsID) {
    b->dst = entry(std::to_string(ms.DstID), idValidator);
  } else {
    b->dst = entry(ms.DstCallsign);
  }
  Widget* helpRow = nullptr;
  // The help button and its row exist only while the destination is shown; otherwise b->help stays
  // null.
  if (dstShown) {
    // Framed, as the fallback form's: a bare glyph reads as a stray question mark.
    b->help = new kit::Button(nullptr, "", "help");
    b->help->setTooltip("Help");
    const bool radioId = f.dstEntryIsID;
    b->help->setCallback([this, radioId] { showHelp(radioId); });
    helpRow = rightAligned(b->help.get());
  }
  // The notes are always made but shown only above a callsign entry.
  const bool callsign = dstShown && !f.dstEntryIsID;
  const char* noteTexts[] = {"Note that the callsign may be overridden",
                             "by the Auto set URCALL setting."};
  for (int i = 0; i < 2; ++i) {
    b->notes[i] = new kit::Text(nullptr, noteTexts[i], false);
    b->notes[i]->setColor(kit::color("disabled"));
    b->notes[i]->setVisible(callsign);
  }
  // Left null when hidden, so micSettingsFromForm sends an empty suffix.
  if (!f.srcSuffixHidden) b->srcSuffix = entry(ms.SrcSuffix);
  b->msg = entry(ms.Msg);
  // This array follows the gainNetwork enum's order, which the loop indexes by.
  const std::int64_t gains[gainNetworks] = {ms.GainDbToDMR, ms.GainDbToDSTAR, ms.GainDbToC4FM,
                                            ms.GainDbToNXDN};
  for (int g = 0; g < gainNetworks; ++g)
    b->gains[g] = entry(std::to_string(gains[g]), gainValidator);
  b->agc = new kit::CheckBox(nullptr, "Mic AGC");
  b->agc->setChecked(ms.AGCEnabled > 0);
  b->agcGain = entry(std::to_string(ms.AGCMaxGainDb), agcGainValidator);

  auto* form = new Widget(nullptr);
  form->setLayout(new kit::FormLayout);
  if (dstShown) {
    addItem(form, "", helpRow);
    if (f.dstEntryIsID) addItem(form, "", b->privateCall.get());
    addItem(form, dstLabel(f), b->dst.get());
    if (b->srcSuffix) addItem(form, "Source callsign suffix:", b->srcSuffix.get());
    addItem(form, "TX message:", b->msg.get());
  }
  if (int g = shownGain(f); g < gainNetworks) addItem(form, gainLabels[g], b->gains[g].get());
  addItem(form, "", b->agc.get());
  addItem(form, "Mic AGC gain (dB):", b->agcGain.get());

  // The old build's widgets stay referenced by build_ until the new build replaces it below.
  kit::removeChildren(container);
  auto* scroll = new kit::Scroll(container, nanogui::Orientation::Horizontal);
  auto* content = new Widget(scroll);
  b->save = new kit::Button(nullptr, "Save", "document-save", kit::Importance::primary);
  // Bound to this build's widgets; a later build brings its own button.
  std::weak_ptr<settingsBuild> own = b;
  // Once a later build replaces build_ and the old build is freed, lock fails and a stale button
  // saves nothing.
  b->save->setCallback([this, own] {
    if (auto built = own.lock()) save(*built);
  });
  Widget* top = rightAligned(b->save.get());
  content->addChild(top);
  auto* centre = new Widget(content);
  centre->setLayout(kit::vbox());
  centre->addChild(b->notes[0].get());
  centre->addChild(b->notes[1].get());
  centre->addChild(form);
  content->setLayout(new kit::BorderLayout(top, nullptr, nullptr, nullptr));
  build_ = std::move(b);
  // Relayout is requested only when the container is on a screen.
  if (auto* s = kit::screenOf(container)) s->requestRelayout();
}

void connectPageSettingsType::save(const settingsBuild& b) {
  // The fallback values are read at save time, not at build time, so fields the form does not
  // carry keep the device's latest values.
  const connectionMicSettings current =
      conn_.withState([](const connectionStateType& s) { return s.micSettings; });
  conn_.wsApi().saveMicSettings(micSettingsFromForm(b, current));
}

void connectPageSettingsType::showHelp(bool radioId) {
  const std::string what = radioId ? "ID" : "callsign";
  dialogs().showInfo("Send calls to " + what,
                     "This is the destination " + what +
                         " where the calls from the Korvane Zovo app will be sent when PTT is "
                         "pressed.");
}

connectPageSettingsType& connectPageSettings() {
  // Allocated once and never freed; post_ hands the work to gui().onLoop.
  static auto* s = new connectPageSettingsType(
      connection(), [](std::function<void()> fn) { gui().onLoop(std::move(fn)); });
  return *s;
}

}  // namespace kvn
