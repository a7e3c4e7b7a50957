/*
 * Builds the main page's logo block and a menu row of three icon buttons: the first two open the
 * about and settings dialogs, and the third switches to the add-device page. The settings dialog
 * reads the settings store once, when it opens, and writes back only when the user saves.
 * parseInt64 and pttLockModeTimeoutError check the time-out field: the error text drives the
 * entry's validator, and the plain parse decides what is stored.
 */
#include "ui/main_page.h"

#include <charconv>
#include <memory>

#include "platform/log.h"
#include "platform/patterns.h"
#include "ui/app_info.h"
#include "ui/asset.h"
#include "ui/gui.h"
#include "ui/kit/controls.h"
#include "ui/kit/entry.h"
#include "ui/kit/image.h"
#include "ui/kit/layouts.h"
#include "ui/kit/scroll.h"
#include "ui/kit/text.h"
#include "veru/settings.h"

namespace kvn {

using nanogui::Widget;

namespace {

// The width the logo is drawn at: the window's content, 400 less the
// insets. Decoding the 1773-pixel picture to this once keeps it sharp and
// start-up quick.
constexpr int kLogoWidth = 360;

std::shared_ptr<const kit::Bitmap> logoBitmap() {
  // Decoded once, on the first call. A failed decode is logged once, and the null result is then
  // returned on every later call too.
  static const std::shared_ptr<const kit::Bitmap> bitmap = [] {
    auto b = assetBitmap("res/logo-full.png", kLogoWidth, 0);
    if (!b) logLine("main page: the logo does not decode");
    return b;
  }();
  return bitmap;
}

kit::Button* menuButton(Widget* parent, const char* icon, const char* tooltip,
                        std::function<void()> tap) {
  // An icon-only, low-importance button; its label is empty, so the tooltip is the only text.
  auto* b = new kit::Button(parent, "", icon, kit::Importance::low);
  b->setTooltip(tooltip);
  b->setCallback(std::move(tap));
  return b;
}

}  // namespace

Widget* newMainLogo(Widget* parent) {
  auto* box = new Widget(parent);
  box->setLayout(kit::vbox());
  new kit::Image(box, logoBitmap(), {100, 100});
  return box;
}

Widget* newMainMenu(Widget* parent) {
  auto* row = new Widget(parent);
  row->setLayout(kit::hbox());
  // The spacer comes first, so the three buttons sit at the row's end.
  new kit::Spacer(row);
  newMainMenuInfoButton(row);
  newMainMenuSettingsButton(row);
  newMainMenuAddButton(row);
  return row;
}

kit::Button* newMainMenuInfoButton(Widget* parent) {
  return menuButton(parent, "information", "About", [] { showAppInfoDialog(); });
}

kit::Button* newMainMenuSettingsButton(Widget* parent) {
  return menuButton(parent, "settings", "Settings", [] { showAppSettingsDialog(settings()); });
}

kit::Button* newMainMenuAddButton(Widget* parent) {
  return menuButton(parent, "add", "Add device", [] { gui().switchPage(gui().addDevicePage); });
}

PopUpPtr showAppInfoDialog() {
  return ShowWrapDialogInfo("Korvane Zovo app information", "Version: v" + std::to_string(version));
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  // "+42" and "-5" keep their digits; "", "+" and "-" leave nothing and are rejected below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // from_chars takes "-" but not "+".
  std::string_view number = text[0] == '+' ? digits : text;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // Values beyond 64 bits, such as 20 nines, make from_chars report out of range and give nullopt.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

std::string pttLockModeTimeoutError(std::string_view text) {
  if (IsDecimal(text)) {
    std::optional<std::int64_t> v = parseInt64(text);
    // "15" passes; "0" fails because the value must be above 0.
    if (v && *v > 0) return "";
  }
  return "Invalid timeout";
}

// The form is built without a parent and then handed to a horizontal scroll that becomes the
// dialog's body. store is captured by reference, so it has to outlive the dialog. The check box
// and entry pointers are captured by value.
appSettingsDialog showAppSettingsDialog(settingsType& store) {
  appSettingsDialog d;
  auto* form = new Widget(nullptr);
  form->setLayout(new kit::FormLayout);
  new kit::Text(form, "", false);
  d.pttLockModeCheck = new kit::CheckBox(form, "PTT lock mode");
  d.pttLockModeCheck->setChecked(store.getPTTLockMode());
  new kit::Text(form, "PTT lock mode\ntimeout (min):", false);
  d.pttLockModeTimeout = new kit::Entry(form);
  d.pttLockModeTimeout->setText(std::to_string(store.getPTTLockModeTimeoutMin()));
  d.pttLockModeTimeout->setValidator(
      [](const std::string& text) { return pttLockModeTimeoutError(text); });

  auto* scroll = new kit::Scroll(nullptr, nanogui::Orientation::Horizontal);
  scroll->addChild(form);

  kit::CheckBox* check = d.pttLockModeCheck;
  kit::Entry* timeout = d.pttLockModeTimeout;
  // The callback gets false when the dialog closes without saving, and then nothing is written.
  d.popup = ShowWrapDialogForm("Settings", scroll, [&store, check, timeout](bool save) {
    if (!save) return;
    // The validator's verdict does not matter here; a text that is no
    // number at all keeps the old time-out.
    if (std::optional<std::int64_t> v = parseInt64(timeout->text()))
      store.setPTTLockModeTimeoutMin(*v);
    // On save, the mode and a save of the store happen every time, whether or not the time-out
    // parsed.
    store.setPTTLockMode(check->checked());
    store.save();
  });
  return d;
}

}  // namespace kvn
