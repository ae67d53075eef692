// UUCP lock files in folders of the test's own.

#include "serial/posix/uucp_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace km36::uucp_lock
