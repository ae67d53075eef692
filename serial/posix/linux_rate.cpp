#include "serial/posix/linux_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace km36::linux_rate {
namespace {

int IoctlRetrying(int fd, unsigned long request, termios2* t) {
  int r = 0;
  do {
    r = ::ioctl(fd, request, t);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

bool SetArbitrary(int fd, uint32_t rate) {
  termios2 t{};
  if (IoctlRetrying(fd, TCGETS2, &t) < 0) return false;
  // An input-rate field of zero makes the input follow the output rate.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER;
  t.c_ospeed = rate;
  t.c_ispeed = rate;
  return IoctlRetrying(fd, TCSETS2, &t) == 0;
}

bool ReadOutput(int fd, uint32_t& rate) {
  termios2 t{};
  if (IoctlRetrying(fd, TCGETS2, &t) < 0) return false;
  // The kernel fills in the rate in bits per second for the classic
  // constants too (B134 reads as 134).
  rate = t.c_ospeed;
  return true;
}

}  // namespace km36::linux_rate
