// The console: builds the port map once, shows the splash, which has the
// main window shown, and ends when its last window has closed.

#include <QApplication>

#include "ui/console_assembly.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  km36::ui::ConfigureConsoleApplication();
  km36::ui::ConsoleAssembly console(app);
  console.Windows().Start();
  return QApplication::exec();
}
