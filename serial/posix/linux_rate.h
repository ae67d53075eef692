#pragma once
// Line rates through the Linux termios2 interface, which takes any whole rate
// (7200 bit/s has no classic termios constant). Kept apart because the
// kernel's termios header and the C library's cannot share a file.

#include <cstdint>

namespace km36::linux_rate {

// Sets output and input rate of the open tty `fd` to `rate` bits per second,
// leaving every other setting as it is. False, with errno set, on failure.
bool SetArbitrary(int fd, uint32_t rate);

// The output rate the tty runs at, in bits per second. False, with errno set,
// on failure.
bool ReadOutput(int fd, uint32_t& rate);

}  // namespace km36::linux_rate
