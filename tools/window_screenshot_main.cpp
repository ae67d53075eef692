// Draws the main window into a PNG file, for the README:
//   QT_QPA_PLATFORM=offscreen km36-window-screenshot docs/main-window.png
#include <QApplication>

#include <iostream>

#include "tools/window_screenshot.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::cerr << "usage: km36-window-screenshot FILE.png\n";
    return 2;
  }
  if (!km36::tools::MainWindowScreenshot().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::cerr << "km36-window-screenshot: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
