#include "ui/stop_signals.h"

#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace km36::ui {
namespace {

volatile sig_atomic_t g_stopWrite = -1;

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_stopWrite, &byte, 1);  // a full pipe already holds a request
  errno = saved;
}

}  // namespace

CloseWindowsOnStopSignals::CloseWindowsOnStopSignals() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their default
  g_stopWrite = pipe_[1];
  notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { CloseWindows(); });

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previousTerm_);
  ::sigaction(SIGINT, &action, &previousInt_);
}

CloseWindowsOnStopSignals::~CloseWindowsOnStopSignals() {
  if (pipe_[0] < 0) return;
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  ::sigaction(SIGINT, &previousInt_, nullptr);
  g_stopWrite = -1;
  notifier_.reset();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void CloseWindowsOnStopSignals::CloseWindows() {
  char bytes[64];
  while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
  }
  QApplication::closeAllWindows();
}

}  // namespace km36::ui
