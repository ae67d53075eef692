// The simulator's link to its pseudo-terminal: where it lives, who may hold
// it, and how it is replaced, in a folder the test makes.

#include "tools/device_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace km36::tools {
namespace {

namespace fs = std::filesystem;

// Folder uses the runtime folder only when it is set, non-empty and absolute. In every other case
// it uses the fallback, and both give the km36-module-sim subfolder.
TEST(DeviceLinkFolder, UnderTheRuntimeFolderWhenItIsAbsoluteElseUnderTheFallback) {
  struct Case {
    const char* runtime;
    fs::path expected;
  };
  const Case cases[] = {
      {"/run/user/1000", "/run/user/1000/km36-module-sim"},
      {nullptr, "/home/u/.config/KM36/km36-module-sim"},
      {"", "/home/u/.config/KM36/km36-module-sim"},
      {"run/user/1000", "/home/u/.config/KM36/km36-module-sim"},  // relative: wherever one happens to be
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime == nullptr ? "unset" : c.runtime);
    EXPECT_EQ(DeviceLink::Folder(c.runtime, "/home/u/.config/KM36"), c.expected);
  }
}

class DeviceLinkTest : public ::testing::Test {
protected:
  // mkdtemp gives each run a folder of its own. The link folder lies two levels below it and does
  // not exist yet, so Take has to create it.
  void SetUp() override {
    std::string made = (fs::temp_directory_path() / "km36-link-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    root = made;
    folder = root / "runtime" / "km36-module-sim";
  }
  // Owner rights are given back first, because a test may leave a folder that remove_all could not
  // clear. Errors are ignored so that TearDown never throws.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root, fs::perms::owner_all, ignored);
    fs::remove_all(root, ignored);
  }

