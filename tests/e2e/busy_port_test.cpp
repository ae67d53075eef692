// Ports that other programs hold, and devices that go away, over real
// pseudo-terminals and real processes. The test keeps only the master side
// of each line; another program is a child process that opens the device
// side, sets a line mode of its own and holds the line as a terminal program
// would. Lock files go to a folder of the test's own.

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "autodetect/cAutoComm.h"
#include "serial/cComm.h"
#include "serial/posix/posix_serial_library.h"
#include "sim/virtual_clock.h"
#include "tests/e2e/pty_master.h"

namespace km36 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Generous: these bounds only stop a broken test from hanging.
constexpr auto kPatience = std::chrono::seconds(5);

std::string Hdb(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

std::string Binary(pid_t pid) {
  const int32_t value = pid;
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

std::optional<std::string> ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads exactly `size` bytes from a pipe, or fails after the patience.
bool ReadFully(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  const auto deadline = Clock::now() + kPatience;
  while (size > 0) {
    pollfd w{fd, POLLIN, 0};
    if (::poll(&w, 1, 100) <= 0) {
      if (Clock::now() > deadline) return false;
      continue;
    }
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// How many of this process's descriptors are open on `path`, also once the
// device node is gone (the kernel then shows the path marked as deleted).
int OwnDescriptorsOn(const std::string& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target == path || target == path + " (deleted)") ++count;
  }
  return count;
}

// In a child: closes every descriptor from 3 on but those named.
void CloseAllBut(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (const int fd : keep) {
    if (fd > int(from)) ::close_range(from, unsigned(fd) - 1, 0);
    from = std::max(from, unsigned(fd) + 1);
  }
  ::close_range(from, ~0U, 0);
}

using Line = test::PtyMaster;

// A program of the test's in a child process, spoken to over two pipes: the
// test asks on one and the child tells on the other. The asking end's close
// is the child's cue to end; the child is waited for when this goes.
class ChildProgram {
public:
  // `run` gets the child's ends (ask, tell) and never returns.
  template <typename Run>
  explicit ChildProgram(Run run) {
    int ask[2];
    int tell[2];
    if (::pipe2(ask, O_CLOEXEC) != 0 || ::pipe2(tell, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ask[1]);
      ::close(tell[0]);
      run(ask[0], tell[1]);
    }
    ::close(ask[0]);
    ::close(tell[1]);
    ask_ = ask[1];
    tell_ = tell[0];
  }
  ~ChildProgram() {
    if (ask_ >= 0) ::close(ask_);
    if (tell_ >= 0) ::close(tell_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t Pid() const { return pid_; }
  int Ask() const { return ask_; }
  int Tell() const { return tell_; }

private:
  pid_t pid_ = -1;
  int ask_ = -1;
  int tell_ = -1;
};

// What the holding program sees of its line.
struct LineView {
  termios settings{};
  int queued = 0;
  std::string taken;  // the queued bytes, where it read them
};

// Another program on a line's device side, in a child process: opens the
// device plainly, sets its own line mode (1200 bit/s, two stop bits, a read
// timer, XON/XOFF) and holds the line as asked. It answers the test's
// questions about its line until the test lets it go.
class HoldingProgram {
public:
  enum Hold : unsigned { kPlainOpen = 0, kExclusiveFlag = 1, kFlock = 2 };

  // `descriptor`: one on the device that the program takes up in place of an
  // open of its own.
  HoldingProgram(const std::string& path, unsigned hold, int descriptor = -1)
      : child_([&](int ask, int tell) { Run(path, hold, descriptor, ask, tell); }) {
    char ready = 0;
    ready_ = ReadFully(child_.Tell(), &ready, 1) && ready == 'R';
  }

  bool Ready() const { return ready_; }
  pid_t Pid() const { return child_.Pid(); }

  // The line as the program sees it; with `take`, it reads what waits.
  std::optional<LineView> Look(bool take) {
    const char question = take ? 't' : 'l';
    if (::write(child_.Ask(), &question, 1) != 1) return std::nullopt;
    LineView view;
    int takenSize = 0;
    const int tell = child_.Tell();
    if (!ReadFully(tell, &view.settings, sizeof view.settings) || !ReadFully(tell, &view.queued, sizeof(int)) ||
        !ReadFully(tell, &takenSize, sizeof takenSize) || takenSize < 0) {
      return std::nullopt;
    }
    view.taken.resize(static_cast<std::size_t>(takenSize));
    if (!ReadFully(tell, view.taken.data(), view.taken.size())) return std::nullopt;
    return view;
  }

private:
  [[noreturn]] static void Run(const std::string& path, unsigned hold, int descriptor, int ask, int tell) {
    // What the test holds (the line's master among it) is not this program's.
    CloseAllBut({ask, tell, descriptor});
    const int fd = descriptor >= 0 ? descriptor : ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) ::_exit(1);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B1200);
    ::cfsetospeed(&t, B1200);
    t.c_cflag |= CSTOPB | CLOCAL | CREAD;
    t.c_iflag |= IXON;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 7;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) ::_exit(1);
    if ((hold & kExclusiveFlag) != 0 && ::ioctl(fd, TIOCEXCL) != 0) ::_exit(1);
    if ((hold & kFlock) != 0 && ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::write(tell, "R", 1) != 1) ::_exit(1);
    char question = 0;
    while (::read(ask, &question, 1) == 1) {
      termios now{};
      ::tcgetattr(fd, &now);
      int queued = -1;
      ::ioctl(fd, FIONREAD, &queued);
      std::array<char, 4096> taken{};
      int takenSize = 0;
      if (question == 't' && queued > 0) {
        const ssize_t n = ::read(fd, taken.data(), std::min<std::size_t>(taken.size(), std::size_t(queued)));
        takenSize = n > 0 ? static_cast<int>(n) : 0;
      }
      if (::write(tell, &now, sizeof now) != sizeof now || ::write(tell, &queued, sizeof queued) != sizeof queued ||
          ::write(tell, &takenSize, sizeof takenSize) != sizeof takenSize ||
          ::write(tell, taken.data(), std::size_t(takenSize)) != takenSize) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }

  ChildProgram child_;
  bool ready_ = false;
};

// One end of a virtual serial pair, as socat makes it, in a child process:
// it holds a pseudo-terminal's master and its device side (so that the line
// stays up while nobody else has it open) and sends back whatever arrives
// on the line, until the test lets it go.
class FarEndProgram {
public:
  FarEndProgram() : child_([](int ask, int tell) { Run(ask, tell); }) {
    std::array<char, 128> name{};
    if (ReadFully(child_.Tell(), name.data(), name.size())) path_ = name.data();
  }

  // The device side, empty when the program did not come up.
  const std::string& Path() const { return path_; }

private:
  [[noreturn]] static void Run(int ask, int tell) {
    CloseAllBut({ask, tell});
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    std::array<char, 128> name{};
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name.data(), name.size() - 1) != 0) {
      ::_exit(1);
    }
    const int device = ::open(name.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (device < 0 || ::tcgetattr(device, &t) != 0) ::_exit(1);
    ::cfmakeraw(&t);  // no echo of its own
    if (::tcsetattr(device, TCSANOW, &t) != 0) ::_exit(1);
    if (::write(tell, name.data(), name.size()) != ssize_t(name.size())) ::_exit(1);
    std::array<pollfd, 2> wait{{{master, POLLIN, 0}, {ask, POLLIN, 0}}};
    std::array<char, 256> chunk{};
    while (::poll(wait.data(), wait.size(), -1) >= 0 && wait[1].revents == 0) {
      const ssize_t n = ::read(master, chunk.data(), chunk.size());
      if (n > 0 && ::write(master, chunk.data(), std::size_t(n)) != n) ::_exit(1);
    }
    ::_exit(0);
  }

  ChildProgram child_;
  std::string path_;
};

class BusyPortTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(lockFolder_);
    fs::create_directories(hiddenProc_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The system's processes, or none: as if each belonged to another user.
  port_holders::Roots Roots(bool processesSeen) const {
    return {processesSeen ? fs::path("/proc") : hiddenProc_, {lockFolder_}};
  }
  // Named as terminal programs name it: LCK..pts_3 for /dev/pts/3.
  fs::path LockOf(const Line& line) const { return lockFolder_ / ("LCK..pts_" + line.Name()); }

  const fs::path root_ = fs::temp_directory_path() / ("km36_busy_port_test_" + std::to_string(::getpid()));
  const fs::path lockFolder_ = root_ / "lock";
  const fs::path hiddenProc_ = root_ / "no-processes";
  sim::VirtualClock clock_;
  std::unique_ptr<Timer> timer_ = clock_.CreateTimer();
};

TEST_F(BusyPortTest, APortAnotherProgramHoldsIsNeitherListedNorOpenedNorTouched) {
  enum class Lock { kNone, kLive, kLiveBinary, kStale, kGarbage };
  struct Case {
    const char* what;
    std::optional<unsigned> hold;  // empty: no program has the line open
    bool processesSeen;            // false: only the other checks can find the program
    Lock lock;
    bool busy;
  };
  const Case cases[] = {
      {"nothing holds the device", std::nullopt, true, Lock::kNone, false},
      {"a plain open", HoldingProgram::kPlainOpen, true, Lock::kNone, true},
      {"the exclusive flag", HoldingProgram::kExclusiveFlag, false, Lock::kNone, true},
      {"an flock", HoldingProgram::kFlock, false, Lock::kNone, true},
      {"a live lock file", HoldingProgram::kPlainOpen, false, Lock::kLive, true},
      {"a live lock file with a binary id", HoldingProgram::kPlainOpen, false, Lock::kLiveBinary, true},
      {"a stale lock file", std::nullopt, true, Lock::kStale, false},
      {"a lock file with garbage in it", std::nullopt, true, Lock::kGarbage, false},
  };
  const std::string pending = "typed before the console came";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Line line;
    ASSERT_TRUE(line.Ready());
    std::unique_ptr<HoldingProgram> program;
    if (c.hold) {
      program = std::make_unique<HoldingProgram>(line.Path(), *c.hold);
      ASSERT_TRUE(program->Ready());
    }
    std::optional<std::string> lock;
    switch (c.lock) {
      case Lock::kNone:
        break;
      case Lock::kLive:
        lock = Hdb(program->Pid());
        break;
      case Lock::kLiveBinary:
        lock = Binary(program->Pid());
        break;
      case Lock::kStale:
        lock = Hdb(DeadPid());
        break;
      case Lock::kGarbage:
        lock = "ttyUSB0 is mine\n";
        break;
    }
    if (lock) std::ofstream(LockOf(line), std::ios::binary) << *lock;

    std::optional<LineView> before;
    if (program) {
      ASSERT_TRUE(line.Write(Bytes(pending.begin(), pending.end())));
      const auto deadline = Clock::now() + kPatience;
      do {
        before = program->Look(false);
        ASSERT_TRUE(before);
      } while (before->queued != int(pending.size()) && Clock::now() < deadline);
      ASSERT_EQ(before->queued, int(pending.size()));
    }

    PosixSerialLibrary library(PortMap::FromList({{1, line.Path()}}), Roots(c.processesSeen));
    cComm comm(library, clock_);
    comm.InitObject(*timer_);
    std::vector<int32_t> list;
    EXPECT_EQ(comm.GetComPortList(list), c.busy ? 0 : 1) << "listed";
    EXPECT_EQ(library.sio_open(1), c.busy ? sio::kBusy : sio::kOk) << "opened";

    if (program) {
      const std::optional<LineView> after = program->Look(true);
      ASSERT_TRUE(after);
      EXPECT_EQ(std::memcmp(&after->settings, &before->settings, sizeof(termios)), 0) << "the line's settings";
      EXPECT_EQ(after->taken, pending) << "the input that waited";
    }
    if (c.busy) {
      EXPECT_EQ(ReadFile(LockOf(line)), lock) << "the holder's lock file, or none";
    } else {
      EXPECT_EQ(ReadFile(LockOf(line)), Hdb(::getpid())) << "the console's lock file in place of any stale one";
      library.sio_close(1);
      EXPECT_FALSE(fs::exists(LockOf(line)));
    }
  }
}

