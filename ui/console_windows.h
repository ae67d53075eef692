#pragma once
// The console's windows over its start-up logic: the splash view from the
// start, the main window's view once the splash has had the main window
// loaded. Closing the main window's view is the main window's close box,
// after which the console ends once no window is left (ConsoleApp::Ended).

#include <QPointer>

#include <memory>

#include "console/startup/console_app.h"
#include "platform/signal.h"
#include "ui/main_window_view.h"
#include "ui/qt_message_boxes.h"
#include "ui/splash_view.h"

namespace km36::ui {

class ConsoleWindows {
public:
  // `messages`, when given, are the console's message boxes: they are
  // centred over the splash until the main window is shown, then over the
  // main window.
  explicit ConsoleWindows(ConsoleApp& app, QtMessageBoxes* messages = nullptr);
  ~ConsoleWindows();
  ConsoleWindows(const ConsoleWindows&) = delete;
  ConsoleWindows& operator=(const ConsoleWindows&) = delete;

  // Main, then the splash is shown; its activation starts its timer.
  void Start();

  SplashView& Splash() { return splash_; }
  // Null until the main window has been shown.
  MainWindowView* MainWindow() { return main_.get(); }

private:
  class CloseWatch;

  void ShowMainWindow();

  ConsoleApp& app_;
  QtMessageBoxes* messages_;
  SplashView splash_;
  std::unique_ptr<MainWindowView> main_;
  std::unique_ptr<CloseWatch> closeWatch_;
  Connection opened_;
};

}  // namespace km36::ui
