// The main page's logo block and menu row, and the dialogs the menu opens.
#pragma once

#include <nanogui/widget.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/dialogs.h"

namespace kvn {

namespace kit {
class Button;
class CheckBox;
class Entry;
}  // namespace kit

class settingsType;

// The full logo, scaled to fit with its proportions kept, in a vertical box.
nanogui::Widget* newMainLogo(nanogui::Widget* parent);

// A flexible space, then the information, settings and add buttons.
nanogui::Widget* newMainMenu(nanogui::Widget* parent);
kit::Button* newMainMenuInfoButton(nanogui::Widget* parent);
kit::Button* newMainMenuSettingsButton(nanogui::Widget* parent);
kit::Button* newMainMenuAddButton(nanogui::Widget* parent);

// "Korvane Zovo app information" with the version.
PopUpPtr showAppInfoDialog();

// The app settings dialog, shown, with its two fields.
struct appSettingsDialog {
  PopUpPtr popup;
  kit::CheckBox* pttLockModeCheck = nullptr;
  kit::Entry* pttLockModeTimeout = nullptr;
};
// Event loop thread. Reads store once now; "Save" writes it back.
appSettingsDialog showAppSettingsDialog(settingsType& store);

// The time-out entry's verdict: "" when text is decimal digits forming a
// number above 0 within 64 bits, else "Invalid timeout".
std::string pttLockModeTimeoutError(std::string_view text);

// An optional sign and decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> parseInt64(std::string_view text);

}  // namespace kvn