TEST_F(BusyPortTest, TheConsolesOwnHoldIsVisibleToAnotherProgram) {
  Line line;
  ASSERT_TRUE(line.Ready());
  PosixSerialLibrary library(PortMap::FromList({{1, line.Path()}}), Roots(true));
  ASSERT_EQ(library.sio_open(1), sio::kOk);
  EXPECT_EQ(ReadFile(LockOf(line)), Hdb(::getpid()));

  // What another program finds when it tries the device.
  struct Seen {
    int openError = 0;       // an unprivileged open fails on the exclusive flag
    int exclusive = -1;      // a privileged one gets through and reads the flag
    int flockError = 0;
    int32_t secondConsole = 0;  // a console in that program
  };
  const auto look = [&] {
    int tell[2];
    if (::pipe(tell) != 0) return Seen{};
    const pid_t child = ::fork();
    if (child == 0) {
      Seen seen;
      const int fd = ::open(line.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) {
        seen.openError = errno;
      } else {
        ::ioctl(fd, TIOCGEXCL, &seen.exclusive);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) seen.flockError = errno;
        ::close(fd);
      }
      seen.secondConsole = PosixSerialLibrary(PortMap::FromList({{1, line.Path()}}), Roots(true)).sio_open(1);
      (void)!::write(tell[1], &seen, sizeof seen);
      ::_exit(0);
    }
    ::close(tell[1]);
    Seen seen;
    EXPECT_TRUE(ReadFully(tell[0], &seen, sizeof seen));
    ::close(tell[0]);
    ::waitpid(child, nullptr, 0);
    return seen;
  };

  const Seen held = look();
  if (held.openError == 0) {
    EXPECT_EQ(held.exclusive, 1) << "the exclusive flag";
    EXPECT_EQ(held.flockError, EWOULDBLOCK) << "the flock";
  } else {
    EXPECT_EQ(held.openError, EBUSY);
  }
  EXPECT_EQ(held.secondConsole, sio::kBusy);

  library.sio_close(1);
  EXPECT_FALSE(fs::exists(LockOf(line))) << "the lock file after the close";
  const Seen free = look();
  EXPECT_EQ(free.openError, 0);
  EXPECT_EQ(free.exclusive, 0);
  EXPECT_EQ(free.flockError, 0);
  EXPECT_EQ(free.secondConsole, sio::kOk);
}

