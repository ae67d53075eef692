// UUCP lock files in folders of the test's own.

#include "serial/posix/uucp_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "serial/posix/port_holders.h"
#include "tests/e2e/pty_master.h"

namespace km36::uucp_lock {
namespace {

namespace fs = std::filesystem;

std::string Binary(int32_t pid) {
  std::string s(sizeof pid, '\0');
  std::memcpy(s.data(), &pid, sizeof pid);
  return s;
}

std::string Hdb(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

// A process id that no process has: a child that has ended and been reaped.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(UucpLockPid, ReadsTheAsciiAndBinaryFormsAndNothingElse) {
  struct Case {
    std::string content;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {"      1234\n", 1234},         // ten characters and a line end
      {"1234", 1234},                 // no padding, no line end
      {"1234\n", 1234},
      {" 1234 \r\n", 1234},
      {"123\n", 123},                 // four bytes that read as text are text
      {Binary(4321), 4321},           // four bytes of a binary id
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"     0\n", std::nullopt},     // no process has id 0
      {"-1234\n", std::nullopt},
      {"12 34\n", std::nullopt},
      {"1234x\n", std::nullopt},
      {"pid 1234\n", std::nullopt},
      {"99999999999\n", std::nullopt},  // beyond any id
      {Binary(0), std::nullopt},
      {Binary(-7), std::nullopt},
      {std::string(100, '7'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    EXPECT_EQ(ParsePid(c.content), c.pid);
  }
}

TEST(UucpLockPid, AliveMeansTheProcessExists) {
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_TRUE(ProcessAlive(1));  // also where it is not ours to signal
  EXPECT_FALSE(ProcessAlive(DeadPid()));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
}

// Asked by a process that may not signal the one it asks about: as an
// unprivileged id about root's process (the test's own) when the test runs
// as root, else about a process of another user.
TEST(UucpLockPid, AProcessOfAnotherUserIsAlive) {
  pid_t other = 1;
  if (::geteuid() != 0) {
    struct stat st {};
    if (::stat("/proc/1", &st) != 0 || st.st_uid == ::geteuid())
      GTEST_SKIP() << "process 1 is this user's own (or not to be seen): no process of another user to ask about";
  } else {
    other = ::getpid();
  }
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char answer = 's';  // could not give up root
    if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0))
      answer = ::kill(other, 0) != 0 && errno == EPERM ? (ProcessAlive(other) ? 'y' : 'n') : 'k';
    (void)!::write(told[1], &answer, 1);
    ::_exit(0);
  }
  ::close(told[1]);
  char answer = 0;
  EXPECT_EQ(::read(told[0], &answer, 1), 1);
  ::close(told[0]);
  ::waitpid(child, nullptr, 0);
  if (answer == 's') GTEST_SKIP() << "root here may not change its user id (no CAP_SETUID)";
  EXPECT_NE(answer, 'k') << "the process could be signalled after all";
  EXPECT_EQ(answer, 'y');
}

TEST(UucpLockNames, TheDevicesPathUnderDevWithSlashesAsUnderscores) {
  struct Case {
    std::string path;
    std::string name;
  };
  const Case cases[] = {
      {"/dev/ttyUSB0", "ttyUSB0"},
      {"/dev/pts/1", "pts_1"},
      {"/dev/usb/tts/0", "usb_tts_0"},
      {"/tmp/km36/ttyUSB0", "ttyUSB0"},  // outside /dev: the file name
      {"/devices/ttyS0", "ttyS0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DeviceName(c.path), c.name);
  }
}

// A pseudo-terminal's lock is written as terminal programs write it, and the
// name older consoles wrote and a link's own name are honoured as well.
TEST(UucpLockNames, APseudoTerminalIsLockedAsPtsAndItsNumber) {
  test::PtyMaster pty;
  ASSERT_TRUE(pty.Ready());
  const std::string number = pty.Name();
  ASSERT_EQ(pty.Path(), "/dev/pts/" + number);
  EXPECT_EQ(port_holders::LockNames(pty.Path()), (std::vector<std::string>{"pts_" + number, number}));

  const fs::path link = fs::temp_directory_path() / ("km36_lock_names_" + std::to_string(::getpid()));
  fs::remove(link);
  fs::create_symlink(pty.Path(), link);
  EXPECT_EQ(port_holders::LockNames(link.string()),
            (std::vector<std::string>{"pts_" + number, number, link.filename().string()}));
  fs::remove(link);

  EXPECT_EQ(port_holders::LockNames("/dev/null"), (std::vector<std::string>{"null"}));
}

class UucpLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("km36_lock_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "first");
    fs::create_directories(root_ / "second");
    folders_ = {root_ / "first", root_ / "second"};
  }
  void TearDown() override { fs::remove_all(root_); }

  void Plant(const fs::path& folder, const std::string& content) {
    std::ofstream(folder / "LCK..ttyUSB0", std::ios::binary) << content;
  }
  static std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every file in the folders, so that nothing is left behind unseen.
  int FileCount() const {
    int n = 0;
    for (const fs::path& f : folders_) n += static_cast<int>(std::distance(fs::directory_iterator(f), {}));
    return n;
  }

  fs::path root_;
  Folders folders_;
};

