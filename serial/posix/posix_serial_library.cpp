#include "serial/posix/posix_serial_library.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>

#include "serial/port_tables.h"
#include "serial/posix/linux_rate.h"

namespace km36 {

static_assert(sizeof(tcflag_t) == sizeof(uint32_t), "control flags travel as 32-bit values");

namespace {

struct Rate {
  uint32_t bitsPerSecond;
  speed_t constant;  // 0: termios has none, set through termios2
};

// Rate code N is position N of the rate table.
constexpr std::array<Rate, 20> kRates{{
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},     {2400, B2400},
    {4800, B4800},     {7200, 0},         {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
}};

template <typename Call>
auto RetryOnInterrupt(Call call) {
  for (;;) {
    const auto r = call();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

int32_t OpenFailure(int error) {
  switch (error) {
    case EBUSY:
      return sio::kBusy;
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
      return sio::kNoSuchPort;
    default:
      return sio::kSystemError;
  }
}

// Gives up the exclusive hold and the flock, and closes. close() is not
// retried on EINTR: on Linux the descriptor is gone either way.
void Release(int fd) {
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

bool ReadAttributes(int fd, termios& t) {
  return RetryOnInterrupt([&] { return ::tcgetattr(fd, &t); }) == 0;
}

bool WriteAttributes(int fd, const termios& t) {
  return RetryOnInterrupt([&] { return ::tcsetattr(fd, TCSANOW, &t); }) == 0;
}

// What a read or a write of a device that went away fails with.
bool GoneError(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// A hung-up or failed device reports it on a zero-time poll.
bool DeviceGone(int fd) {
  pollfd p{fd, POLLIN, 0};
  const int r = RetryOnInterrupt([&] { return ::poll(&p, 1, 0); });
  return r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

namespace termios_bits {

std::optional<uint32_t> ControlFlagsForLineMode(int32_t lineMode) {
  constexpr int32_t kKnownBits = linemode::kWordLengthMask | linemode::kTwoStopBits | linemode::kParityEnable |
                                 linemode::kEvenParity | linemode::kStickParity;
  if (lineMode < 0 || (lineMode & ~kKnownBits) != 0) return std::nullopt;
  constexpr std::array<tcflag_t, 4> kWordLengths{CS5, CS6, CS7, CS8};
  tcflag_t bits = kWordLengths[static_cast<std::size_t>(lineMode & linemode::kWordLengthMask)];
  if ((lineMode & linemode::kTwoStopBits) != 0) bits |= CSTOPB;
  if ((lineMode & linemode::kParityEnable) != 0) {
    bits |= PARENB;
    if ((lineMode & linemode::kEvenParity) == 0) bits |= PARODD;
    // Stick parity: the parity bit is fixed, mark for "odd" and space for
    // "even", as the UART's line control register has it.
    if ((lineMode & linemode::kStickParity) != 0) bits |= CMSPAR;
  }
  return bits;
}

uint32_t LineModeControlMask() { return CSIZE | CSTOPB | PARENB | PARODD | CMSPAR; }

}  // namespace termios_bits

PosixSerialLibrary::PosixSerialLibrary(PortSource ports, port_holders::Roots holders, ProcessLook look)
    : ports_(std::move(ports)), holders_(std::move(holders)), look_(std::move(look)) {
  if (!look_) look_ = [proc = holders_.proc](dev_t rdev) { return port_holders::OpenElsewhere(proc, rdev); };
}

PosixSerialLibrary::~PosixSerialLibrary() {
  for (auto& [port, open] : open_) LetGo(open);
}

PosixSerialLibrary::OpenPort* PosixSerialLibrary::Find(int32_t port) {
  const auto it = open_.find(port);
  return it == open_.end() ? nullptr : &it->second;
}

PosixSerialLibrary::OpenPort* PosixSerialLibrary::FindLive(int32_t port) {
  OpenPort* p = Find(port);
  return p != nullptr && p->fd >= 0 ? p : nullptr;
}

int32_t PosixSerialLibrary::NotLive(int32_t port) { return Find(port) != nullptr ? sio::kSystemError : sio::kNoSuchPort; }

// The lock file goes first: once the descriptor is closed the kernel may give
// the device's name to another device at once, which must not find our lock.
void PosixSerialLibrary::LetGo(OpenPort& p) {
  p.lock.Remove();
  if (p.fd >= 0) Release(p.fd);
  p.fd = -1;
}

int32_t PosixSerialLibrary::sio_open(int32_t port) {
  if (Find(port) != nullptr) return sio::kBusy;
  const std::string* path = ports_.Look().PathOf(port);
  if (path == nullptr) return sio::kNoSuchPort;

  // Lock files cost little to read and are read before the device is
  // touched at all: even an open changes a real serial port that another
  // program holds (the kernel raises DTR and RTS at every open).
  if (port_holders::LockedElsewhere(*path, holders_.lockFolders)) return sio::kBusy;

  // Then the port is taken before anything else is looked at, and its line
  // is changed only once it is known to be free: a program that opens it in
  // between finds it taken, or is found by the look below.
  //
  // An unprivileged open of a line someone holds exclusively fails here with
  // EBUSY. Otherwise the open leaves the line's settings and waiting input
  // as they are.
  const int fd =
      RetryOnInterrupt([&] { return ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return OpenFailure(errno);

  // A plain close: this descriptor is not the last on a line someone holds,
  // so closing it changes nothing for them.
  if (port_holders::ExclusiveFlagSet(fd)) {
    ::close(fd);
    return sio::kBusy;
  }
  switch (port_holders::TakeFlock(fd)) {
    case port_holders::FlockResult::kTaken:
      break;
    case port_holders::FlockResult::kHeld:
      ::close(fd);
      return sio::kBusy;
    case port_holders::FlockResult::kFailed:
      ::close(fd);
      return sio::kSystemError;
  }
  // Our lock file under the device's own name; another program's live one
  // that came since the look above keeps the port busy. Where the lock
  // folder takes no file of ours, the port is used without one.
  uucp_lock::LockFile lock;
  const std::vector<std::string> names = port_holders::LockNames(*path);
  const bool locked =
      !names.empty() && uucp_lock::Take(holders_.lockFolders, names.front(), lock) == uucp_lock::TakeResult::kHeld;
  if (locked) {
    ::close(fd);
    return sio::kBusy;
  }

  // Fails on anything that is not a terminal, such as a plain file named in
  // the settings by mistake.
  termios t{};
  if (::ioctl(fd, TIOCEXCL) != 0 || !ReadAttributes(fd, t)) {
    lock.Remove();
    Release(fd);
    return sio::kSystemError;
  }
  // Another program that opened the line before us, or while we took it,
  // keeps its settings and waiting input as it left them (a real port's
  // modem lines were raised by our open already).
  if (OpenElsewhere(*path, fd)) {
    lock.Remove();
    Release(fd);
    return sio::kBusy;
  }

  // The port is ours from here. Raw bytes both ways. One byte wanted and no
  // timer: with O_NONBLOCK an empty line reads as EAGAIN, so a read of 0 can
  // only mean a hang-up.
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (!WriteAttributes(fd, t)) {
    lock.Remove();
    Release(fd);
    return sio::kSystemError;
  }
  // Bytes left over from before the open would make a bogus first frame.
  ::tcflush(fd, TCIFLUSH);

  OpenPort& opened = open_[port];
  opened.fd = fd;
  opened.writeTimeoutMs = kDefaultWriteTimeoutMs;
  opened.lock = std::move(lock);
  return sio::kOk;
}

bool PosixSerialLibrary::OpenElsewhere(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const DeviceKey key{path, st.st_rdev, st.st_ino};
  if (freeInRun_ && freeInRun_->count(key) != 0) return false;
  if (look_(st.st_rdev)) return true;
  if (freeInRun_) freeInRun_->insert(key);
  return false;
}

void PosixSerialLibrary::RememberFreePorts(bool on) {
  freeInRun_.reset();
  if (on) freeInRun_.emplace();
}

int32_t PosixSerialLibrary::sio_close(int32_t port) {
  const auto it = open_.find(port);
  if (it == open_.end()) return sio::kOk;
  LetGo(it->second);
  open_.erase(it);
  return sio::kOk;
}

int32_t PosixSerialLibrary::sio_ioctl(int32_t port, int32_t baudCode, int32_t lineMode) {
  OpenPort* p = FindLive(port);
  if (p == nullptr) return NotLive(port);
  if (baudCode < 0 || baudCode >= static_cast<int32_t>(kRates.size())) return sio::kBadArgument;
  const std::optional<uint32_t> frameBits = termios_bits::ControlFlagsForLineMode(lineMode);
  if (!frameBits) return sio::kBadArgument;
  const Rate& rate = kRates[static_cast<std::size_t>(baudCode)];

  termios t{};
  if (!ReadAttributes(p->fd, t)) return sio::kSystemError;
  t.c_cflag &= ~static_cast<tcflag_t>(termios_bits::LineModeControlMask());
  t.c_cflag |= static_cast<tcflag_t>(*frameBits);
  if (rate.constant != 0) {
    ::cfsetispeed(&t, rate.constant);
    ::cfsetospeed(&t, rate.constant);
  }
  if (!WriteAttributes(p->fd, t)) return sio::kSystemError;
  if (rate.constant == 0 && !linux_rate::SetArbitrary(p->fd, rate.bitsPerSecond)) return sio::kSystemError;
  return sio::kOk;
}

int32_t PosixSerialLibrary::sio_flowctrl(int32_t port, int32_t flowBits) {
  OpenPort* p = FindLive(port);
  if (p == nullptr) return NotLive(port);
  constexpr int32_t kKnownBits = flowbits::kCts | flowbits::kRts | flowbits::kTxXonXoff | flowbits::kRxXonXoff;
  if (flowBits < 0 || (flowBits & ~kKnownBits) != 0) return sio::kBadArgument;

  termios t{};
  if (!ReadAttributes(p->fd, t)) return sio::kSystemError;
  // termios has one switch for both hardware lines.
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  if ((flowBits & (flowbits::kCts | flowbits::kRts)) != 0) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  if ((flowBits & flowbits::kTxXonXoff) != 0) t.c_iflag |= IXON;
  if ((flowBits & flowbits::kRxXonXoff) != 0) t.c_iflag |= IXOFF;
  return WriteAttributes(p->fd, t) ? sio::kOk : sio::kSystemError;
}

int32_t PosixSerialLibrary::SetModemLine(int32_t port, int line, int32_t state) {
  OpenPort* p = FindLive(port);
  if (p == nullptr) return NotLive(port);
  const unsigned long request = state != 0 ? TIOCMBIS : TIOCMBIC;
  if (RetryOnInterrupt([&] { return ::ioctl(p->fd, request, &line); }) == 0) return sio::kOk;
  // No modem lines on this device (a pseudo-terminal): nothing to set.
  if (errno == ENOTTY || errno == EINVAL) return sio::kOk;
  return sio::kSystemError;
}

int32_t PosixSerialLibrary::sio_DTR(int32_t port, int32_t state) { return SetModemLine(port, TIOCM_DTR, state); }

int32_t PosixSerialLibrary::sio_RTS(int32_t port, int32_t state) { return SetModemLine(port, TIOCM_RTS, state); }

int32_t PosixSerialLibrary::sio_read(int32_t port, uint8_t* buffer, int32_t length) {
  OpenPort* p = FindLive(port);
  if (p == nullptr) return NotLive(port);
  if (length < 0 || (length > 0 && buffer == nullptr)) return sio::kBadArgument;
  if (length == 0) return 0;

  const ssize_t n = RetryOnInterrupt([&] { return ::read(p->fd, buffer, static_cast<std::size_t>(length)); });
  if (n > 0) return static_cast<int32_t>(n);
  const int error = errno;
  // Readable but no bytes: the device hung up (unplugged, or the far end of a
  // pseudo-terminal closed).
  const bool quiet = n < 0 && (error == EAGAIN || error == EWOULDBLOCK);
  if (n == 0 || (n < 0 && GoneError(error)) || (quiet && DeviceGone(p->fd))) {
    LetGo(*p);
    return sio::kSystemError;
  }
  return quiet ? 0 : sio::kSystemError;
}

int32_t PosixSerialLibrary::sio_write(int32_t port, const uint8_t* buffer, int32_t length) {
  OpenPort* p = FindLive(port);
  if (p == nullptr) return NotLive(port);
  if (length < 0 || (length > 0 && buffer == nullptr)) return sio::kBadArgument;

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(p->writeTimeoutMs);
  int32_t written = 0;
  while (written < length) {
    const ssize_t n = ::write(p->fd, buffer + written, static_cast<std::size_t>(length - written));
    if (n > 0) {
      written += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (GoneError(errno)) LetGo(*p);
      return written > 0 ? written : sio::kSystemError;
    }

    // The device's queue is full: wait for room, but not past the time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd w{p->fd, POLLOUT, 0};
    const int r = ::poll(&w, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
    if (r < 0 && errno != EINTR) return written > 0 ? written : sio::kSystemError;
    if (r > 0 && (w.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      LetGo(*p);
      return written > 0 ? written : sio::kSystemError;
    }
  }
  return written;
}

int32_t PosixSerialLibrary::sio_getbaud(int32_t port) {
  OpenPort* p = FindLive(port);
  if (p == nullptr) return NotLive(port);
  uint32_t rate = 0;
  if (!linux_rate::ReadOutput(p->fd, rate)) return sio::kSystemError;
  return static_cast<int32_t>(std::min<uint32_t>(rate, INT32_MAX));
}

int32_t PosixSerialLibrary::sio_GetWriteTimeouts(int32_t port, int32_t* totalMs) {
  OpenPort* p = Find(port);
  if (p == nullptr) return sio::kNoSuchPort;
  if (totalMs == nullptr) return sio::kBadArgument;
  *totalMs = p->writeTimeoutMs;
  return sio::kOk;
}

int32_t PosixSerialLibrary::sio_SetWriteTimeouts(int32_t port, int32_t totalMs) {
  OpenPort* p = Find(port);
  if (p == nullptr) return sio::kNoSuchPort;
  if (totalMs < 0) return sio::kBadArgument;
  p->writeTimeoutMs = totalMs;
  return sio::kOk;
}

}  // namespace km36
