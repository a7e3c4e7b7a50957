// A one-line text entry: a change hook, a validator whose error text shows
// under the field, and a password mode that draws bullets and refuses to
// copy or cut.
#pragma once

#include <nanogui/textbox.h>

#include <functional>
#include <string>

namespace kvn::kit {

class Entry : public nanogui::TextBox {
 public:
  // Gives the error text for a value, empty when the value is valid.
  using Validator = std::function<std::string(const std::string&)>;

  explicit Entry(nanogui::Widget* parent, const std::string& placeholder = "");

  const std::string& text() const { return mValue; }
  void setText(const std::string& text);
  void setOnChanged(std::function<void(const std::string&)> hook) { mOnChanged = std::move(hook); }
  void setValidator(Validator v);
  void setOnValidationChanged(std::function<void(bool)> hook) { mOnValidity = std::move(hook); }
  bool valid() const { return mError.empty(); }
  const std::string& errorText() const { return mError; }
  void setPassword(bool on) { mPassword = on; }
  bool password() const { return mPassword; }

  bool focusEvent(bool focused) override;
  bool keyboardEvent(int key, int scancode, int action, int modifiers) override;
  bool keyboardCharacterEvent(unsigned int codepoint) override;
  nanogui::Vector2i preferredSize(NVGcontext* ctx) const override;
  void draw(NVGcontext* ctx) override;

 private:
  void edited(const std::string& before);
  void validate();
  int boxHeight() const;

  std::function<void(const std::string&)> mOnChanged;
  std::function<void(bool)> mOnValidity;
  Validator mValidator;
  std::string mError;
  bool mPassword = false;
  bool mDirty = false;
};

}  // namespace kvn::kit