// Even an open changes a real serial port that another program holds (the
// kernel raises its modem lines), so a live lock file keeps the console from
// opening the device at all.
TEST_F(BusyPortTest, ALiveLockFileKeepsTheDeviceUnopened) {
  Line line;
  ASSERT_TRUE(line.Ready());
  HoldingProgram program(line.Path(), HoldingProgram::kPlainOpen);
  ASSERT_TRUE(program.Ready());
  std::ofstream(LockOf(line)) << Hdb(program.Pid());
  const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  ASSERT_GE(::inotify_add_watch(opens, line.Path().c_str(), IN_OPEN), 0);

  PosixSerialLibrary library(PortMap::FromList({{1, line.Path()}}), Roots(false));
  EXPECT_EQ(library.sio_open(1), sio::kBusy);
  std::array<char, 4096> events{};
  EXPECT_LT(::read(opens, events.data(), events.size()), 0) << "the device was opened";
  ::close(opens);
}

TEST_F(BusyPortTest, TheLockFileGoesWithTheLibrary) {
  Line line;
  ASSERT_TRUE(line.Ready());
  {
    PosixSerialLibrary library(PortMap::FromList({{1, line.Path()}}), Roots(true));
    ASSERT_EQ(library.sio_open(1), sio::kOk);
    EXPECT_TRUE(fs::exists(LockOf(line)));
  }
  EXPECT_FALSE(fs::exists(LockOf(line)));
}

