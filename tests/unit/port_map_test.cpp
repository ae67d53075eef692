// The port map: ports named one by one, and the system scan over a fake /dev
// and /sys tree built in a temporary folder.

#include "serial/posix/port_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace km36 {
namespace {

namespace fs = std::filesystem;

TEST(PortMapFromList, KeepsPortsOneToHundredWithAPath) {
  const PortMap map = PortMap::FromList({{0, "/dev/zero-port"},
                                         {1, "/dev/ttyUSB0"},
                                         {-3, "/dev/negative"},
                                         {7, "/dev/pts/4"},
                                         {100, "/dev/serial/by-id/usb-adapter-if00"},
                                         {101, "/dev/too-far"},
                                         {5, ""},
                                         {7, "/dev/pts/9"}});
  const std::map<int32_t, std::string> expected{
      {1, "/dev/ttyUSB0"}, {7, "/dev/pts/9"}, {100, "/dev/serial/by-id/usb-adapter-if00"}};
  EXPECT_EQ(map.Entries(), expected);
  ASSERT_NE(map.PathOf(7), nullptr);
  EXPECT_EQ(*map.PathOf(7), "/dev/pts/9");
  EXPECT_EQ(map.PathOf(5), nullptr);
  EXPECT_EQ(map.PathOf(101), nullptr);
}

// What sysfs shows for one on-board UART.
struct Uart {
  std::string name;
  std::string device;  // where `device` leads, under the fake /sys/devices; empty: no link
  std::string type;    // the `type` attribute; empty: none
};

struct ScanCase {
  std::string title;
  std::vector<std::string> devEntries;
  std::vector<Uart> uarts;
  std::vector<std::string> expected;  // device names as COM1, COM2, ...
};

class PortMapScan : public ::testing::TestWithParam<ScanCase> {
protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    root_ = fs::temp_directory_path() / ("km36_port_map_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(root_);
    fs::create_directories(Dev());
    fs::create_directories(Sys() / "class" / "tty");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Dev() const { return root_ / "dev"; }
  fs::path Sys() const { return root_ / "sys"; }

  void Build(const ScanCase& c) {
    for (const std::string& name : c.devEntries) std::ofstream(Dev() / name);
    for (const Uart& u : c.uarts) {
      const fs::path ttyDir = Sys() / "class" / "tty" / u.name;
      fs::create_directories(ttyDir);
      if (!u.device.empty()) {
        fs::create_directories(Sys() / "devices" / u.device);
        fs::create_directory_symlink(fs::path("../../../devices") / u.device, ttyDir / "device");
      }
      if (!u.type.empty()) std::ofstream(ttyDir / "type") << u.type << "\n";
    }
  }

  fs::path root_;
};

TEST_P(PortMapScan, NumbersDevicesInGroupAndNumericOrder) {
  const ScanCase& c = GetParam();
  Build(c);
  std::map<int32_t, std::string> expected;
  for (std::size_t i = 0; i < c.expected.size(); ++i)
    expected[static_cast<int32_t>(i + 1)] = (Dev() / c.expected[i]).string();
  EXPECT_EQ(PortMap::FromSystem(Dev(), Sys()).Entries(), expected);
}

std::vector<std::string> ManyAdapters(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("ttyUSB" + std::to_string(i));
  return names;
}

const Uart kPcUart{"ttyS0", "pnp0/00:05", "4"};
const Uart kPhantom{"ttyS4", "platform/serial8250", "0"};

INSTANTIATE_TEST_SUITE_P(
    Trees, PortMapScan,
    ::testing::Values(
        ScanCase{"Empty", {}, {}, {}},
        ScanCase{"AdaptersThenModemsThenUarts",
                 {"ttyS0", "ttyACM1", "ttyUSB10", "ttyACM0", "ttyUSB2", "ttyUSB0"},
                 {kPcUart},
                 {"ttyUSB0", "ttyUSB2", "ttyUSB10", "ttyACM0", "ttyACM1", "ttyS0"}},
        ScanCase{"OtherNamesLeftOut",
                 {"tty", "tty0", "ttyUSB", "ttyUSBx", "ttyUSB1a", "ttyUSB-1", "console", "ttyACM3", "ptmx",
                  "ttyGS0"},
                 {},
                 {"ttyACM3"}},
        ScanCase{"PhantomAndDevicelessUartsLeftOut",
                 {"ttyS0", "ttyS1", "ttyS4", "ttyS31", "ttyAMA0", "ttyS2"},
                 {kPcUart,
                  {"ttyS1", "platform/serial8250", "4"},  // a legacy port with a real UART
                  kPhantom,
                  {"ttyS31", "platform/serial8250", ""},
                  {"ttyS2", "", "4"},
                  {"ttyAMA0", "platform/fe201000.serial", "32"}},
                 {"ttyS0", "ttyS1", "ttyAMA0"}},
        ScanCase{"UartWithoutSysfsEntryLeftOut", {"ttyS7", "ttyUSB0"}, {}, {"ttyUSB0"}},
        ScanCase{"OnlyTheFirstHundredNumbered",
                 [] {
                   auto names = ManyAdapters(120);
                   names.push_back("ttyS0");
                   return names;
                 }(),
                 {kPcUart},
                 ManyAdapters(100)}),
    [](const ::testing::TestParamInfo<ScanCase>& p) { return p.param.title; });

TEST(PortMapScanRoots, MissingFoldersGiveAnEmptyMap) {
  EXPECT_TRUE(PortMap::FromSystem("/nonexistent/km36/dev", "/nonexistent/km36/sys").Entries().empty());
}

}  // namespace
}  // namespace km36
