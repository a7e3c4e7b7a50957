// The push-to-talk button: a coloured bar with its label centred in white,
// red while transmitting, grey while disabled. What a press and a release
// mean is up to the owner's callbacks (hold-to-talk or latching).
#pragma once

#include <nanogui/widget.h>

#include <atomic>
#include <functional>
#include <string>

#include "audio/ptt_state.h"

namespace kvn {

namespace kit {
class Screen;
}

// The bar's colour, first match wins: disabled grey, Down red, else the
// brand colour.
nanogui::Color pttColor(bool disabled, bool down);

class PTTButton : public nanogui::Widget, public pttState {
 public:
  PTTButton(nanogui::Widget* parent, std::string label, std::function<bool()> onDown,
            std::function<bool()> onUp, std::function<void()> onDisabledTap);

  const std::string Label;

  nanogui::Vector2i preferredSize(NVGcontext* ctx) const override;
  void draw(NVGcontext* ctx) override;
  bool mouseButtonEvent(const nanogui::Vector2i& p, int button, bool down, int modifiers) override;

 protected:
  // Posted to the event loop's thread, so it may come from any thread.
  void Refresh() override;

 private:
  std::atomic<kit::Screen*> screen_{nullptr};  // found on the loop's thread
  bool pressed_ = false;                       // the press was on this button
};

// Made enabled and not Down, as a child of parent.
PTTButton* NewPTTButton(nanogui::Widget* parent, std::string label, std::function<bool()> onDown,
                        std::function<bool()> onUp, std::function<void()> onDisabledTap);

}  // namespace kvn
