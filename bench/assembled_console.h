#pragma once
// The console as the app builds it (ui::ConsoleAssembly), for the programs
// that time it over pseudo-terminals: in a settings folder of the program's
// own, whose `Ports` section names the ports the program serves, so that
// neither the user's settings nor the system's serial devices play a part,
// and with a lock folder of its own (test::OwnLockFolder).

#include <QApplication>
#include <QByteArray>
#include <QEventLoop>
#include <QTimer>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "console/window/frmMain.h"
#include "tests/fakes/own_lock_folder.h"
#include "ui/console_assembly.h"

namespace km36::bench {

// Points $XDG_CONFIG_HOME at a fresh temporary folder for the life of the
// object. Make it before the QApplication, which may read settings.
class OwnSettingsFolder {
public:
  OwnSettingsFolder() {
    folder_ = (std::filesystem::temp_directory_path() / "km36-bench-XXXXXX").string();
    if (::mkdtemp(folder_.data()) == nullptr) {
      folder_.clear();
      return;
    }
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(folder_));
  }
  ~OwnSettingsFolder() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  OwnSettingsFolder(const OwnSettingsFolder&) = delete;
  OwnSettingsFolder& operator=(const OwnSettingsFolder&) = delete;

  bool Made() const { return !folder_.empty(); }

private:
  std::string folder_;
};

// Starts the console's windows and handles events until the splash has had
// the main window shown: its logic then, or nullptr when it did not come
// within `patienceMs` (whatever window stands in the way is closed).
inline frmMain* ShowMainWindow(ui::ConsoleAssembly& console, int patienceMs) {
  QEventLoop loop;
  const Connection opened = console.Console().MainWindowOpened.Connect([&loop] { loop.quit(); });
  bool late = false;
  QTimer::singleShot(patienceMs, &loop, [&] {
    late = true;
    QApplication::closeAllWindows();  // a message box, say
    loop.quit();
  });
  console.Windows().Start();
  if (console.Console().MainWindow() == nullptr) loop.exec();
  return late ? nullptr : console.Console().MainWindow();
}

}  // namespace km36::bench
