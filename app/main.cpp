// The console: builds the port map once, then opens the main window. It ends
// when its last window has closed.

#include <QApplication>

#include "console/window/frmMain.h"
#include "serial/posix/posix_serial_library.h"
#include "ui/main_window_view.h"
#include "ui/qt_message_boxes.h"
#include "ui/qt_platform.h"
#include "ui/qt_settings.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(km36::kAppName);
  QApplication::setApplicationDisplayName(km36::kAppName);

  km36::PosixSerialLibrary serial(km36::ui::BuildPortMap(km36::kAppName));
  km36::ui::MonotonicTickCounter ticks;
  km36::ui::QtEventPump pump;
  km36::ui::QtTimerFactory timers;
  km36::ui::QtSettingsStore settings;
  km36::ui::QtMessageBoxes messages;

  km36::frmMain window({serial, ticks, pump, timers, settings, messages});
  km36::ui::MainWindowView view(window);
  messages.SetParent(&view);
  window.Load();
  view.show();
  return QApplication::exec();
}