TEST_F(UucpLockTest, HeldOnlyByALockOfAnotherLiveProcess) {
  struct Case {
    const char* what;
    std::string content;
    bool inSecondFolder;
    bool held;
  };
  const Case cases[] = {
      {"live, ascii", Hdb(1), false, true},
      {"live, binary", Binary(1), false, true},
      {"live, in the second folder", Hdb(1), true, true},
      {"stale", Hdb(DeadPid()), false, false},
      {"garbage", "not a process\n", false, false},
      {"empty", "", false, false},
      {"our own", Hdb(::getpid()), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folders_[0] / "LCK..ttyUSB0");
    fs::remove(folders_[1] / "LCK..ttyUSB0");
    Plant(folders_[c.inSecondFolder ? 1 : 0], c.content);
    EXPECT_EQ(HeldByLiveProcess(folders_, "ttyUSB0"), c.held);
    EXPECT_FALSE(HeldByLiveProcess(folders_, "ttyUSB1")) << "another device's lock";
  }
  EXPECT_FALSE(HeldByLiveProcess({root_ / "no-such-folder"}, "ttyUSB0"));
}

TEST_F(UucpLockTest, TakesTheFirstFolderInTheUsualFormAndRemovesItsOwnFileOnly) {
  {
    LockFile lock;
    ASSERT_EQ(Take(folders_, "ttyUSB0", lock), TakeResult::kTaken);
    EXPECT_EQ(lock.Path(), folders_[0] / "LCK..ttyUSB0");
    EXPECT_EQ(Read(lock.Path()), Hdb(::getpid()));
    EXPECT_EQ(fs::status(lock.Path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(FileCount(), 1) << "nothing left aside";

    // Moved into another holder, the lock stays until that one goes.
    LockFile moved = std::move(lock);
    EXPECT_FALSE(lock.Held());
    EXPECT_TRUE(fs::exists(folders_[0] / "LCK..ttyUSB0"));
  }
  EXPECT_EQ(FileCount(), 0);

  // A lock that another program put in place of ours is left to it.
  LockFile lock;
  ASSERT_EQ(Take(folders_, "ttyUSB0", lock), TakeResult::kTaken);
  Plant(folders_[0], Hdb(1));
  lock.Remove();
  EXPECT_EQ(Read(folders_[0] / "LCK..ttyUSB0"), Hdb(1));
}

TEST_F(UucpLockTest, ReplacesStaleAndGarbageLocksButNotALiveOne) {
  struct Case {
    const char* what;
    std::string content;
    TakeResult result;
  };
  const Case cases[] = {
      {"stale", Hdb(DeadPid()), TakeResult::kTaken},
      {"stale, binary", Binary(DeadPid()), TakeResult::kTaken},
      {"garbage", "\x01\x02garbage", TakeResult::kTaken},
      {"left by an earlier run under our id", Hdb(::getpid()), TakeResult::kTaken},
      {"live", Hdb(1), TakeResult::kHeld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plant(folders_[0], c.content);
    LockFile lock;
    EXPECT_EQ(Take(folders_, "ttyUSB0", lock), c.result);
    EXPECT_EQ(Read(folders_[0] / "LCK..ttyUSB0"), c.result == TakeResult::kTaken ? Hdb(::getpid()) : c.content);
    EXPECT_EQ(lock.Held(), c.result == TakeResult::kTaken);
    EXPECT_EQ(FileCount(), 1);
    lock.Remove();
    fs::remove(folders_[0] / "LCK..ttyUSB0");
  }
}

TEST_F(UucpLockTest, GoesOnWithoutALockWhereNoFolderTakesOne) {
  // A folder that does not exist, and a file where a folder should be.
  std::ofstream(root_ / "plain") << "x";
  const Folders unusable = {root_ / "missing", root_ / "plain"};
  LockFile lock;
  EXPECT_EQ(Take(unusable, "ttyUSB0", lock), TakeResult::kNotWritten);
  EXPECT_FALSE(lock.Held());

  // An unusable first folder passes the lock on to the next.
  EXPECT_EQ(Take({root_ / "missing", folders_[1]}, "ttyUSB0", lock), TakeResult::kTaken);
  EXPECT_EQ(lock.Path(), folders_[1] / "LCK..ttyUSB0");
}

TEST_F(UucpLockTest, AFifoUnderTheLockNameDoesNotStall) {
  ASSERT_EQ(::mkfifo((folders_[0] / "LCK..ttyUSB0").c_str(), 0644), 0);
  EXPECT_FALSE(HeldByLiveProcess(folders_, "ttyUSB0"));
  LockFile lock;
  EXPECT_EQ(Take(folders_, "ttyUSB0", lock), TakeResult::kTaken);
}

// Opens of a device: the number of IN_OPEN events on it since the watch.
class OpenWatch {
public:
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) watching_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool Watching() const { return watching_; }
  int Opens() const {
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + 256)];
    int opens = 0;
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        if (event.mask & IN_OPEN) ++opens;
        at += ssize_t(sizeof event + event.len);
      }
    }
    return opens;
  }

