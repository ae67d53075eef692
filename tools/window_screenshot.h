#pragma once
// The main window as the README shows it, drawn by the real widgets: one
// module on COM1, the port opened at 9600 bit/s, and the monitor as it is
// after loading. The window is not shown, so no caret or focus frame
// depends on the moment.

#include <QImage>

namespace km36::tools {

QImage MainWindowScreenshot();

// What the drawing depends on besides the code, stored in the image: the
// font, the widget style and the Qt version it was made with.
bool SameDrawingSetup(const QImage& a, const QImage& b);

}  // namespace km36::tools
