// The console: takes its ports from the settings' `Ports` section, or else
// from the system's serial devices, looked at again at every open; shows the
// splash, which has the main window shown, and ends when its last window has
// closed. A request to stop the process (SIGTERM, Ctrl+C, the terminal it was
// started from closing) closes the windows as their close boxes do.

#include <QApplication>

#include "ui/console_assembly.h"
#include "ui/stop_signals.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  km36::ui::ConfigureConsoleApplication();
  km36::ui::ConsoleAssembly console(app, km36::ui::AppLockFolders());
  const km36::ui::CloseWindowsOnStopSignals stopSignals;
  console.Windows().Start();
  return QApplication::exec();
}