private:
  int fd_;
  bool watching_ = false;
};

// Only a regular file under the lock name is read, never through a link: a
// link (to a lock naming a live process, or to a tty), a FIFO with an id
// waiting in it, a folder: none holds the device, and what can be removed is
// replaced by our lock, leaving what a link led to alone.
TEST_F(UucpLockTest, WhatIsNotARegularFileIsGarbageAndNothingBehindItIsOpened) {
  test::PtyMaster tty;
  ASSERT_TRUE(tty.Ready());
  const fs::path liveLock = root_ / "live-lock";
  std::ofstream(liveLock) << Hdb(1);
  const fs::path lockName = folders_[0] / "LCK..ttyUSB0";
  enum class Kind { kLinkToLiveLock, kLinkToTty, kFifoWithLiveId, kFolder };
  struct Case {
    const char* what;
    Kind kind;
    bool replaced;  // else the second folder takes our lock
  };
  const Case cases[] = {
      {"a link to a lock naming a live process", Kind::kLinkToLiveLock, true},
      {"a link to a tty", Kind::kLinkToTty, true},
      {"a FIFO with a live id in it", Kind::kFifoWithLiveId, true},
      {"a folder", Kind::kFolder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int writer = -1;
    switch (c.kind) {
      case Kind::kLinkToLiveLock:
        fs::create_symlink(liveLock, lockName);
        break;
      case Kind::kLinkToTty:
        fs::create_symlink(tty.Path(), lockName);
        break;
      case Kind::kFifoWithLiveId:
        ASSERT_EQ(::mkfifo(lockName.c_str(), 0644), 0);
        writer = ::open(lockName.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // keeps it open without a reader
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, "1\n", 2), 2);
        break;
      case Kind::kFolder:
        fs::create_directory(lockName);
        break;
    }
    OpenWatch watch(tty.Path());
    ASSERT_TRUE(watch.Watching());

    EXPECT_FALSE(HeldByLiveProcess(folders_, "ttyUSB0"));
    LockFile lock;
    EXPECT_EQ(Take(folders_, "ttyUSB0", lock), TakeResult::kTaken);
    EXPECT_EQ(lock.Path(), folders_[c.replaced ? 0 : 1] / "LCK..ttyUSB0");
    EXPECT_EQ(Read(lock.Path()), Hdb(::getpid()));
    EXPECT_EQ(watch.Opens(), 0) << "the tty was opened";
    EXPECT_EQ(Read(liveLock), Hdb(1)) << "what the link led to";

    lock.Remove();
    if (writer >= 0) ::close(writer);
    fs::remove_all(lockName);
  }
}

