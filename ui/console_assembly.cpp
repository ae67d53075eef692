#include "ui/console_assembly.h"

#include <QMetaObject>

namespace km36::ui {

void ConfigureConsoleApplication() {
  QApplication::setApplicationName(kAppName);
  QApplication::setApplicationDisplayName(kAppName);
  QApplication::setQuitOnLastWindowClosed(false);
}

ConsoleAssembly::ConsoleAssembly(QApplication& app)
    : serial_(BuildPortSource(kAppName)),
      console_({serial_, ticks_, pump_, timers_, settings_, messages_, &desktop_}),
      // Queued: the end is raised from inside a window's handler, which
      // finishes first.
      ended_(console_.Ended.Connect(
          [&app] { QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection); })),
      windows_(console_, &messages_) {}

}  // namespace km36::ui
