#include "tools/pty_module_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "serial/posix/linux_rate.h"

namespace km36::tools {
namespace {

constexpr uint8_t kFramingErrorByte = 0x00;

uint64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Sets up a fresh pseudo-terminal: raw at 9600 bit/s, and a watch on its
// device side's opens (-1 where there is none).
bool SetUpPty(const PtyPair& pty, int& opens, std::string& error) {
  if (!pty.Ready()) {
    error = pty.Error();
    return false;
  }
  termios t{};
  if (::tcgetattr(pty.Master(), &t) != 0) {
    error = Reason("tcgetattr");
    return false;
  }
  // Raw until the console sets its own mode: no echo, no line editing. Set
  // through the master, which acts on the device side's settings; they stay
  // while the master is open, also between the console's opens.
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  ::cfsetispeed(&t, B9600);
  ::cfsetospeed(&t, B9600);
  if (::tcsetattr(pty.Master(), TCSANOW, &t) != 0) {
    error = Reason("tcsetattr");
    return false;
  }
  opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (opens >= 0 && ::inotify_add_watch(opens, pty.Path().c_str(), IN_OPEN) < 0) {
    ::close(opens);
    opens = -1;
  }
  return true;
}

}  // namespace

PtyModuleServer::PtyModuleServer(sim::Km36Module& module) : module_(module), originNs_(MonotonicNs()) {}

PtyModuleServer::~PtyModuleServer() {
  if (opens_ >= 0) ::close(opens_);
}

bool PtyModuleServer::Open(std::string& error) {
  pty_.emplace();
  if (!SetUpPty(*pty_, opens_, error)) return false;
  master_ = pty_->Master();
  return true;
}

const std::string& PtyModuleServer::Path() const {
  static const std::string kNone;
  return pty_ ? pty_->Path() : kNone;
}

uint64_t PtyModuleServer::NowUs() const { return (MonotonicNs() - originNs_) / 1000u; }

// The master side reads the slave's settings: those the console set.
int32_t PtyModuleServer::ConsoleRate() const {
  termios t{};
  if (::tcgetattr(master_, &t) != 0) return 0;
  if ((t.c_cflag & CSIZE) != CS8 || (t.c_cflag & (PARENB | CSTOPB)) != 0) return 0;
  uint32_t rate = 0;
  if (!linux_rate::ReadOutput(master_, rate) || rate > INT32_MAX) return 0;
  return static_cast<int32_t>(rate);
}

// The bytes the console wrote go out one after another at its rate, from now
// or from the end of what it sent before.
void PtyModuleServer::TakeConsoleBytes(uint64_t nowUs) {
  std::array<uint8_t, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(master_, chunk.data(), chunk.size());
    if (n <= 0) return;  // drained, or EIO: nobody has the device side open
    const int32_t rate = ConsoleRate();
    const uint64_t startUs = consoleLineFreeUs_ > nowUs ? consoleLineFreeUs_ : nowUs;
    for (ssize_t i = 0; i < n; ++i) {
      const uint64_t atUs = startUs + sim::WireTimeUs(static_cast<uint64_t>(i) + 1, rate);
      toModule_.push_back({atUs, rate, chunk[static_cast<std::size_t>(i)]});
    }
    consoleLineFreeUs_ = startUs + sim::WireTimeUs(static_cast<uint64_t>(n), rate);
  }
}

void PtyModuleServer::Step(uint64_t nowUs) {
  while (!toModule_.empty() && toModule_.front().atUs <= nowUs) {
    const TimedByte b = toModule_.front();
    toModule_.pop_front();
    module_.Receive(b.byte, b.rate, b.atUs);
  }
  for (const sim::Km36Module::Transmission& t : module_.Poll(nowUs)) {
    for (std::size_t i = 0; i < t.bytes.size(); ++i) {
      toConsole_.push_back({t.startUs + sim::WireTimeUs(i + 1, t.rate), t.rate, t.bytes[i]});
    }
  }
  if (toConsole_.empty() || toConsole_.front().atUs > nowUs) return;
  const int32_t consoleRate = ConsoleRate();
  std::vector<uint8_t> due;
  while (!toConsole_.empty() && toConsole_.front().atUs <= nowUs) {
    const TimedByte& b = toConsole_.front();
    due.push_back(b.rate == consoleRate ? b.byte : kFramingErrorByte);
    toConsole_.pop_front();
  }
  // A full input queue on the console's side loses bytes, as a UART would.
  const ssize_t written = ::write(master_, due.data(), due.size());
  (void)written;
}

