#pragma once
// The console's start-up and its end: Main shows the splash, the splash has
// the main window loaded and shown, and the console ends when its last
// window has closed.

#include <functional>
#include <memory>

#include "console/startup/frmSplash.h"
#include "console/window/frmMain.h"

namespace km36 {

class ConsoleApp {
public:
  explicit ConsoleApp(WindowPlatform platform);
  ~ConsoleApp();

  // The first code to run: sets SplashTimerEnabled and shows the splash.
  void Main();

  // The main window's close box: it unloads, and the console ends if the
  // splash is gone too.
  void CloseMainWindow();

  frmSplash& Splash() { return splash_; }
  frmMain* MainWindow() { return main_.get(); }
  bool SplashTimerEnabled() const { return splashTimerEnabled_; }

  // Raised after the main window has loaded, for the view to show it.
  Signal<> MainWindowOpened;
  // Raised once, when no window of the console is open any more.
  Signal<> Ended;

private:
  void ShowMain();
  void EndIfNoWindowLeft();

  WindowPlatform platform_;
  bool splashTimerEnabled_ = false;
  frmSplash splash_;
  std::unique_ptr<frmMain> main_;
  bool mainShown_ = false;
  bool ended_ = false;
  Connection showConnection_;
  Connection closedConnection_;
};

}  // namespace km36
