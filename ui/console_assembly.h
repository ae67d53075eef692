#pragma once
// The console as the app runs it: the serial layer over the ports the
// settings name or else the system's serial devices, looked at again at
// every open, the Qt adapters, the start-up logic and its windows, and the
// application's end with the console's last window. The app and the
// programs that measure it build it alike through this.

#include <QApplication>

#include "console/startup/console_app.h"
#include "platform/signal.h"
#include "serial/posix/posix_serial_library.h"
#include "serial/posix/uucp_lock.h"
#include "ui/console_windows.h"
#include "ui/qt_desktop.h"
#include "ui/qt_message_boxes.h"
#include "ui/qt_platform.h"
#include "ui/qt_settings.h"

namespace km36::ui {

// Names the application and leaves its end to the console: a window of the
// splash's kind does not count as a last window for Qt, and the splash may
// be the last one open.
void ConfigureConsoleApplication();

// Where the app leaves its lock files: the folder $KM36_LOCK_DIR names (the
// tests and benchmarks that start the app give one of their own), else the
// system's lock folders.
uucp_lock::Folders AppLockFolders();

class ConsoleAssembly {
public:
  // The QApplication must exist and outlive this. `lockFolders`: where to
  // look for other programs' lock files and to leave the console's.
  ConsoleAssembly(QApplication& app, uucp_lock::Folders lockFolders);
  ConsoleAssembly(const ConsoleAssembly&) = delete;
  ConsoleAssembly& operator=(const ConsoleAssembly&) = delete;

  ConsoleApp& Console() { return console_; }
  ConsoleWindows& Windows() { return windows_; }

private:
  PosixSerialLibrary serial_;
  MonotonicTickCounter ticks_;
  QtEventPump pump_;
  QtTimerFactory timers_;
  QtSettingsStore settings_;
  QtMessageBoxes messages_;
  QtDesktop desktop_;
  ConsoleApp console_;
  Connection ended_;
  ConsoleWindows windows_;
};

}  // namespace km36::ui
