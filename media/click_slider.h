// Position sliders of the players: a click on the groove puts the handle where the click was (and
// the drag goes on from there), instead of moving it by a page.
#pragma once

class QSlider;

namespace kv {
void JumpToClick(QSlider* Slider);
}  // namespace kv