  // Gives an empty string when the path is missing or is not a symbolic link, so a comparison
  // fails rather than throwing.
  static std::string Target(const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return error ? std::string() : target.string();
  }
  static std::string ReadAll(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root;
  fs::path folder;
  std::string error;
};

// The optional lets the first link be destroyed halfway through the test, which ends its hold on
// COM1.
TEST_F(DeviceLinkTest, OneSimulatorANameUntilItEnds) {
  std::optional<DeviceLink> first(std::in_place);
  ASSERT_EQ(first->Take(folder, "COM1", error), DeviceLink::Claim::kClaimed) << error;
  EXPECT_EQ(first->Path(), folder / "COM1");
  // Made private: nobody else may plant a file in it.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  DeviceLink second;
  // While the first link lives, the same name is refused with kHeld, but a different name can
  // still be claimed.
  EXPECT_EQ(second.Take(folder, "COM1", error), DeviceLink::Claim::kHeld);
  EXPECT_EQ(error, "another simulator serves COM1");
  EXPECT_EQ(second.Take(folder, "COM2", error), DeviceLink::Claim::kClaimed) << error;
  first.reset();  // as when the first one ends, killed or not
  DeviceLink third;
  EXPECT_EQ(third.Take(folder, "COM1", error), DeviceLink::Claim::kClaimed) << error;
}

// Refused are a symbolic link to a private folder and a folder anyone may write to. Point then
// fails as well, because nothing was taken.
TEST_F(DeviceLinkTest, AFolderOthersCouldWriteToOrALinkToOneIsRefused) {
  fs::create_directories(root / "private");
  fs::permissions(root / "private", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(root / "private", root / "pointer");
  fs::create_directories(root / "shared");
  fs::permissions(root / "shared", fs::perms::all, fs::perm_options::replace);
  for (const fs::path& where : {root / "pointer", root / "shared"}) {
    SCOPED_TRACE(where);
    DeviceLink link;
    EXPECT_EQ(link.Take(where, "COM1", error), DeviceLink::Claim::kFailed);
    EXPECT_EQ(error, where.string() + " is not a folder that only you can write to");
    EXPECT_FALSE(link.Point("/dev/null", error));
  }
  // Nothing was created through the link in the folder it points to.
  EXPECT_FALSE(fs::exists(root / "private" / "COM1.lock"));
}

TEST_F(DeviceLinkTest, ALinkLeftByAnEarlierRunIsReplacedAndNothingElseIs) {
  DeviceLink link;
  ASSERT_EQ(link.Take(folder, "COM1", error), DeviceLink::Claim::kClaimed) << error;
  std::ofstream(root / "victim") << "keep";

  // Left by a killed run, pointing at a file: replaced, never written through.
  fs::create_symlink(root / "victim", folder / "COM1");
  // The stale link is replaced, not followed: the file it named keeps its content.
  ASSERT_TRUE(link.Point("/dev/pts/77", error)) << error;
  EXPECT_EQ(Target(folder / "COM1"), "/dev/pts/77");
  EXPECT_EQ(ReadAll(root / "victim"), "keep");
  ASSERT_TRUE(link.Point("/dev/pts/78", error)) << error;
  EXPECT_EQ(Target(folder / "COM1"), "/dev/pts/78");

  // Anything that is not a symbolic link stays as it is.
  fs::remove(folder / "COM1");
  std::ofstream(folder / "COM1") << "planted";
  // A regular file under the link's name is refused with a message and keeps its content.
  EXPECT_FALSE(link.Point("/dev/pts/79", error));
  EXPECT_EQ(error, (folder / "COM1").string() + " is there and is not a symbolic link: left alone");
  EXPECT_EQ(ReadAll(folder / "COM1"), "planted");
  fs::remove(folder / "COM1");
  fs::create_directory(folder / "COM1");
  EXPECT_FALSE(link.Point("/dev/pts/79", error));
  EXPECT_TRUE(fs::is_directory(folder / "COM1"));
  // After the refused Point on a directory, the folder still holds just two entries, so nothing
  // was added beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);  // COM1, COM1.lock
}

TEST_F(DeviceLinkTest, RemovedOnlyWhileItStillNamesTheGivenDevice) {
  DeviceLink link;
  ASSERT_EQ(link.Take(folder, "COM1", error), DeviceLink::Claim::kClaimed) << error;
  ASSERT_TRUE(link.Point("/dev/pts/77", error)) << error;
  // A device the link no longer names leaves the link in place.
  link.Remove("/dev/pts/76");
  EXPECT_EQ(Target(folder / "COM1"), "/dev/pts/77");
  link.Remove("/dev/pts/77");
  EXPECT_FALSE(fs::is_symlink(folder / "COM1"));
}

// Whoever opens the link while it is being moved gets the old device or the
// new one, never nothing.
TEST_F(DeviceLinkTest, AnOpenDuringTheMoveFindsOneOfTheDevices) {
  DeviceLink link;
  ASSERT_EQ(link.Take(folder, "COM1", error), DeviceLink::Claim::kClaimed) << error;
  const fs::path devices[] = {root / "old", root / "new"};
  for (const fs::path& d : devices) std::ofstream(d) << "x";
  ASSERT_TRUE(link.Point(devices[0], error)) << error;

  // The console thread keeps opening the link while the main thread moves it back and forth. Any
  // failed open is counted as a miss.
  std::atomic<bool> moving{true};
  std::atomic<int> missed{0};
  std::atomic<int> opened{0};
  std::thread console([&] {
    while (moving.load()) {
      const int fd = ::open((folder / "COM1").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        missed.fetch_add(1);
      } else {
        opened.fetch_add(1);
        ::close(fd);
      }
    }
  });
  bool pointed = true;
  // Starting at (i+1)%2 means each Point changes the target, since the link already names the old
  // device. The loop stops at the first failure.
  for (int i = 0; i < 2'000 && pointed; ++i) pointed = link.Point(devices[(i + 1) % 2], error);
  moving.store(false);
  console.join();
  EXPECT_TRUE(pointed) << error;
  // At least one successful open shows the thread actually ran while the link was being moved.
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace
}  // namespace km36::tools
