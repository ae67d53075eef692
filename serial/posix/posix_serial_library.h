#pragma once
// The serial library over POSIX termios: real serial devices and
// pseudo-terminals, found through a PortSource.
//
// Ports are opened non-blocking and exclusively (TIOCEXCL plus an flock, so a
// second open, here or in another program, finds the port busy) and run raw.
// Nothing here waits, except sio_write for at most its write time-out.
// Modem-line calls on a device without modem lines (a pseudo-terminal) count
// as done.

#include <cstdint>
#include <map>
#include <optional>

#include "serial/posix/port_source.h"
#include "serial/serial_library.h"

namespace km36 {

class PosixSerialLibrary final : public SerialLibrary {
public:
  // The write time-out of a freshly opened port, until one is set.
  static constexpr int32_t kDefaultWriteTimeoutMs = 100;

  explicit PosixSerialLibrary(PortSource ports);
  ~PosixSerialLibrary() override;
  PosixSerialLibrary(const PosixSerialLibrary&) = delete;
  PosixSerialLibrary& operator=(const PosixSerialLibrary&) = delete;

  int32_t sio_open(int32_t port) override;
  int32_t sio_close(int32_t port) override;
  int32_t sio_ioctl(int32_t port, int32_t baudCode, int32_t lineMode) override;
  int32_t sio_flowctrl(int32_t port, int32_t flowBits) override;
  int32_t sio_DTR(int32_t port, int32_t state) override;
  int32_t sio_RTS(int32_t port, int32_t state) override;
  int32_t sio_read(int32_t port, uint8_t* buffer, int32_t length) override;
  int32_t sio_write(int32_t port, const uint8_t* buffer, int32_t length) override;
  int32_t sio_getbaud(int32_t port) override;
  int32_t sio_GetWriteTimeouts(int32_t port, int32_t* totalMs) override;
  int32_t sio_SetWriteTimeouts(int32_t port, int32_t totalMs) override;

  // The ports as the last open found them.
  const PortMap& Ports() const { return ports_.Last(); }

private:
  struct OpenPort {
    int fd = -1;
    int32_t writeTimeoutMs = kDefaultWriteTimeoutMs;
  };

  OpenPort* Find(int32_t port);
  int32_t SetModemLine(int32_t port, int line, int32_t state);

  PortSource ports_;
  std::map<int32_t, OpenPort> open_;
};

namespace termios_bits {

// The termios control-flag bits (c_cflag) for a line mode of the rate table's
// layout: word length in bits 0-1, two stop bits in bit 2, parity enable, even
// and stick in bits 3-5. Stick parity gives mark for odd and space for even.
// Empty for a mode with other bits set.
std::optional<uint32_t> ControlFlagsForLineMode(int32_t lineMode);

// The bits that ControlFlagsForLineMode decides; the rest of c_cflag is kept.
uint32_t LineModeControlMask();

}  // namespace termios_bits

}  // namespace km36