TEST_F(BusyPortTest, APortIsUsedWithoutALockFileWhereNoneCanBeWritten) {
  Line line;
  ASSERT_TRUE(line.Ready());
  PosixSerialLibrary library(PortMap::FromList({{1, line.Path()}}), {"/proc", {root_ / "no-such-folder"}});
  ASSERT_EQ(library.sio_open(1), sio::kOk);
  const Bytes frame{1, 2, 3};
  EXPECT_EQ(library.sio_write(1, frame.data(), 3), 3);
  EXPECT_EQ(line.Read(3), frame);
}

// The far side goes away while the port class has the port open; a new
// device comes up under the same path (a link, as a settings file names a
// USB adapter).
TEST_F(BusyPortTest, AVanishedDeviceIsLetGoAtTheFailedReadAndItsSuccessorOpens) {
  auto first = std::make_unique<Line>();
  ASSERT_TRUE(first->Ready());
  const std::string firstPath = first->Path();
  const fs::path link = root_ / "com1";
  fs::create_symlink(firstPath, link);
  PosixSerialLibrary library(PortMap::FromList({{1, link.string()}}), Roots(true));
  cComm comm(library, clock_);
  comm.InitObject(*timer_);
  int frames = 0;
  const Connection counting = comm.OnComm.Connect([&] { ++frames; });

  ASSERT_EQ(comm.OpenComm(1, 9600), cComm::kOpened);
  const fs::path firstLock = LockOf(*first);
  EXPECT_EQ(OwnDescriptorsOn(firstPath), 1);
  EXPECT_TRUE(fs::exists(firstLock));

  first->CloseMaster();
  EXPECT_EQ(OwnDescriptorsOn(firstPath), 1) << "nothing has shown the loss yet";
  clock_.RunForMs(50);  // the poll whose read fails
  EXPECT_EQ(OwnDescriptorsOn(firstPath), 0) << "the descriptor is let go";
  EXPECT_FALSE(fs::exists(firstLock)) << "and the lock file with it";
  EXPECT_TRUE(comm.PortOpen()) << "the port class keeps its state";
  std::array<uint8_t, 8> buffer{};
  EXPECT_LT(library.sio_write(1, buffer.data(), 8), 0);
  EXPECT_LT(library.sio_read(1, buffer.data(), 8), 0);
  EXPECT_LT(library.sio_ioctl(1, 12, 3), 0);
  EXPECT_EQ(library.sio_open(1), sio::kBusy) << "still open until closed";
  first.reset();

  Line second;
  ASSERT_TRUE(second.Ready());
  fs::remove(link);
  fs::create_symlink(second.Path(), link);
  comm.CloseComm();
  ASSERT_EQ(comm.OpenComm(1, 9600), cComm::kOpened);
  EXPECT_TRUE(fs::exists(LockOf(second)));

  const Bytes request{0x00, 0x03, 0x00, 0x28, 0x00, 0x01, 0x04, 0x13};
  comm.SendData(request);
  EXPECT_EQ(second.Read(request.size()), request);
  const Bytes reply{0x00, 0x03, 0x02, 0x01, 0x02, 0x05, 0x05};
  ASSERT_TRUE(second.Write(reply));
  const auto deadline = Clock::now() + kPatience;
  while (frames == 0 && Clock::now() < deadline) {
    clock_.RunForMs(50);
    ::poll(nullptr, 0, 1);
  }
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(comm.GetData(), reply);
}

