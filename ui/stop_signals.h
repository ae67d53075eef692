#pragma once
// A request to stop the process closes the console's windows as their close
// boxes do: SIGTERM (a session that ends, `kill`), SIGINT (Ctrl+C in the
// terminal the console was started from) and SIGHUP (that terminal closes).
// The main window unloads and closes its port, and the console ends with its
// last window, as after a click on the close box. The handler only writes a
// byte to a pipe; the windows close on the user-interface thread when its
// event loop sees the byte.
//
// A request stands once made: a window shown after it (the main window that
// a box of its load held up, say) is closed as soon as it shows, so one
// request is always enough.

#include <csignal>
#include <memory>

class QObject;
class QSocketNotifier;

namespace km36::ui {

class CloseWindowsOnStopSignals {
public:
  // One at a time, made after the QApplication, which must outlive it.
  CloseWindowsOnStopSignals();
  // Puts the handlers that stood before back.
  ~CloseWindowsOnStopSignals();
  CloseWindowsOnStopSignals(const CloseWindowsOnStopSignals&) = delete;
  CloseWindowsOnStopSignals& operator=(const CloseWindowsOnStopSignals&) = delete;

private:
  class LateWindows;

  void CloseWindows();

  int pipe_[2] = {-1, -1};
  struct sigaction previousTerm_ {};
  struct sigaction previousInt_ {};
  struct sigaction previousHup_ {};
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<LateWindows> lateWindows_;  // there once a request came
};

}  // namespace km36::ui
