// The console: builds the port map once, shows the splash, which has the
// main window shown, and ends when its last window has closed.

#include <QApplication>
#include <QMetaObject>

#include "console/startup/console_app.h"
#include "serial/posix/posix_serial_library.h"
#include "ui/console_windows.h"
#include "ui/qt_desktop.h"
#include "ui/qt_message_boxes.h"
#include "ui/qt_platform.h"
#include "ui/qt_settings.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(km36::kAppName);
  QApplication::setApplicationDisplayName(km36::kAppName);
  // The console decides when it ends: a window of the splash's kind does not
  // count as a last window for Qt, and the splash may be the last one open.
  QApplication::setQuitOnLastWindowClosed(false);

  km36::PosixSerialLibrary serial(km36::ui::BuildPortMap(km36::kAppName));
  km36::ui::MonotonicTickCounter ticks;
  km36::ui::QtEventPump pump;
  km36::ui::QtTimerFactory timers;
  km36::ui::QtSettingsStore settings;
  km36::ui::QtMessageBoxes messages;
  km36::ui::QtDesktop desktop;

  km36::ConsoleApp console({serial, ticks, pump, timers, settings, messages, &desktop});
  // Queued: the end is raised from inside a window's handler, which finishes
  // first.
  const km36::Connection ended = console.Ended.Connect(
      [&app] { QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection); });

  km36::ui::ConsoleWindows windows(console, &messages);
  windows.Start();
  return QApplication::exec();
}
