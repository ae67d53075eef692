#pragma once
// A console that opens a line, takes it exclusively as the termios layer
// does, and is killed with SIGKILL before it can let go: the kernel keeps
// the exclusive flag for as long as the pseudo-terminal's master is open.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace km36::test {

// True once the console held the line and is gone.
inline bool KillAConsoleHolding(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  const pid_t console = ::fork();
  if (console == 0) {
    // Only async-signal-safe calls here: the test may run threads.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  bool held = false;
  if (console > 0) {
    ::close(ready[1]);
    ready[1] = -1;
    char byte = 0;
    held = ::read(ready[0], &byte, 1) == 1;  // end of file: the child gave up
    ::kill(console, SIGKILL);
    ::waitpid(console, nullptr, 0);
  }
  ::close(ready[0]);
  if (ready[1] >= 0) ::close(ready[1]);
  return held;
}

}  // namespace km36::test