// A device node under the lock name, as only a privileged program can make
// one: it is never opened. (Here /dev/null's: a pseudo-terminal's node opens
// only on its own file system.)
TEST_F(UucpLockTest, ADeviceUnderTheLockNameIsNeverOpened) {
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  const fs::path lockName = folders_[0] / "LCK..ttyUSB0";
  if (::mknod(lockName.c_str(), S_IFCHR | 0666, st.st_rdev) != 0)
    GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
  OpenWatch watch(lockName.string());
  ASSERT_TRUE(watch.Watching());
  EXPECT_FALSE(HeldByLiveProcess(folders_, "ttyUSB0"));
  LockFile lock;
  EXPECT_EQ(Take(folders_, "ttyUSB0", lock), TakeResult::kTaken);
  EXPECT_EQ(Read(lockName), Hdb(::getpid()));
  EXPECT_EQ(watch.Opens(), 0);
}

// Two programs find the same stale lock at the same moment and both try to
// take the device: each round, exactly one of them gets it, and the lock
// names that one.
TEST_F(UucpLockTest, OfTwoProgramsTakingOneStaleLockAtOnceExactlyOneGetsIt) {
  constexpr int kRounds = 300;
  const fs::path lockName = folders_[0] / "LCK..ttyUSB0";
  const std::string stale = Hdb(DeadPid());
  struct Told {
    pid_t pid;
    TakeResult result;
  };
  int bad = 0;
  std::string first;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(lockName);
    switch (round % 3) {  // stale in each way a lock can be
      case 0:
        Plant(folders_[0], stale);
        break;
      case 1:
        Plant(folders_[0], "garbage\n");
        break;
      case 2:
        fs::create_symlink(root_ / "nowhere", lockName);
        break;
    }
    int go[2], tell[2], release[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(tell), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        ::close(release[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // both start when the test lets go
        LockFile lock;
        const Told told{::getpid(), Take(folders_, "ttyUSB0", lock)};
        (void)!::write(tell[1], &told, sizeof told);
        (void)!::read(release[0], &c, 1);  // the winner holds on until both have told
        ::_exit(0);
      }
    }
    ::close(go[0]);
    ::close(tell[1]);
    ::close(release[0]);
    ::close(go[1]);
    Told told[2]{};
    const bool heard = ::read(tell[0], &told[0], sizeof(Told)) == sizeof(Told) &&
                       ::read(tell[0], &told[1], sizeof(Told)) == sizeof(Told);
    const std::string content = Read(lockName);
    ::close(release[1]);
    ::close(tell[0]);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(heard);

    int winners = 0;
    bool named = false;
    for (const Told& t : told) {
      if (t.result == TakeResult::kTaken) {
        ++winners;
        named = content == Hdb(t.pid);
      }
    }
    const bool loserHeld = told[0].result == TakeResult::kHeld || told[1].result == TakeResult::kHeld;
    if (winners != 1 || !named || !loserHeld) {
      if (bad++ == 0)
        first = "round " + std::to_string(round) + ": " + std::to_string(winners) + " took it, the lock reads " +
                testing::PrintToString(content);
    }
  }
  EXPECT_EQ(bad, 0) << "rounds without exactly one winner, of " << kRounds << "; the first: " << first;
  EXPECT_EQ(FileCount(), 1) << "only the last winner's lock is left";
}

// A program that sits on the folder's flock stops nobody: the stale lock
// there is left alone and the lock goes to the next folder.
TEST_F(UucpLockTest, AFolderWhoseFlockIsHeldIsPassedOver) {
  const std::string stale = Hdb(DeadPid());
  Plant(folders_[0], stale);
  const int sitter = ::open(folders_[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sitter, 0);
  ASSERT_EQ(::flock(sitter, LOCK_EX), 0);
  LockFile lock;
  EXPECT_EQ(Take(folders_, "ttyUSB0", lock), TakeResult::kTaken);
  EXPECT_EQ(lock.Path(), folders_[1] / "LCK..ttyUSB0");
  EXPECT_EQ(Read(folders_[0] / "LCK..ttyUSB0"), stale);
  ::close(sitter);
}

}  // namespace
}  // namespace km36::uucp_lock
