#include "ui/console_windows.h"

#include <QEvent>
#include <QObject>

namespace km36::ui {

// Sees the main window's close before its view unloads the model, so that
// the console learns the main window is gone.
class ConsoleWindows::CloseWatch final : public QObject {
public:
  explicit CloseWatch(ConsoleApp& app) : app_(app) {}

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) app_.CloseMainWindow();
    return QObject::eventFilter(watched, event);
  }

private:
  ConsoleApp& app_;
};

ConsoleWindows::ConsoleWindows(ConsoleApp& app, QtMessageBoxes* messages)
    : app_(app), messages_(messages), splash_(app.Splash()), closeWatch_(std::make_unique<CloseWatch>(app)) {
  if (messages_ != nullptr) messages_->SetParent(&splash_);
  opened_ = app_.MainWindowOpened.Connect([this] { ShowMainWindow(); });
}

// The main window's view goes before the splash's, both before the logic.
ConsoleWindows::~ConsoleWindows() {
  if (main_) main_->removeEventFilter(closeWatch_.get());
  main_.reset();
}

void ConsoleWindows::Start() {
  app_.Main();
  splash_.show();
  splash_.activateWindow();
}

void ConsoleWindows::ShowMainWindow() {
  frmMain* model = app_.MainWindow();
  if (model == nullptr || main_) return;
  main_ = std::make_unique<MainWindowView>(*model);
  main_->installEventFilter(closeWatch_.get());
  if (messages_ != nullptr) messages_->SetParent(main_.get());
  main_->show();
}

}  // namespace km36::ui
