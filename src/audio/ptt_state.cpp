#include "audio/ptt_state.h"

namespace kvn {

pttState::pttState(std::function<bool()> onDown, std::function<bool()> onUp,
                   std::function<void()> onDisabledTap)
    : OnDown(std::move(onDown)), OnUp(std::move(onUp)), OnDisabledTap(std::move(onDisabledTap)) {}

void pttState::MouseDown() {
  if (disabled) return;
  Down = OnDown ? OnDown() : true;
  // A Disable that came after the check cleared Down before this store:
  // take it back, so a disabled control never transmits once enabled.
  if (disabled) Down = false;
  Refresh();
}

void pttState::MouseUp() {
  if (disabled) {
    if (OnDisabledTap) OnDisabledTap();
    return;
  }
  if (OnUp ? OnUp() : true) {
    Down = false;
    Refresh();
  }
}

void pttState::Enable() {
  disabled = false;
  Refresh();
}

void pttState::Disable() {
  // First disabled, then Down: a press between the two is ignored, and the
  // capture path ends a transmission on either flag.
  disabled = true;
  Down = false;
  Refresh();
}

}  // namespace kvn
