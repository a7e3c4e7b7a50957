#pragma once
#include <atomic>
#include <functional>

namespace kvn {

// The push-to-talk control's state, apart from its looks, so the audio
// thread can read and release it without the toolkit. PTTButton is the
// widget over it.
//
// Thread safety: no lock. Down and disabled are single atomic flags that
// the event loop, the audio thread and the device link's tasks read and
// write; a press checks disabled again after it stores Down, so a Disable
// that races it never leaves a disabled control Down.
class pttState {
 public:
  // OnDown: a press of the enabled control; its result becomes Down.
  // OnUp: a release of the enabled control; true clears Down.
  // OnDisabledTap: a release while disabled.
  pttState(std::function<bool()> onDown, std::function<bool()> onUp,
           std::function<void()> onDisabledTap);
  virtual ~pttState() = default;
  pttState(const pttState&) = delete;
  pttState& operator=(const pttState&) = delete;

  // A press: ignored while disabled. Also called with no mouse event by the
  // capture path on the audio thread; then the redraw is posted.
  void MouseDown();
  // A release: OnDisabledTap while disabled, else OnUp decides.
  void MouseUp();
  // Disable also clears Down: a disabled control never transmits, so a
  // transmission in progress ends. Enable leaves Down as it is.
  void Enable();
  void Disable();
  // The transmit request: Down on an enabled control.
  bool transmitting() const { return Down.load() && !disabled.load(); }
  bool Disabled() const { return disabled.load(); }

  const std::function<bool()> OnDown;
  const std::function<bool()> OnUp;
  const std::function<void()> OnDisabledTap;

  std::atomic<bool> Down{false};
  std::atomic<bool> disabled{false};

 protected:
  // The state changed: redraw. Any thread; must not block.
  virtual void Refresh() {}
};

}  // namespace kvn