TEST_F(BusyPortTest, AVirtualSerialPairsOwnEndIsNoHolderButAnotherProgramOnItIs) {
  FarEndProgram pair;
  ASSERT_FALSE(pair.Path().empty());
  const fs::path link = root_ / "A";  // as the pair names its end
  fs::create_symlink(pair.Path(), link);
  PosixSerialLibrary library(PortMap::FromList({{1, link.string()}}), Roots(true));
  cComm comm(library, clock_);
  comm.InitObject(*timer_);
  int frames = 0;
  const Connection counting = comm.OnComm.Connect([&] { ++frames; });

  std::vector<int32_t> list;
  EXPECT_EQ(comm.GetComPortList(list), 1) << "listed";
  ASSERT_EQ(comm.OpenComm(1, 9600), cComm::kOpened);
  const Bytes frame{0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x84, 0x18};
  ASSERT_TRUE(comm.SendData(frame));
  const auto deadline = Clock::now() + kPatience;
  while (frames == 0 && Clock::now() < deadline) {
    clock_.RunForMs(50);
    ::poll(nullptr, 0, 1);
  }
  ASSERT_EQ(frames, 1) << "the line's far end answers";
  EXPECT_EQ(comm.GetData(), frame);
  comm.CloseComm();

  HoldingProgram other(pair.Path(), HoldingProgram::kPlainOpen);
  ASSERT_TRUE(other.Ready());
  EXPECT_EQ(comm.GetComPortList(list), 0) << "listed";
  EXPECT_EQ(library.sio_open(1), sio::kBusy);
}

