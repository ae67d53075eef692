#pragma once
// The main window as the README shows it, drawn by the real widgets just
// after a successful auto-find: the window was left at 9600 bit/s, COM1 has
// nothing on it and the module answers on COM2 at 19200 bit/s, which the
// port panel now shows, with the scan's last entries in the monitor. The
// scan runs on a simulated line in virtual time. The window is not shown, so
// no caret or focus frame depends on the moment.

#include <QImage>

namespace km36::tools {

QImage MainWindowScreenshot();

// What the drawing depends on besides the code, stored in the image: the
// font, the widget style and the Qt version it was made with.
bool SameDrawingSetup(const QImage& a, const QImage& b);

}  // namespace km36::tools
