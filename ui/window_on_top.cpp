#include "ui/window_on_top.h"

namespace km36::ui {

void SetWindowOnTop(QWidget& window, int16_t onTop, int32_t& opacity, const int16_t& clickThrough) {
  Qt::WindowFlags flags = window.windowFlags();
  flags.setFlag(Qt::WindowTransparentForInput, clickThrough != 0);
  flags.setFlag(Qt::WindowStaysOnTopHint, onTop == -1);
  if (flags != window.windowFlags()) {
    // New flags give the window a new native window, hidden until shown.
    const bool shown = window.isVisible();
    window.setWindowFlags(flags);
    if (shown) window.show();
  }

  if (opacity < 0) opacity = 0;
  if (opacity > 255) opacity = 255;
  window.setWindowOpacity(opacity / 255.0);
}

}  // namespace km36::ui
