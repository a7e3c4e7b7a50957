// Tooltips are nanogui's own (Widget::setTooltip): drawn under the widget
// the pointer rests on, fading in between half a second and a second after
// the last input. The kit's loop draws only when something changed, so it
// asks here whether a fade is under way.
#pragma once

namespace kvn::kit {

class Screen;

// A tooltip is due or still fading in: the loop keeps drawing frames.
bool tooltipFadingIn(Screen& screen);

}  // namespace kvn::kit
