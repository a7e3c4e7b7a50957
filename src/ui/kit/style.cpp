/*
 * StandardTheme answers colour, icon and size names by a linear scan of three fixed tables, and
 * gives transparent black, icon 0 or size 0 for a name it lacks. One atomic pointer holds the
 * installed theme; theme() reads it and falls back to a standard theme that lives for the whole
 * process. The free shorthands color, metric, iconCode, font and spacing all go through theme(),
 * so installing a theme changes every later lookup. applyTheme copies values into a nanogui::Theme
 * at the moment it is called, so it has to run after installTheme for the installed theme to show
 * in nanogui's widgets.
 */
#include "ui/kit/style.h"

#include <nanogui/entypo.h>
#include <nanogui/theme.h>

#include <atomic>

namespace kvn::kit {
namespace {

using nanogui::Color;

// A name and its colour; the tables are scanned front to back, so if a name were listed twice the
// first entry would win.
struct NamedColor {
  std::string_view name;
  Color value;
};

// The light palette. StandardTheme::Color returns from this table whatever variant is asked for.
// Entries with alpha below 255 (hover 14, pressed 30, selection 60) are tints that blend with
// whatever lies underneath.
const NamedColor kLightColors[] = {
    {"background", Color(255, 255, 255, 255)},
    {"foreground", Color(31, 35, 40, 255)},
    {"primary", Color(37, 99, 235, 255)},
    {"onPrimary", Color(255, 255, 255, 255)},
    {"disabled", Color(160, 166, 173, 255)},
    {"disabledButton", Color(233, 236, 239, 255)},
    {"button", Color(243, 245, 248, 255)},
    {"hover", Color(0, 0, 0, 14)},
    {"pressed", Color(0, 0, 0, 30)},
    {"error", Color(214, 48, 49, 255)},
    {"success", Color(30, 150, 80, 255)},
    {"warning", Color(230, 145, 0, 255)},
    {"selection", Color(37, 99, 235, 60)},
    {"focus", Color(37, 99, 235, 255)},
    {"placeholder", Color(134, 142, 150, 255)},
    {"inputBackground", Color(255, 255, 255, 255)},
    {"inputBorder", Color(206, 212, 218, 255)},
    {"separator", Color(229, 232, 236, 255)},
    {"shadow", Color(16, 24, 40, 40)},
    {"overlay", Color(16, 24, 40, 110)},
    {"scrollBar", Color(0, 0, 0, 70)},
    {"menuBackground", Color(255, 255, 255, 255)},
};

struct NamedIcon {
  std::string_view name;
  int value;
};

// Several names share a glyph ("confirm" and "check" both give ENTYPO_ICON_CHECK), and both dashed
// and camel-case spellings are listed ("media-play" and "mediaPlay"), so either spelling finds the
// icon.
const NamedIcon kIcons[] = {
    {"information", ENTYPO_ICON_INFO_WITH_CIRCLE},
    {"question", ENTYPO_ICON_HELP_WITH_CIRCLE},
    {"warning", ENTYPO_ICON_WARNING},
    {"error", ENTYPO_ICON_CIRCLE_WITH_CROSS},
    {"settings", ENTYPO_ICON_COG},
    {"add", ENTYPO_ICON_PLUS},
    {"remove", ENTYPO_ICON_MINUS},
    {"cancel", ENTYPO_ICON_CROSS},
    {"confirm", ENTYPO_ICON_CHECK},
    {"check", ENTYPO_ICON_CHECK},
    {"document-save", ENTYPO_ICON_SAVE},
    {"back", ENTYPO_ICON_CHEVRON_LEFT},
    {"forward", ENTYPO_ICON_CHEVRON_RIGHT},
    {"menu-drop-down", ENTYPO_ICON_CHEVRON_DOWN},
    {"menu-drop-up", ENTYPO_ICON_CHEVRON_UP},
    {"delete", ENTYPO_ICON_TRASH},
    {"link", ENTYPO_ICON_LINK},
    {"mic", ENTYPO_ICON_MIC},
    {"volume-up", ENTYPO_ICON_SOUND},
    {"volume-mute", ENTYPO_ICON_SOUND_MUTE},
    {"search", ENTYPO_ICON_MAGNIFYING_GLASS},
    {"refresh", ENTYPO_ICON_CYCLE},
    {"home", ENTYPO_ICON_HOME},
    {"menu", ENTYPO_ICON_MENU},
    {"history", ENTYPO_ICON_BACK_IN_TIME},
    {"call", ENTYPO_ICON_PHONE},
    {"account", ENTYPO_ICON_USER},
    {"lock", ENTYPO_ICON_LOCK},
    {"edit", ENTYPO_ICON_EDIT},
    {"list", ENTYPO_ICON_LIST},
    {"download", ENTYPO_ICON_DOWNLOAD},
    {"upload", ENTYPO_ICON_UPLOAD},
    {"content-copy", ENTYPO_ICON_COPY},
    {"visibility", ENTYPO_ICON_EYE},
    {"visibility-off", ENTYPO_ICON_EYE_WITH_LINE},
    {"computer", ENTYPO_ICON_LAPTOP},
    {"media-play", ENTYPO_ICON_CONTROLLER_PLAY},
    {"media-stop", ENTYPO_ICON_CONTROLLER_STOP},
    {"logout", ENTYPO_ICON_LOG_OUT},
    {"help", ENTYPO_ICON_HELP},
    {"mediaPlay", ENTYPO_ICON_CONTROLLER_PLAY},
    {"contentAdd", ENTYPO_ICON_PLUS},
    {"arrowBack", ENTYPO_ICON_CHEVRON_LEFT},
    {"volumeUp", ENTYPO_ICON_SOUND},
    {"volumeMute", ENTYPO_ICON_SOUND_MUTE},
    {"mediaRecord", ENTYPO_ICON_CONTROLLER_RECORD},
    {"contentClear", ENTYPO_ICON_CROSS},
};

struct NamedSize {
  std::string_view name;
  float value;
};

// Sizes in pixels, held as floats; callers that need ints truncate, so spacing() gives 6 and
// applyTheme sets font size 13.
const NamedSize kSizes[] = {
    {"text", 13},
    {"captionText", 11},
    {"headingText", 24},
    {"subHeadingText", 18},
    {"spacing", 6},
    {"padding", 4},
    {"inlineIcon", 20},
    {"inputHeight", 34},
    {"inputRadius", 6},
    {"buttonRadius", 6},
    {"dialogRadius", 10},
    {"scrollBar", 6},
    {"separatorThickness", 1},
    {"inputBorder", 1},
};

// The installed theme, or null for the standard one. The atomic covers only the pointer: this file
// neither owns nor deletes the object it points to.
std::atomic<const ThemeSource*> g_theme{nullptr};

}  // namespace

// Exact, case-sensitive match on the name. The variant argument is ignored, so light and dark give
// the same colour. An unknown name gives alpha 0, which draws nothing.
nanogui::Color StandardTheme::Color(std::string_view name, Variant) const {
  for (const auto& c : kLightColors)
    if (c.name == name) return c.value;
  return nanogui::Color(0, 0, 0, 0);
}

std::string StandardTheme::Font(TextStyle style) const {
  // nanogui carries a regular and a bold face; italic is drawn slanted.
  return style.bold ? "sans-bold" : "sans";
}

// An unknown name gives 0, the neutral icon that ThemeSource promises.
int StandardTheme::Icon(std::string_view name) const {
  for (const auto& i : kIcons)
    if (i.name == name) return i.value;
  return 0;
}

// An unknown name gives 0. A caller that divides by or lays out with this size gets nothing.
float StandardTheme::Size(std::string_view name) const {
  for (const auto& s : kSizes)
    if (s.name == name) return s.value;
  return 0;
}

// Allocated on first call and never deleted, so the reference stays valid even during static
// destruction. C++ makes the first initialisation of a function-local static thread-safe.
const StandardTheme& standardTheme() {
  static const StandardTheme* t = new StandardTheme;
  return *t;
}

// Only the pointer is stored; the caller keeps the object alive. Passing nullptr makes theme()
// return the standard theme again.
void installTheme(const ThemeSource* t) {
  g_theme.store(t);
}

const ThemeSource& theme() {
  // The pointer is read once, so the null test and the dereference see the same value even if
  // another thread installs a theme in between.
  const ThemeSource* t = g_theme.load();
  return t ? *t : standardTheme();
}

nanogui::Color color(std::string_view name) {
  return theme().Color(name, Variant::light);
}
float metric(std::string_view name) {
  return theme().Size(name);
}
int iconCode(std::string_view name) {
  return theme().Icon(name);
}
std::string font(TextStyle style) {
  return theme().Font(style);
}
int spacing() {
  // Truncates toward zero, so a size of 6.9 would give 6.
  return static_cast<int>(metric("spacing"));
}

// Font sizes and radii are cast to int, which drops any fraction. A window header height of 0
// removes nanogui's title bars. The 12-pixel drop shadow and the focused and pushed greys are
// fixed here and are not taken from the theme.
void applyTheme(nanogui::Theme& t) {
  const int text = static_cast<int>(metric("text"));
  t.mStandardFontSize = text;
  t.mButtonFontSize = text;
  t.mTextBoxFontSize = text;
  t.mWindowCornerRadius = static_cast<int>(metric("dialogRadius"));
  t.mWindowHeaderHeight = 0;
  t.mWindowDropShadowSize = 12;
  t.mButtonCornerRadius = static_cast<int>(metric("buttonRadius"));

  const Color bg = color("background"), fg = color("foreground"), button = color("button");
  t.mDropShadow = color("shadow");
  t.mTransparent = Color(0, 0, 0, 0);
  t.mBorderDark = color("inputBorder");
  t.mBorderLight = color("inputBorder");
  t.mBorderMedium = color("separator");
  t.mTextColor = fg;
  t.mDisabledTextColor = color("disabled");
  t.mTextColorShadow = Color(0, 0, 0, 0);
  t.mIconColor = fg;
  // Top and bottom of each gradient are set equal, so buttons draw as flat fills instead of
  // gradients.
  t.mButtonGradientTopFocused = Color(233, 236, 240, 255);
  t.mButtonGradientBotFocused = t.mButtonGradientTopFocused;
  t.mButtonGradientTopUnfocused = button;
  t.mButtonGradientBotUnfocused = button;
  t.mButtonGradientTopPushed = Color(222, 226, 230, 255);
  t.mButtonGradientBotPushed = t.mButtonGradientTopPushed;
  t.mWindowFillUnfocused = bg;
  t.mWindowFillFocused = bg;
  t.mWindowTitleUnfocused = fg;
  t.mWindowTitleFocused = fg;
  t.mWindowHeaderGradientTop = bg;
  t.mWindowHeaderGradientBot = bg;
  t.mWindowHeaderSepTop = color("separator");
  t.mWindowHeaderSepBot = color("separator");
  t.mWindowPopup = color("menuBackground");
  // White at alpha 0, the fully transparent end of nanogui's popup fade.
  t.mWindowPopupTransparent = Color(255, 255, 255, 0);
}

}  // namespace kvn::kit