int64_t PtyModuleServer::UsUntilDue(uint64_t nowUs) const {
  uint64_t next = UINT64_MAX;
  if (!toModule_.empty()) next = std::min(next, toModule_.front().atUs);
  if (!toConsole_.empty()) next = std::min(next, toConsole_.front().atUs);
  if (const auto deadline = module_.NextDeadlineUs()) next = std::min(next, *deadline);
  if (next == UINT64_MAX) return -1;
  return next <= nowUs ? 0 : static_cast<int64_t>(next - nowUs);
}

bool PtyModuleServer::DeviceSideClosed() const {
  pollfd p{master_, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

// The flag is read on a descriptor of the device side's own, opened through
// the master: an unprivileged open fails with EBUSY while the flag is set,
// a privileged one reads it. A console that opened the device meanwhile and
// set the flag itself still has it open: only a closed device counts.
bool PtyModuleServer::LeftExclusive() const {
  const int peer = ::ioctl(master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  bool exclusive = false;
  if (peer < 0) {
    exclusive = errno == EBUSY;
  } else {
    int flag = 0;
    exclusive = ::ioctl(peer, TIOCGEXCL, &flag) == 0 && flag != 0;
    ::close(peer);
  }
  DrainOpens();  // our own open is no console's
  return exclusive && DeviceSideClosed();
}

bool PtyModuleServer::Renew() {
  std::optional<PtyPair> fresh(std::in_place);
  int freshOpens = -1;
  std::string error;
  if (!SetUpPty(*fresh, freshOpens, error)) return false;
  std::swap(pty_, fresh);
  std::swap(opens_, freshOpens);
  master_ = pty_->Master();
  // What was on its way over the old line is lost with it.
  toModule_.clear();
  toConsole_.clear();
  consoleLineFreeUs_ = 0;
  if (renewed_) renewed_(pty_->Path());
  // Only now the old one goes.
  if (freshOpens >= 0) ::close(freshOpens);
  fresh.reset();
  return true;
}

void PtyModuleServer::DrainOpens() const {
  if (opens_ < 0) return;
  std::array<char, 4096> events{};
  while (::read(opens_, events.data(), events.size()) > 0) {
  }
}

bool PtyModuleServer::Serve(int stopFd) {
  // Where opens cannot be watched, a closed device side is looked at this
  // often.
  constexpr int64_t kClosedLookUs = 10'000;
  // The device side was open, or an open was noted, since the last look at
  // how it was let go.
  bool held = false;
  for (;;) {
    const uint64_t nowUs = NowUs();
    Step(nowUs);
    bool closed = DeviceSideClosed();
    if (closed && std::exchange(held, false)) {
      if (LeftExclusive()) {
        if (!Renew()) return false;
        closed = false;  // nobody has opened the fresh one yet
      } else {
        // The look drained the opens it made itself, and with them any a
        // console made meanwhile: whether the device side is open is asked
        // again rather than waited for.
        closed = DeviceSideClosed();
      }
    }
    held = held || !closed;
    int64_t waitUs = UsUntilDue(NowUs());
    // The master, or while the device side is closed what tells of its next
    // open; and the stop.
    std::array<pollfd, 2> fds{{{master_, POLLIN, 0}, {stopFd, POLLIN, 0}}};
    if (closed) {
      fds[0].fd = opens_;  // -1 where there is no watch: ppoll passes over it
      if (opens_ < 0 && (waitUs < 0 || waitUs > kClosedLookUs)) waitUs = kClosedLookUs;
    }
    timespec timeout{};
    timespec* wait = nullptr;
    if (waitUs >= 0) {
      timeout.tv_sec = static_cast<time_t>(waitUs / 1'000'000);
      timeout.tv_nsec = static_cast<long>(waitUs % 1'000'000) * 1000;
      wait = &timeout;
    }
    const nfds_t count = stopFd >= 0 ? 2 : 1;
    const int r = ::ppoll(fds.data(), count, wait, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 2 && fds[1].revents != 0) return true;
    if (closed) {
      // Opens noted; whether the device side is open now is looked at again.
      if ((fds[0].revents & POLLIN) != 0) {
        DrainOpens();
        held = true;
      }
      continue;
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
    if ((fds[0].revents & POLLIN) != 0) TakeConsoleBytes(NowUs());
  }
}

}  // namespace km36::tools
