#pragma once
// A request to stop the process closes the console's windows as their close
// boxes do: SIGTERM (a session that ends, `kill`) and SIGINT (Ctrl+C in the
// terminal the console was started from). The main window unloads and closes
// its port, and the console ends with its last window, as after a click on
// the close box. The handler only writes a byte to a pipe; the windows close
// on the user-interface thread when its event loop sees the byte. A request
// that comes while the main window is still loading closes what is open
// then; another request closes the rest.

#include <csignal>
#include <memory>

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
  void CloseWindows();

  int pipe_[2] = {-1, -1};
  struct sigaction previousTerm_ {};
  struct sigaction previousInt_ {};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace km36::ui
