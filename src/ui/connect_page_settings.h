// The connect page's "Settings" tab: the device's microphone settings.
#pragma once

#include <nanogui/widget.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ui/connect_page_switch.h"
#include "veru/connection.h"

namespace kvn {

namespace kit {
class Button;
class CheckBox;
class Entry;
class Text;
}  // namespace kit

// Which items a connector's form shows, from its internal name.
struct settingsTabFlags {
  bool dstAndMsgHidden = false;
  bool dstEntryIsID = false;
  bool privateCallHidden = false;
  bool srcSuffixHidden = false;
  bool dmrNetwork = false;
  bool dstarNetwork = false;
  bool c4fmNetwork = false;
  bool nxdnNetwork = false;
  friend bool operator==(const settingsTabFlags&, const settingsTabFlags&) = default;
};
settingsTabFlags settingsTabFlagsFor(const std::string& connectorInternalName);

enum gainNetwork { gainDMR, gainDSTAR, gainC4FM, gainNXDN, gainNetworks };
inline constexpr std::array<const char*, gainNetworks> gainLabels = {
    "DMR mic gain (dB):", "D-STAR mic gain (dB):", "C4FM mic gain (dB):", "NXDN mic gain (dB):"};

// The form's items top to bottom: their labels, with "Private call" and
// "Mic AGC" named by their check box and the help row as "(help)".
std::vector<std::string> settingsFormItems(const settingsTabFlags& f);

// Validators: the error text, empty when the text is accepted.
std::string idValidator(const std::string& text);
std::string gainValidator(const std::string& text);
std::string agcGainValidator(const std::string& text);

// What one build of the form made; the "Save" of that build reads it.
struct settingsBuild {
  settingsTabFlags flags;
  nanogui::ref<kit::CheckBox> privateCall;
  nanogui::ref<kit::Entry> dst;
  nanogui::ref<kit::Entry> srcSuffix;  // null while the item is hidden
  nanogui::ref<kit::Entry> msg;
  std::array<nanogui::ref<kit::Entry>, gainNetworks> gains;
  nanogui::ref<kit::CheckBox> agc;
  nanogui::ref<kit::Entry> agcGain;
  nanogui::ref<kit::Button> help;
  nanogui::ref<kit::Button> save;
  std::array<nanogui::ref<kit::Text>, 2> notes;
};

// The record "Save" sends: the build's widgets over the current values.
connectionMicSettings micSettingsFromForm(const settingsBuild& b,
                                          const connectionMicSettings& current);

class connectPageSettingsType {
 public:
  connectPageSettingsType(connectionType& conn, postToLoopFunc post);

  // Start-up, once: container becomes empty, its one child filling it; the
  // device messages that change the form rebuild it from then on.
  void init();
  // Event loop thread: rebuilds the form from the connector and the
  // microphone settings.
  void update();

  nanogui::Widget* container = nullptr;
  // Event loop thread: the widgets of the last build; null before one.
  settingsBuild* current() const { return build_.get(); }

 private:
  void save(const settingsBuild& b);
  void showHelp(bool radioId);

  connectionType& conn_;
  postToLoopFunc post_;
  std::shared_ptr<settingsBuild> build_;
};

// Never destroyed.
connectPageSettingsType& connectPageSettings();

}  // namespace kvn
