// Tooltips are nanogui's own text (Widget::setTooltip), drawn by the kit:
// under the widget the pointer rests on (above it near the bottom), kept
// inside the window, in the theme's colours, fading in between half a
// second and a second after the last input. The kit's loop draws only when
// something changed, so it asks here whether a fade is under way.
#pragma once

#include <optional>

struct NVGcontext;

namespace kvn::kit {

class Screen;

// Seconds until the pointer's tooltip next needs a frame: 0 while it fades
// in (the loop keeps drawing frames), the time left before it shows while
// its delay runs (nothing is drawn meanwhile); none when no tooltip is due.
std::optional<double> tooltipFrameIn(Screen& screen);

// Draws the tooltip of the widget under the pointer, if one is due.
void drawTooltip(Screen& screen, NVGcontext* ctx);

}  // namespace kvn::kit
