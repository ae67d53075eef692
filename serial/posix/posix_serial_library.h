#pragma once
// The serial library over POSIX termios: real serial devices and
// pseudo-terminals, found through a PortSource.
//
// A port that another program holds (see port_holders.h) is busy and left
// alone: the open reads the lock files first, then takes the port (held
// exclusively: TIOCEXCL, an flock and a UUCP lock file where the lock folder
// lets it write one, so that a second open, here or in another program,
// finds it busy), then looks for other programs' descriptors on it, and only
// when there are none sets the line raw and drops what waited on it. A port
// found busy then is let go as it was. Nothing here waits, except sio_write
// for at most its write time-out, and the take-over of a stale lock file
// while another console takes over one in the same folder (about 100 ms at
// most).
// Modem-line calls on a device without modem lines (a pseudo-terminal) count
// as done.
//
// When a read or a write shows that the device went away (hang-up, EIO,
// ENXIO, ENODEV), its descriptor and lock file are let go at once, so that
// the kernel can give its name to the device when it comes back. The port
// stays open as far as the caller knows: every later call on it fails until
// sio_close.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "serial/posix/port_holders.h"
#include "serial/posix/port_source.h"
#include "serial/posix/uucp_lock.h"
#include "serial/serial_library.h"

namespace km36 {

class PosixSerialLibrary final : public SerialLibrary {
public:
  // The write time-out of a freshly opened port, until one is set.
  static constexpr int32_t kDefaultWriteTimeoutMs = 100;

  // The look through other processes' descriptors for the device `rdev`:
  // true when another program has it open.
  using ProcessLook = std::function<bool(dev_t rdev)>;

  // `holders`: where to look for other programs' holds and to leave lock
  // files (port_holders::Roots{} for the system's own; tests give theirs).
  // `look`: the look at other processes, port_holders::OpenElsewhere on
  // `holders.proc` unless a test gives one that acts or counts while it looks.
  PosixSerialLibrary(PortSource ports, port_holders::Roots holders, ProcessLook look = nullptr);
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
  void RememberFreePorts(bool on) override;

  // The ports as the last open found them.
  const PortMap& Ports() const { return ports_.Last(); }

private:
  struct OpenPort {
    int fd = -1;  // -1 once the device has gone away
    int32_t writeTimeoutMs = kDefaultWriteTimeoutMs;
    uucp_lock::LockFile lock;
  };

  OpenPort* Find(int32_t port);
  // The port's descriptor, or nullptr when it is not open or its device is
  // gone.
  OpenPort* FindLive(int32_t port);
  // The failure for a port FindLive did not give: not open, or gone.
  int32_t NotLive(int32_t port);
  // The device went away: let go of its descriptor and lock file now.
  static void LetGo(OpenPort& p);
  int32_t SetModemLine(int32_t port, int line, int32_t state);

  // A device as the run remembers it: its path, its number, and its node,
  // which a device plugged in again gets new.
  using DeviceKey = std::tuple<std::string, dev_t, ino_t>;

  // The look at other processes, skipped for a device this run found free.
  bool OpenElsewhere(const std::string& path, int fd);

  PortSource ports_;
  port_holders::Roots holders_;
  ProcessLook look_;
  std::map<int32_t, OpenPort> open_;
  // Devices found free in auto-find's run; empty while no run is on.
  std::optional<std::set<DeviceKey>> freeInRun_;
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
