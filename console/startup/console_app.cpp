/*
 * Drives start-up and shutdown. Main sets the shared timer flag and loads the splash. The splash's
 * ShowMainWindow creates and loads the main window once. Both the splash's Closed and
 * CloseMainWindow lead to a check for remaining windows.
 */
#include "console/startup/console_app.h"

namespace km36 {

ConsoleApp::ConsoleApp(WindowPlatform platform)
    : platform_(platform), splash_(platform.timers, platform.desktop, splashTimerEnabled_) {
  showConnection_ = splash_.ShowMainWindow.Connect([this] { ShowMain(); });
  closedConnection_ = splash_.Closed.Connect([this] { EndIfNoWindowLeft(); });
}

ConsoleApp::~ConsoleApp() {
  if (main_) main_->Unload();
}

void ConsoleApp::Main() {
  splashTimerEnabled_ = true;
  splash_.Load();
  // The view raises Activate when the splash window becomes active.
}

void ConsoleApp::ShowMain() {
  if (mainShown_) return;
  main_ = std::make_unique<frmMain>(platform_);
  main_->Load();
  mainShown_ = true;
  MainWindowOpened.Emit();
}

void ConsoleApp::CloseMainWindow() {
  if (!main_ || !main_->Loaded()) return;
  main_->Unload();
  EndIfNoWindowLeft();
}

void ConsoleApp::EndIfNoWindowLeft() {
  const bool mainOpen = main_ && main_->Loaded();
  // ended_ keeps Ended to a single emission, even when the splash's Closed and CloseMainWindow
  // both arrive here.
  if (ended_ || splash_.IsOpen() || mainOpen) return;
  ended_ = true;
  Ended.Emit();
}

}  // namespace km36
