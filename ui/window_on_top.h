#pragma once
// A window's opacity, stacking and click-through, with the toolkit's window
// settings. Nothing in the console calls it.

#include <QWidget>

#include <cstdint>

namespace km36::ui {

// `onTop` and `clickThrough` are 16-bit Booleans (0 false, -1 true). The
// window stays on top only for exactly -1; any other value, 1 included, puts
// it back in the normal order. It lets the pointer through for any non-zero
// `clickThrough`. `opacity` runs from 0 (invisible) to 255 (opaque); a value
// outside is clamped, and the clamped value is written back to the caller's
// variable. A shown window stays shown.
void SetWindowOnTop(QWidget& window, int16_t onTop, int32_t& opacity, const int16_t& clickThrough);

}  // namespace km36::ui
