// The module server on a pseudo-terminal as the console meets it: the device
// side is free whenever the console has it closed, and the module answers
// after every open, also once the server has been left alone with a closed
// device side, and after a console was killed with the port open.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/posix/posix_serial_library.h"
#include "sim/km36_module.h"
#include "tests/fakes/killed_console.h"
#include "tests/fakes/own_lock_folder.h"
#include "tools/device_link.h"
#include "tools/pty_module_server.h"

namespace km36 {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This process's descriptors on `path`: the server runs here, in a thread.
int OwnDescriptorsOn(const std::string& path) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

class ServedTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Open(error)) << error;
    ASSERT_EQ(::pipe(stop_), 0);
    server_.OnRenewed([this](const std::string& path) {
      const std::lock_guard<std::mutex> hold(renewedLock_);
      renewed_.push_back(path);
    });
  }
  void StartServing() {
    thread_ = std::thread([this] { served_ = server_.Serve(stop_[0]); });
  }
  std::vector<std::string> Renewed() {
    const std::lock_guard<std::mutex> hold(renewedLock_);
    return renewed_;
  }
  void TearDown() override {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
      EXPECT_TRUE(served_);
    }
    for (const int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
    if (!linkFolder_.empty()) {
      std::error_code ignored;
      fs::remove_all(linkFolder_, ignored);
    }
  }

  // One read of the module's first five registers at its rate: the bytes
  // that came back within the patience.
  std::vector<uint8_t> Exchange(PosixSerialLibrary& line) {
    const std::array<uint8_t, 8> probe{0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x84, 0x18};
    if (line.sio_write(1, probe.data(), 8) != 8) return {};
    std::vector<uint8_t> got;
    std::array<uint8_t, 64> chunk{};
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < 15 && Clock::now() < deadline) {
      const int32_t n = line.sio_read(1, chunk.data(), static_cast<int32_t>(chunk.size()));
      if (n > 0) got.insert(got.end(), chunk.begin(), chunk.begin() + n);
      else ::poll(nullptr, 0, 1);
    }
    return got;
  }

  test::OwnLockFolder locks_;
  sim::Km36Module module_{sim::Km36Module::Config{}};
  tools::PtyModuleServer server_{module_};
  int stop_[2] = {-1, -1};
  std::thread thread_;
  bool served_ = false;  // written by the thread, read after the join
  std::mutex renewedLock_;
  std::vector<std::string> renewed_;  // the paths the server moved to
  fs::path linkFolder_;               // a test's own, when it names the device by a link
  tools::DeviceLink link_;
};

TEST_F(ServedTest, TheServerHoldsOnlyTheMasterAndAnswersAfterEveryOpen) {
  StartServing();
  EXPECT_EQ(OwnDescriptorsOn(server_.Path()), 0) << "the device side is left to the console";
  PosixSerialLibrary line(PortMap::FromList({{1, server_.Path()}}), locks_.Roots());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("open " + std::to_string(round + 1));
    // Between rounds the server has a closed device side and nothing due.
    ASSERT_EQ(line.sio_open(1), sio::kOk);
    ASSERT_EQ(line.sio_ioctl(1, 12, 3), sio::kOk);  // 9600 bit/s, the module's rate
    EXPECT_EQ(Exchange(line).size(), 15u);
    line.sio_close(1);
    EXPECT_EQ(OwnDescriptorsOn(server_.Path()), 0);
  }
  EXPECT_TRUE(Renewed().empty()) << "a console that closed the port left nothing to renew";
}

// A console that dies with the port open never gives up its exclusive hold;
// the kernel keeps the flag while the server holds the master. The server
// moves to a fresh pseudo-terminal, and the link follows it before the old
// one goes.
TEST_F(ServedTest, AConsoleKilledWithThePortOpenLeavesTheModuleReachableThroughTheLink) {
  std::string folder = (fs::temp_directory_path() / "km36-served-link-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  linkFolder_ = folder;
  std::string error;
  tools::DeviceLink& link = link_;
  ASSERT_EQ(link.Take(linkFolder_ / "links", "COM1", error), tools::DeviceLink::Claim::kClaimed) << error;
  ASSERT_TRUE(link.Point(server_.Path(), error)) << error;
  const std::string first = server_.Path();
  server_.OnRenewed([this](const std::string& path) {
    std::string why;
    EXPECT_TRUE(link_.Point(path, why)) << why;
    const std::lock_guard<std::mutex> hold(renewedLock_);
    renewed_.push_back(path);
  });
  StartServing();

  // The console: opens the port through the link, takes it exclusively as
  // the termios layer does, and is killed.
  ASSERT_TRUE(test::KillAConsoleHolding(link.Path().string()));

  // Bounded: only stops a broken test from hanging.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Renewed().empty() && Clock::now() < deadline) ::poll(nullptr, 0, 1);
  const std::vector<std::string> renewed = Renewed();
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_NE(renewed[0], first);
  EXPECT_EQ(fs::read_symlink(link.Path()), renewed[0]);

  PosixSerialLibrary line(PortMap::FromList({{1, link.Path().string()}}), locks_.Roots());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("open " + std::to_string(round + 1));
    ASSERT_EQ(line.sio_open(1), sio::kOk);
    ASSERT_EQ(line.sio_ioctl(1, 12, 3), sio::kOk);
    EXPECT_EQ(Exchange(line).size(), 15u);
    line.sio_close(1);
  }
  EXPECT_EQ(Renewed().size(), 1u) << "closed as a console does, the port is no reason to move";
}

}  // namespace
}  // namespace km36
