// Buttons, check box, select, progress bar and busy bar in the kit's look.
#pragma once

#include <nanogui/button.h>
#include <nanogui/checkbox.h>

#include <functional>
#include <string>
#include <vector>

namespace kvn::kit {

enum class Importance { normal, primary, low };

// A flat button: caption and/or an icon named by the theme.
class Button : public nanogui::Button {
 public:
  Button(nanogui::Widget* parent, const std::string& caption, const std::string& iconName = "",
         Importance importance = Importance::normal);
  // These tell the screen when they change the look (see damage).
  void setImportance(Importance i);
  void setCaption(const std::string& caption);
  void setIcon(int icon);
  Importance importance() const { return mImportance; }
  nanogui::Vector2i preferredSize(NVGcontext* ctx) const override;
  void draw(NVGcontext* ctx) override;

 private:
  Importance mImportance;
};

class CheckBox : public nanogui::CheckBox {
 public:
  CheckBox(nanogui::Widget* parent, const std::string& caption,
           std::function<void(bool)> onChanged = {});
  void setChecked(bool checked);
  nanogui::Vector2i preferredSize(NVGcontext* ctx) const override;
  void draw(NVGcontext* ctx) override;
};

// Picks one of a list; shows the placeholder until something is picked.
class Select : public nanogui::Widget {
 public:
  Select(nanogui::Widget* parent, std::vector<std::string> options, std::string placeholder);
  const std::vector<std::string>& options() const { return mOptions; }
  int selectedIndex() const { return mSelected; }
  std::string selected() const;
  // Selecting changes nothing else: the hook runs for the user's picks only.
  void setSelected(const std::string& option);
  void setSelectedIndex(int index);
  void setOnChanged(std::function<void(const std::string&)> hook) { mOnChanged = std::move(hook); }
  // What a tap on option i does; the open list calls it too.
  void pick(int index);
  // Shows the option list over the window.
  void open();

  bool mouseButtonEvent(const nanogui::Vector2i& p, int button, bool down, int modifiers) override;
  nanogui::Vector2i preferredSize(NVGcontext* ctx) const override;
  void draw(NVGcontext* ctx) override;

 private:
  std::vector<std::string> mOptions;
  std::string mPlaceholder;
  int mSelected = -1;
  std::function<void(const std::string&)> mOnChanged;
};

// A bar from 0 to 100.
class ProgressBar : public nanogui::Widget {
 public:
  explicit ProgressBar(nanogui::Widget* parent) : Widget(parent) {}
  double value() const { return mValue; }
  void setValue(double percent);
  nanogui::Vector2i preferredSize(NVGcontext*) const override { return {160, 10}; }
  void draw(NVGcontext* ctx) override;

 private:
  double mValue = 0;
};

// An indeterminate bar: a segment that keeps sliding while it is shown.
class BusyBar : public nanogui::Widget {
 public:
  explicit BusyBar(nanogui::Widget* parent) : Widget(parent) {}
  nanogui::Vector2i preferredSize(NVGcontext*) const override { return {160, 10}; }
  void draw(NVGcontext* ctx) override;
};

}  // namespace kvn::kit
