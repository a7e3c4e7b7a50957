// Tabs: a row of tab labels over the selected tab's page.
#pragma once

#include <nanogui/widget.h>

#include <functional>
#include <string>
#include <vector>

namespace kvn::kit {

class Tabs : public nanogui::Widget {
 public:
  explicit Tabs(nanogui::Widget* parent);

  // A new page whose one child fills it.
  nanogui::Widget* addTab(const std::string& label);
  int tabCount() const { return static_cast<int>(mLabels.size()); }
  int selected() const { return mSelected; }
  void select(int index);
  void setOnSelected(std::function<void(int)> hook) { mOnSelected = std::move(hook); }
  // The tab the keyboard's focus is on while the bar has it.
  int focusedTab() const { return mFocusedTab; }
  void setFocusedTab(int index) { mFocusedTab = index; }
  // The header's area for tab i, in this widget's coordinates.
  void tabArea(int index, nanogui::Vector2i* pos, nanogui::Vector2i* size) const;

  bool mouseButtonEvent(const nanogui::Vector2i& p, int button, bool down, int modifiers) override;
  nanogui::Vector2i preferredSize(NVGcontext* ctx) const override;
  void performLayout(NVGcontext* ctx) override;
  void draw(NVGcontext* ctx) override;

 private:
  int headerHeight() const;
  std::vector<std::string> mLabels;
  std::vector<nanogui::Widget*> mPages;
  int mSelected = -1;
  int mFocusedTab = 0;
  std::function<void(int)> mOnSelected;
};

}  // namespace kvn::kit
