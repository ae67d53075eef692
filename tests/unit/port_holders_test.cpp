// The look at other processes' descriptors, in /proc trees of the test's
// own: folders named by process ids, each with an fd folder of links, as the
// kernel shows them. The device is /dev/null; /dev/zero stands for another
// device.

#include "serial/posix/port_holders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/pty_master.h"

namespace km36::port_holders {
namespace {

namespace fs = std::filesystem;

dev_t DeviceOf(const char* path) {
  struct stat st {};
  EXPECT_EQ(::stat(path, &st), 0) << path;
  return st.st_rdev;
}

class FakeProcTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("km36_holders_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "lock");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Process `pid` has descriptors on these targets.
  void Process(const std::string& pid, const std::vector<std::string>& targets) {
    const fs::path fd = root_ / "proc" / pid / "fd";
    fs::create_directories(fd);
    for (std::size_t i = 0; i < targets.size(); ++i) fs::create_symlink(targets[i], fd / std::to_string(i));
  }
  bool Held() const { return OpenElsewhere(root_ / "proc", DeviceOf("/dev/null")); }

  fs::path root_;
};

TEST_F(FakeProcTest, AnotherProcessWithADescriptorOnTheDeviceHoldsIt) {
  struct Case {
    const char* what;
    std::string pid;
    std::vector<std::string> targets;
    bool held;
  };
  const std::string self = std::to_string(::getpid());
  const Case cases[] = {
      {"among other descriptors", "4242", {"/dev/zero", "pipe:[123]", "/dev/null"}, true},
      {"only other devices and files", "4242", {"/dev/zero", "/etc/hostname", "socket:[9]"}, false},
      {"this process", self, {"/dev/null"}, false},
      {"not a process folder", "self", {"/dev/null"}, false},
      {"a descriptor whose file is gone", "4242", {"/dev/km36-gone"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "proc");
    fs::create_directories(root_ / "proc");
    Process("1", {"/dev/zero"});
    Process(c.pid, c.targets);
    EXPECT_EQ(Held(), c.held);
  }
}

TEST_F(FakeProcTest, AProcessWhoseDescriptorsCannotBeReadIsNoHolder) {
  // Another user's process: its folder is there, its fd folder is not ours
  // to read (here: not there at all, since the test may run privileged).
  fs::create_directories(root_ / "proc" / "4242");
  std::ofstream(root_ / "proc" / "4242" / "status") << "x";
  Process("4243", {"/dev/zero"});
  EXPECT_FALSE(Held());
  EXPECT_FALSE(OpenElsewhere(root_ / "no-such-proc", DeviceOf("/dev/null")));
}

// A pseudo-terminal's device side, and the processes around it: the master's
// descriptor shows /dev/ptmx, its fdinfo names the pseudo-terminal it serves.
TEST_F(FakeProcTest, TheHolderOfAPseudoTerminalsMasterIsItsFarEndNotAHolder) {
  test::PtyMaster line;
  ASSERT_TRUE(line.Ready());
  const dev_t device = DeviceOf(line.Path().c_str());
  const std::string index = line.Name();
  const std::string otherIndex = std::to_string(std::stoul(index) + 1);
  const auto info = [](const std::string& ttyIndex) {
    return "pos:\t0\nflags:\t02100002\nmnt_id:\t23\nino:\t101\ntty-index:\t" + ttyIndex + "\n";
  };
  struct Case {
    const char* what;
    std::vector<std::string> targets;                // descriptors 0, 1, ...
    std::vector<std::pair<int, std::string>> infos;  // fdinfo of some of them
    bool held;
  };
  const Case cases[] = {
      {"both sides of the line", {"/dev/ptmx", line.Path()}, {{0, info(index)}}, false},
      {"the device side first", {line.Path(), "/dev/null", "/dev/ptmx"}, {{2, info(index)}}, false},
      {"through the devpts multiplexer", {line.Path(), "/dev/pts/ptmx"}, {{1, info(index)}}, false},
      {"the master of another line", {"/dev/ptmx", line.Path()}, {{0, info(otherIndex)}}, true},
      {"masters of others and of this one", {"/dev/ptmx", "/dev/ptmx", line.Path()},
       {{0, info(otherIndex)}, {1, info(index)}}, false},
      {"a master whose fdinfo is gone", {"/dev/ptmx", line.Path()}, {}, true},
      {"fdinfo without the index", {"/dev/ptmx", line.Path()}, {{0, "pos:\t0\nflags:\t02\n"}}, true},
      {"an index with more after it", {"/dev/ptmx", line.Path()}, {{0, info(index + "x")}}, true},
      {"a longer index that starts alike", {"/dev/ptmx", line.Path()}, {{0, info(index + "1")}}, true},
      {"the device side only", {line.Path()}, {}, true},
      {"the master only", {"/dev/ptmx"}, {{0, info(index)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "proc");
    Process("4242", c.targets);
    fs::create_directories(root_ / "proc" / "4242" / "fdinfo");
    for (const auto& [fd, text] : c.infos) {
      std::ofstream(root_ / "proc" / "4242" / "fdinfo" / std::to_string(fd)) << text;
    }
    EXPECT_EQ(OpenElsewhere(root_ / "proc", device), c.held);
  }

  // The far end in one process, another program on the device side in
  // another.
  fs::remove_all(root_ / "proc");
  Process("4242", {"/dev/ptmx", line.Path()});
  fs::create_directories(root_ / "proc" / "4242" / "fdinfo");
  std::ofstream(root_ / "proc" / "4242" / "fdinfo" / "0") << info(index);
  Process("4243", {line.Path()});
  EXPECT_TRUE(OpenElsewhere(root_ / "proc", device));
  // A master is nobody's far end on a device that is no pseudo-terminal.
  Process("4244", {"/dev/ptmx", "/dev/null"});
  std::ofstream(root_ / "proc" / "4244" / "fdinfo" / "0") << info(index);
  EXPECT_TRUE(Held());
}

TEST_F(FakeProcTest, EveryProcessIsLookedAtWhateverTheThreads) {
  // The machine's own core count plays no part: the cases name theirs.
  struct Case {
    std::size_t processes;
    unsigned cores;
    unsigned threads;
  };
  for (const Case& c : {Case{10, 8, 1},       // a quiet machine's look stays on one thread
                        Case{250, 8, 3},      // a busy one spreads it
                        Case{2000, 8, 8},     // up to the cores
                        Case{2000, 1, 1},     // a one-CPU machine
                        Case{2000, 0, 1}}) {  // cores unknown
    EXPECT_EQ(LookThreads(c.processes, c.cores), c.threads) << c.processes << " processes, " << c.cores << " cores";
  }
  constexpr int kProcesses = 40;
  for (int pid = 100; pid < 100 + kProcesses; ++pid) Process(std::to_string(pid), {"/dev/zero", "/etc/hostname"});
  const dev_t device = DeviceOf("/dev/null");
  const unsigned threads[] = {0, 1, 3, 8, 100};  // 0: as the look chooses
  for (const unsigned t : threads) EXPECT_FALSE(OpenElsewhere(root_ / "proc", device, t)) << t << " threads";
  // Each process in turn holds the device, wherever the listing puts it.
  for (int pid = 100; pid < 100 + kProcesses; ++pid) {
    const fs::path fd = root_ / "proc" / std::to_string(pid) / "fd" / "9";
    fs::create_symlink("/dev/null", fd);
    const unsigned t = threads[std::size_t(pid) % std::size(threads)];
    EXPECT_TRUE(OpenElsewhere(root_ / "proc", device, t)) << "process " << pid << ", " << t << " threads";
    fs::remove(fd);
  }
}

TEST_F(FakeProcTest, ALiveLockFileUnderEitherNameHoldsTheDevice) {
  // The device as a settings file may name it: through a link of its own.
  const fs::path link = root_ / "com-link";
  fs::create_symlink("/dev/null", link);
  EXPECT_EQ(LockNames(link.string()), (std::vector<std::string>{"null", "com-link"}));
  EXPECT_EQ(LockNames("/dev/null"), (std::vector<std::string>{"null"}));

  const uucp_lock::Folders folders{root_ / "lock"};
  EXPECT_FALSE(LockedElsewhere(link.string(), folders));

  for (const char* name : {"LCK..null", "LCK..com-link"}) {
    SCOPED_TRACE(name);
    std::ofstream(root_ / "lock" / name) << "         1\n";
    EXPECT_TRUE(LockedElsewhere(link.string(), folders));
    EXPECT_FALSE(LockedElsewhere("/dev/zero", folders));
    fs::remove(root_ / "lock" / name);
  }
}

}  // namespace
}  // namespace km36::port_holders
