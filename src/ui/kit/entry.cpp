/*
 * Wraps the nanogui TextBox. Key and character events go to TextBox first; edited then compares
 * the text before and after, stores it, marks the entry as edited, revalidates and calls the
 * change hook. validate reruns the validator and reports only changes between valid and invalid.
 * draw lets TextBox paint within the box height, putting bullets in place of a password and
 * restoring the text afterwards, then adds the border and, once the user has edited, the error
 * text beneath.
 */
#include "ui/kit/entry.h"

#include <nanogui/opengl.h>

#include <algorithm>

#include "ui/kit/screen.h"
#include "ui/kit/style.h"
#include "ui/kit/text.h"

namespace kvn::kit {

using nanogui::Vector2i;

namespace {
constexpr const char* kBullet = "\xE2\x80\xA2";
// Pixels between the box and the error text below it.
constexpr int kHintGap = 3;
}  // namespace

Entry::Entry(nanogui::Widget* parent, const std::string& placeholder) : TextBox(parent, "") {
  setEditable(true);
  setAlignment(Alignment::Left);
  setDefaultValue("");
  setPlaceholder(placeholder);
}

// Both values are set so the field shows the text even while focused. The caret is clamped, the
// selection is cleared, and no change hook fires. mDirty is left as is, so text set this way shows
// no error before the user edits.
void Entry::setText(const std::string& text) {
  mValue = text;
  mValueTemp = text;
  if (mCursorPos > static_cast<int>(text.size())) mCursorPos = static_cast<int>(text.size());
  mSelectionPos = -1;
  validate();
  damage(this);
}

void Entry::setValidator(Validator v) {
  mValidator = std::move(v);
  validate();
}

void Entry::validate() {
  bool wasValid = valid();
  // The validity hook fires only on a change: valid to invalid calls it with false, while one
  // error replaced by another calls nothing.
  mError = mValidator ? mValidator(mValue) : std::string();
  if (wasValid != valid() && mOnValidity) mOnValidity(valid());
}

void Entry::edited(const std::string& before) {
  // While focused, TextBox edits mValueTemp; otherwise mValue.
  const std::string& now = focused() ? mValueTemp : mValue;
  // Keys that change nothing, such as arrows, neither mark the entry edited nor call the hooks.
  if (now == before) return;
  mValue = now;
  mDirty = true;
  validate();
  if (mOnChanged) mOnChanged(mValue);
}

bool Entry::focusEvent(bool focused) {
  bool handled = TextBox::focusEvent(focused);
  // Focused from the keyboard or by a dialog, typing goes on at the end; a
  // click places the caret where it lands afterwards.
  if (focused && mEditable) mCursorPos = static_cast<int>(mValueTemp.size());
  return handled;
}

bool Entry::keyboardEvent(int key, int scancode, int action, int modifiers) {
  // SYSTEM_COMMAND_MOD is nanogui's platform command modifier; the key is swallowed before TextBox
  // sees it.
  if (mPassword && (modifiers & SYSTEM_COMMAND_MOD) && (key == GLFW_KEY_C || key == GLFW_KEY_X))
    return true;  // a password never leaves through the clipboard
  std::string before = focused() ? mValueTemp : mValue;
  bool handled = TextBox::keyboardEvent(key, scancode, action, modifiers);
  edited(before);
  return handled;
}

bool Entry::keyboardCharacterEvent(unsigned int codepoint) {
  std::string before = focused() ? mValueTemp : mValue;
  bool handled = TextBox::keyboardCharacterEvent(codepoint);
  edited(before);
  return handled;
}

int Entry::boxHeight() const {
  return static_cast<int>(metric("inputHeight"));
}

Vector2i Entry::preferredSize(NVGcontext* ctx) const {
  // Room for the error line is kept only with a validator: captionText 12 gives 15 plus the gap of
  // 3, which is 18.
  int hint = mValidator ? static_cast<int>(metric("captionText") * 1.3f) + kHintGap : 0;
  int width = std::max(120, TextBox::preferredSize(ctx).x());
  return {width, boxHeight() + hint};
}

void Entry::draw(NVGcontext* ctx) {
  // Clamped so a widget laid out shorter than the box still draws inside itself.
  const int boxH = std::min(boxHeight(), mSize.y());
  const float radius = metric("inputRadius");
  const bool showError = mDirty && !valid();

  nvgBeginPath(ctx);
  nvgRoundedRect(ctx, mPos.x() + 0.5f, mPos.y() + 0.5f, mSize.x() - 1.0f, boxH - 1.0f, radius);
  nvgFillColor(ctx, color(mEnabled ? "inputBackground" : "disabledButton"));
  nvgFill(ctx);

  // nanogui draws the text, caret and placeholder inside the box only.
  Vector2i full = mSize;
  // Shrunk for TextBox::draw and restored once it returns, so the text centres in the box and not
  // in the hint area too.
  mSize.y() = boxH;
  std::string value, temp;
  if (mPassword) {
    value.swap(mValue);
    temp.swap(mValueTemp);
    // One bullet per byte, so a character of several bytes shows as several bullets.
    for (size_t i = 0; i < value.size(); ++i) mValue += kBullet;
    for (size_t i = 0; i < temp.size(); ++i) mValueTemp += kBullet;
  }
  TextBox::draw(ctx);
  if (mPassword) {
    // Swapped back at once so the masked text never remains in the entry's state.
    mValue.swap(value);
    mValueTemp.swap(temp);
  }
  mSize = full;

  nvgBeginPath(ctx);
  nvgRoundedRect(ctx, mPos.x() + 0.5f, mPos.y() + 0.5f, mSize.x() - 1.0f, boxH - 1.0f, radius);
  // Thicker when focused or showing an error; the error colour wins over focus.
  nvgStrokeWidth(ctx, focused() || showError ? 2.0f : 1.0f);
  nvgStrokeColor(ctx, color(showError ? "error" : (focused() ? "focus" : "inputBorder")));
  nvgStroke(ctx);

  if (showError) {
    nvgFontFace(ctx, font().c_str());
    nvgFontSize(ctx, metric("captionText"));
    nvgFillColor(ctx, color("error"));
    nvgTextAlign(ctx, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
    nvgText(ctx, mPos.x() + 4.0f, mPos.y() + boxH + kHintGap, mError.c_str(), nullptr);
  }
}

}  // namespace kvn::kit
