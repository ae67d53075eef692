/*
 * Lets SIGTERM, SIGINT and SIGHUP close the windows: the handler writes a byte to a nonblocking
 * pipe, and a notifier on the read end runs CloseWindows on the event loop's thread. CloseWindows
 * empties the pipe, closes all windows and installs an application-wide filter that closes any
 * window shown afterwards. The destructor restores the saved handlers before clearing the write
 * end and closing the pipe.
 */
#include "ui/stop_signals.h"

#include <QApplication>
#include <QEvent>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace km36::ui {
namespace {

volatile sig_atomic_t g_stopWrite = -1;

void OnStopSignal(int) {
  // The interrupted code may be reading errno, and write can change it.
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_stopWrite, &byte, 1);  // a full pipe already holds a request
  errno = saved;
}

}  // namespace

// Closes every window that shows after a stop request. Queued: the window
// finishes showing (and whoever showed it gets control back) first.
class CloseWindowsOnStopSignals::LateWindows final : public QObject {
protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(watched);
      if (widget->isWindow()) QMetaObject::invokeMethod(widget, &QWidget::close, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
  }
};

CloseWindowsOnStopSignals::CloseWindowsOnStopSignals() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their default
  g_stopWrite = pipe_[1];
  notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { CloseWindows(); });

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Calls interrupted by the signal elsewhere resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previousTerm_);
  ::sigaction(SIGINT, &action, &previousInt_);
  ::sigaction(SIGHUP, &action, &previousHup_);
}

CloseWindowsOnStopSignals::~CloseWindowsOnStopSignals() {
  if (lateWindows_) QCoreApplication::instance()->removeEventFilter(lateWindows_.get());
  // Still -1 only when pipe2 failed, in which case no handler was installed.
  if (pipe_[0] < 0) return;
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGHUP, &previousHup_, nullptr);
  g_stopWrite = -1;
  notifier_.reset();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void CloseWindowsOnStopSignals::CloseWindows() {
  char bytes[64];
  // Several signals leave several bytes; reading until the nonblocking read fails keeps stale
  // bytes from waking the notifier again.
  while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
  }
  // Installed once; later requests only close windows again.
  if (!lateWindows_) {
    lateWindows_ = std::make_unique<LateWindows>();
    QCoreApplication::instance()->installEventFilter(lateWindows_.get());
  }
  QApplication::closeAllWindows();
}

}  // namespace km36::ui
