// The look at other processes' descriptors, in /proc trees of the test's
// own: folders named by process ids, each with an fd folder of links, as the
// kernel shows them. The device is /dev/null; /dev/zero stands for another
// device.

#include "serial/posix/port_holders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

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

TEST_F(FakeProcTest, TheLookBeforeOpeningSeesLockFilesUnderEitherNameAndDescriptors) {
  // The device as a settings file may name it: through a link of its own.
  const fs::path link = root_ / "com-link";
  fs::create_symlink("/dev/null", link);
  EXPECT_EQ(LockNames(link.string()), (std::vector<std::string>{"null", "com-link"}));
  EXPECT_EQ(LockNames("/dev/null"), (std::vector<std::string>{"null"}));

  const Roots roots{root_ / "proc", {root_ / "lock"}};
  EXPECT_FALSE(HeldBeforeOpen(link.string(), roots));

  for (const char* name : {"LCK..null", "LCK..com-link"}) {
    SCOPED_TRACE(name);
    std::ofstream(root_ / "lock" / name) << "         1\n";
    EXPECT_TRUE(HeldBeforeOpen(link.string(), roots));
    fs::remove(root_ / "lock" / name);
  }

  Process("4242", {"/dev/null"});
  EXPECT_TRUE(HeldBeforeOpen(link.string(), roots));
  EXPECT_FALSE(HeldBeforeOpen("/dev/zero", roots));
}

}  // namespace
}  // namespace km36::port_holders
