#include "ui/console_assembly.h"

#include <QMetaObject>

#include <cstdlib>
#include <utility>

namespace km36::ui {

void ConfigureConsoleApplication() {
  // The name alone, no display name: once one is set, the X11 platform
  // appends it to every window title ("警告 — KM36"), and each caption must
  // read exactly as given. A box without a caption of its own still shows
  // the name, which the display name falls back to.
  QApplication::setApplicationName(kAppName);
  QApplication::setQuitOnLastWindowClosed(false);
}

uucp_lock::Folders AppLockFolders() {
  const char* folder = std::getenv("KM36_LOCK_DIR");
  if (folder != nullptr && *folder != '\0') return {folder};
  return uucp_lock::SystemFolders();
}

ConsoleAssembly::ConsoleAssembly(QApplication& app, uucp_lock::Folders lockFolders)
    : serial_(BuildPortSource(kAppName), port_holders::Roots{.lockFolders = std::move(lockFolders)}),
      console_({serial_, ticks_, pump_, timers_, settings_, messages_, &desktop_}),
      // Queued: the end is raised from inside a window's handler, which
      // finishes first.
      ended_(console_.Ended.Connect(
          [&app] { QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection); })),
      windows_(console_, &messages_) {}

}  // namespace km36::ui
