// The call log's list as the "Log" tab shows it: one box per call, newest
// first. The log calls in holding its mutex from any task, so every change
// is posted to the event loop with copied data and returns at once.
#pragma once

#include <nanogui/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calls/call_log.h"
#include "ui/kit/screen.h"

namespace kvn {

namespace kit {
class Rect;
class Text;
}  // namespace kit

// The widgets of one call; made and touched on the event loop's thread only.
struct callLogEntryTree {
  ~callLogEntryTree();
  kit::Screen* window = nullptr;
  nanogui::Widget* container = nullptr;  // the entry's box; we hold a reference
  kit::Rect* bg = nullptr;
  kit::Text* dst = nullptr;
  kit::Text* dstInfo = nullptr;
  kit::Text* src = nullptr;
  kit::Text* srcInfo = nullptr;
  kit::Text* msg = nullptr;
  nanogui::Widget* msgContainer = nullptr;
  kit::Text* callType = nullptr;
  kit::Text* sourceInfo = nullptr;
  kit::Text* sourceTags = nullptr;
  kit::Text* crossModeInfo = nullptr;
  kit::Text* berLossRSSI = nullptr;
  kit::Text* duration = nullptr;
  int renders = 0;  // setEntry and duration updates applied
};

// Builds the tree of one entry; the caller places tree.container.
void buildCallLogEntry(callLogEntryTree& tree);
// Every text, colour and visibility from t.
void applyCallLogEntryTexts(callLogEntryTree& tree, const CallLogEntryTexts& t);

class callLogView : public CallLogDisplay {
 public:
  // list: the vertical box of the entries, asked for when posted work runs
  // (so the view may be installed before the page exists); null skips.
  callLogView(kit::Screen* window, std::function<nanogui::Widget*()> list);

  std::shared_ptr<CallLogEntryWidgets> newEntry() override;
  void setEntry(CallLogEntryWidgets& w, const CallLogEntryTexts& t, bool redraw) override;
  void setDurationBERLossRSSI(CallLogEntryWidgets& w, const std::string& duration,
                              const std::string& berLossRSSI, bool redraw) override;
  void removeAll() override;
  void append(CallLogEntryWidgets& w) override;
  void remove(CallLogEntryWidgets& w) override;
  // What one operation of the log posts, the panel's changes with it, goes
  // to the loop in one piece: one frame, one relayout.
  void beginChanges() override;
  void endChanges() override;

  // Event loop thread: the redraws asked for so far (each a relayout and a
  // frame; those asked for within one turn make one).
  int redrawRequests() const { return state_->redrawRequests; }
  // Event loop thread: the tree behind what newEntry gave.
  static callLogEntryTree& treeOf(CallLogEntryWidgets& w);

 private:
  struct State {
    int redrawRequests = 0;
  };
  void post(bool redraw, std::function<void(kit::Screen*, nanogui::Widget*)> work);

  kit::Screen* window_;
  std::function<nanogui::Widget*()> list_;
  std::shared_ptr<State> state_ = std::make_shared<State>();  // loop thread only
  // The flag of the last rendering: the list's own changes redraw alike.
  // Written under the log's mutex, like every call here.
  bool lastRedraw_ = false;
  std::optional<kit::PostBatch> batch_;  // under the log's mutex
};

}  // namespace kvn