// What an unprivileged program's open of `path` fails with (0: it opened).
int UnprivilegedOpenError(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(255);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ::_exit(fd < 0 ? errno : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Another program opens the line while the console looks for other
// programs' descriptors on it, after the look has passed it by: the console
// has taken the line by then, so the program finds it taken and never gets
// a line that the console changes. (A privileged program gets through the
// exclusive flag; the look finds it if it is there in time, as below.)
TEST_F(BusyPortTest, AProgramThatOpensTheLineDuringTheLookFindsItTaken) {
  Line line;
  ASSERT_TRUE(line.Ready());
  fs::permissions(line.Path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  ASSERT_EQ(UnprivilegedOpenError(line.Path()), 0) << "the program may open the line";
  int openError = -1;
  const auto look = [&](dev_t rdev) {
    const bool held = port_holders::OpenElsewhere("/proc", rdev);
    openError = UnprivilegedOpenError(line.Path());
    return held;
  };
  PosixSerialLibrary library(PortMap::FromList({{1, line.Path()}}), Roots(true), look);
  EXPECT_EQ(library.sio_open(1), sio::kOk);
  EXPECT_EQ(openError, EBUSY) << "the program's open";
}

// Another program takes up the line while the console looks for other
// programs' descriptors on it: after the console's open, before any change.
// It gets the line back as it left it. (A descriptor opened just before the
// console's, handed to the program during the look: an unprivileged program
// could not open the line once the console set its exclusive flag.)
TEST_F(BusyPortTest, AProgramThatTakesUpTheLineDuringTheLookGetsItBackAsItLeftIt) {
  Line line;
  ASSERT_TRUE(line.Ready());
  int descriptor = -1;
  std::unique_ptr<HoldingProgram> program;
  std::optional<LineView> before;
  const std::string pending = "typed during the look";
  int looks = 0;
  const auto look = [&](dev_t rdev) {
    ++looks;
    program = std::make_unique<HoldingProgram>(line.Path(), HoldingProgram::kPlainOpen, descriptor);
    ::close(descriptor);
    EXPECT_TRUE(program->Ready() && line.Write(Bytes(pending.begin(), pending.end())));
    const auto deadline = Clock::now() + kPatience;
    do {
      before = program->Look(false);
    } while (before && before->queued != int(pending.size()) && Clock::now() < deadline);
    return port_holders::OpenElsewhere("/proc", rdev);
  };
  PosixSerialLibrary library(PortMap::FromList({{1, line.Path()}}), Roots(true), look);

  descriptor = ::open(line.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  EXPECT_EQ(library.sio_open(1), sio::kBusy);
  ASSERT_EQ(looks, 1);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->queued, int(pending.size()));

  const std::optional<LineView> after = program->Look(true);
  ASSERT_TRUE(after);
  EXPECT_EQ(std::memcmp(&after->settings, &before->settings, sizeof(termios)), 0) << "the line's settings";
  EXPECT_EQ(after->taken, pending) << "the input that waited";
  EXPECT_FALSE(fs::exists(LockOf(line))) << "the console's lock file";
  EXPECT_EQ(OwnDescriptorsOn(line.Path()), 0) << "the console's descriptor";
  const int fd = ::open(line.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "an unprivileged open fails while the exclusive flag stands";
  int exclusive = -1;
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0) << "the exclusive flag";
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the flock";
  ::close(fd);
}

TEST_F(BusyPortTest, InARunAPortFoundFreeIsNotLookedAtAgainButEveryOtherCheckStays) {
  Line first;
  Line second;
  ASSERT_TRUE(first.Ready() && second.Ready());
  const fs::path link = root_ / "com1";
  fs::create_symlink(first.Path(), link);
  int looks = 0;
  bool othersOnIt = false;  // what the look finds besides the system's processes
  const auto look = [&](dev_t rdev) {
    ++looks;
    return othersOnIt || port_holders::OpenElsewhere("/proc", rdev);
  };
  PosixSerialLibrary library(PortMap::FromList({{1, link.string()}}), Roots(true), look);
  const auto openAndClose = [&] {
    const int32_t r = library.sio_open(1);
    if (r == sio::kOk) library.sio_close(1);
    return r;
  };

  library.RememberFreePorts(true);
  othersOnIt = true;
  EXPECT_EQ(openAndClose(), sio::kBusy);
  othersOnIt = false;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(openAndClose(), sio::kOk);
  EXPECT_EQ(looks, 2) << "a busy finding is not remembered; a free one is";

  {
    HoldingProgram flocking(first.Path(), HoldingProgram::kFlock);
    ASSERT_TRUE(flocking.Ready());
    EXPECT_EQ(openAndClose(), sio::kBusy) << "the flock";
    std::ofstream(LockOf(first)) << Hdb(flocking.Pid());
    EXPECT_EQ(openAndClose(), sio::kBusy) << "the lock file";
  }
  fs::remove(LockOf(first));
  EXPECT_EQ(looks, 2);

  fs::remove(link);
  fs::create_symlink(second.Path(), link);
  EXPECT_EQ(openAndClose(), sio::kOk);
  EXPECT_EQ(looks, 3) << "another device behind the same number";

  library.RememberFreePorts(false);
  EXPECT_EQ(openAndClose(), sio::kOk);
  EXPECT_EQ(openAndClose(), sio::kOk);
  EXPECT_EQ(looks, 5) << "no run: every open looks";

  library.RememberFreePorts(true);
  EXPECT_EQ(openAndClose(), sio::kOk);
  EXPECT_EQ(looks, 6) << "a new run starts knowing nothing";
}

// Auto-find over two silent pseudo-terminals in virtual time: ten rates of
// each open the port.
TEST_F(BusyPortTest, AnAutoFindRunLooksAtOtherProcessesOncePerPort) {
  Line first;
  Line second;
  ASSERT_TRUE(first.Ready() && second.Ready());
  int looks = 0;
  const auto look = [&](dev_t rdev) {
    ++looks;
    return port_holders::OpenElsewhere("/proc", rdev);
  };
  PosixSerialLibrary library(PortMap::FromList({{3, first.Path()}, {7, second.Path()}}), Roots(true), look);
  cComm comm(library, clock_);
  comm.InitObject(*timer_);
  const std::unique_ptr<Timer> lent = clock_.CreateTimer();
  const FrameBytes probe{0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x84, 0x18};
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    const auto detector = std::make_shared<cAutoComm>(clock_);
    int trials = 0;
    int ends = 0;
    const Connection started =
        detector->StartDetect.Connect([&](int32_t port, int32_t) { trials += port == 3 || port == 7; });
    const Connection ended = detector->AllOK.Connect([&] { ++ends; });
    detector->InitComm(comm, *lent, probe);
    detector->StartAutoDetect();
    while (ends == 0 && clock_.RunNext()) {
    }
    detector->Release();
    ASSERT_EQ(ends, 1);
    EXPECT_EQ(trials, 22);
    EXPECT_EQ(looks, 2 * run) << "once for each port in each run";
  }
  ASSERT_EQ(comm.OpenComm(3, 9600), cComm::kOpened);
  comm.CloseComm();
  ASSERT_EQ(comm.OpenComm(3, 9600), cComm::kOpened);
  EXPECT_EQ(looks, 6) << "outside a run, every open looks";
}

}  // namespace
}  // namespace km36
