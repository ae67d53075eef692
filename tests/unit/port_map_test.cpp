// The port map: ports named one by one, and the system's devices over a fake
// /dev and /sys tree built in a temporary folder, numbered at start and as
// they come and go.

#include "serial/posix/port_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "serial/cComm.h"
#include "serial/posix/posix_serial_library.h"
#include "serial/posix/system_ports.h"
#include "sim/virtual_clock.h"
#include "tests/fakes/own_lock_folder.h"
#include "tools/pty_pair.h"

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

// What sysfs shows for one tty.
struct Uart {
  std::string name;
  std::string device;  // where `device` leads, under the fake /sys/devices; empty: no link
  std::string type;    // the `type` attribute; empty: none
};

// A device folder under /sys/devices and the name of its driver.
struct Driver {
  std::string device;
  std::string name;
};

// A /dev and a /sys in a temporary folder.
class FakeSystem {
public:
  FakeSystem() {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');
    root_ = fs::temp_directory_path() / ("km36_port_map_" + std::to_string(::getpid()) + "_" + test);
    fs::remove_all(root_);
    fs::create_directories(Dev());
    fs::create_directories(Sys() / "class" / "tty");
  }
  ~FakeSystem() { fs::remove_all(root_); }
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  fs::path Dev() const { return root_ / "dev"; }
  fs::path Sys() const { return root_ / "sys"; }

  void AddDevEntry(const std::string& name) { std::ofstream(Dev() / name); }

  // As sysfs has it: /sys/class/tty/<name> leads to the tty's folder under
  // its device (or under devices/virtual when it has none), where `device`
  // leads back to the device.
  void AddTty(const Uart& u) {
    const fs::path ttyDir = u.device.empty() ? fs::path("devices/virtual/tty") / u.name
                                             : fs::path("devices") / u.device / "tty" / u.name;
    fs::create_directories(Sys() / ttyDir);
    fs::create_symlink("../.." / ttyDir, Sys() / "class" / "tty" / u.name);
    if (!u.device.empty())
      fs::create_directory_symlink("../../.." / fs::path(u.device).filename(), Sys() / ttyDir / "device");
    if (!u.type.empty()) std::ofstream(Sys() / ttyDir / "type") << u.type << "\n";
  }

  void AddDriver(const Driver& d) {
    const fs::path driverDir = Sys() / "bus" / "any" / "drivers" / d.name;
    fs::create_directories(driverDir);
    fs::create_directories(Sys() / "devices" / d.device);
    fs::create_directory_symlink(driverDir, Sys() / "devices" / d.device / "driver");
  }

  // A USB adapter plugged into `socket` (a USB interface's folder): the
  // kernel names it `name`, puts a port device of that name under the
  // interface, and `target` stands behind /dev/<name> (a file when empty).
  void Plug(const std::string& name, const std::string& socket, const std::string& target = {}) {
    if (target.empty()) {
      AddDevEntry(name);
    } else {
      fs::create_symlink(target, Dev() / name);
    }
    AddTty({name, socket + "/" + name, ""});
  }

  void Unplug(const std::string& name, const std::string& socket) {
    fs::remove(Dev() / name);
    fs::remove(Sys() / "class" / "tty" / name);
    fs::remove_all(Sys() / "devices" / socket / name);
  }

  // Port numbers to device names, as the map has them.
  std::map<int32_t, std::string> Named(const PortMap& map) const {
    std::map<int32_t, std::string> named;
    for (const auto& [port, path] : map.Entries()) {
      const fs::path p(path);
      named[port] = p.parent_path() == Dev() ? p.filename().string() : path;
    }
    return named;
  }

private:
  fs::path root_;
};

struct ScanCase {
  std::string title;
  std::vector<std::string> devEntries;
  std::vector<Uart> ttys;
  std::vector<Driver> drivers;
  std::vector<std::string> expected;  // device names as COM1, COM2, ...
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.title; }

class SystemPortsFirstLook : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SystemPortsFirstLook, NumbersRealDevicesInGroupAndNumericOrder) {
  const ScanCase& c = GetParam();
  FakeSystem system;
  for (const std::string& name : c.devEntries) system.AddDevEntry(name);
  for (const Uart& u : c.ttys) system.AddTty(u);
  for (const Driver& d : c.drivers) system.AddDriver(d);
  std::map<int32_t, std::string> expected;
  for (std::size_t i = 0; i < c.expected.size(); ++i) expected[static_cast<int32_t>(i + 1)] = c.expected[i];
  EXPECT_EQ(system.Named(SystemPorts(system.Dev(), system.Sys()).Map()), expected);
}

std::vector<std::string> ManyAdapters(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("ttyUSB" + std::to_string(i));
  return names;
}

const Uart kPcUart{"ttyS0", "pnp0/00:05", "4"};

// Current kernels: each 8250 port under a port device of its own, below a
// controller, below the UART's device (or the 8250's placeholder).
const std::string kPortsOfPlaceholder = "platform/serial8250/serial8250:0/serial8250:0.";

INSTANTIATE_TEST_SUITE_P(
    Trees, SystemPortsFirstLook,
    ::testing::Values(
        ScanCase{"Empty", {}, {}, {}, {}},
        ScanCase{"AdaptersThenModemsThenUarts",
                 {"ttyS0", "ttyACM1", "ttyUSB10", "ttyACM0", "ttyUSB2", "ttyUSB0"},
                 {kPcUart},
                 {},
                 {"ttyUSB0", "ttyUSB2", "ttyUSB10", "ttyACM0", "ttyACM1", "ttyS0"}},
        ScanCase{"BluetoothAfterModemsBeforeUarts",
                 {"ttyS0", "rfcomm10", "ttyACM0", "rfcomm2", "ttyUSB0", "rfcomm", "rfcommA", "rfcomm1x"},
                 {kPcUart, {"rfcomm2", "", ""}, {"rfcomm10", "", ""}},
                 {},
                 {"ttyUSB0", "ttyACM0", "rfcomm2", "rfcomm10", "ttyS0"}},
        ScanCase{"OtherNamesLeftOut",
                 {"tty", "tty0", "ttyUSB", "ttyUSBx", "ttyUSB1a", "ttyUSB-1", "console", "ttyACM3", "ptmx",
                  "ttyGS0"},
                 {},
                 {},
                 {"ttyACM3"}},
        ScanCase{"LegacyLayoutPhantomsLeftOut",
                 {"ttyS0", "ttyS1", "ttyS4", "ttyS31", "ttyAMA0", "ttyS2", "ttyS9"},
                 {kPcUart,
                  {"ttyS1", "platform/serial8250", "4"},  // a port of the placeholder with a real UART
                  {"ttyS4", "platform/serial8250", "0"},
                  {"ttyS31", "platform/serial8250", ""},
                  {"ttyS2", "", "4"},
                  {"ttyS9", "platform/serial8250", "none"},
                  {"ttyAMA0", "platform/fe201000.serial", "32"}},
                 {},
                 {"ttyS0", "ttyS1", "ttyAMA0"}},
        ScanCase{"PortDeviceLayoutPhantomsLeftOut",
                 {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyS5", "ttyS6", "ttyS7", "ttyAMA0", "ttyUSB0"},
                 {{"ttyS0", "pnp0/00:00/00:00:0/00:00:0.0", "4"},
                  {"ttyS1", kPortsOfPlaceholder + "1", "0"},
                  {"ttyS2", kPortsOfPlaceholder + "2", "4"},  // found by the legacy probe: real
                  {"ttyS3", "pnp0/00:01/00:01:0/00:01:0.0", "0"},
                  {"ttyS4", "pci0000:00/0000:00:16.3/0000:00:16.3:0/0000:00:16.3:0.0", ""},
                  {"ttyS5", kPortsOfPlaceholder + "5", ""},
                  {"ttyS6", "platform/soc/ff000000.uart/ff000000.uart:0/ff000000.uart:0.0", ""},
                  {"ttyS7", "pci0000:00/0000:00:1f.0/0000:00:1f.0:0/0000:00:1f.0:0.0", "0"},
                  {"ttyAMA0", "platform/fe201000.serial/fe201000.serial:0/fe201000.serial:0.0", "32"}},
                 {{"pnp0/00:00", "serial"},
                  {"pci0000:00/0000:00:16.3", "serial"},
                  {"platform/soc/ff000000.uart", "other-uart"},
                  {"pci0000:00/0000:00:1f.0", "serial"}},
                 {"ttyUSB0", "ttyS0", "ttyS2", "ttyS6", "ttyAMA0"}},
        ScanCase{"UntypedTtysOfOtherDriversKept",
                 {"ttyS0", "ttyS1", "ttyS2"},
                 {{"ttyS0", "platform/a0000000.uart", ""},
                  {"ttyS1", "pci0000:00/0000:00:03.0", ""},
                  {"ttyS2", "pnp0/00:02", ""}},
                 {{"pci0000:00/0000:00:03.0", "other-card"}, {"pnp0/00:02", "serial"}},
                 {"ttyS0", "ttyS1"}},
        ScanCase{"UartWithoutSysfsEntryLeftOut", {"ttyS7", "ttyUSB0"}, {}, {}, {"ttyUSB0"}},
        ScanCase{"OnlyTheFirstHundredNumbered",
                 [] {
                   auto names = ManyAdapters(120);
                   names.push_back("ttyS0");
                   return names;
                 }(),
                 {kPcUart},
                 {},
                 ManyAdapters(100)}),
    [](const ::testing::TestParamInfo<ScanCase>& p) { return p.param.title; });

TEST(SystemPortsRoots, MissingFoldersGiveAnEmptyMap) {
  SystemPorts ports("/nonexistent/km36/dev", "/nonexistent/km36/sys");
  EXPECT_TRUE(ports.Map().Entries().empty());
  EXPECT_TRUE(ports.Refresh().Entries().empty());
}

// USB sockets: interfaces of devices on bus 1.
const std::string kSocketA = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
const std::string kSocketB = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0";
const std::string kSocketC = "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0";

class SystemPortsOverTime : public ::testing::Test {
protected:
  SystemPortsOverTime() {
    system.AddDevEntry("ttyS0");
    system.AddTty(kPcUart);
    system.Plug("ttyUSB0", kSocketA);
  }
  std::map<int32_t, std::string> Look() { return system.Named(ports->Refresh()); }
  void Start() { ports.emplace(system.Dev(), system.Sys()); }

  FakeSystem system;
  std::optional<SystemPorts> ports;
};

TEST_F(SystemPortsOverTime, ADeviceThatAppearsGetsTheLowestNumberNeverGiven) {
  Start();
  EXPECT_EQ(system.Named(ports->Map()), (std::map<int32_t, std::string>{{1, "ttyUSB0"}, {2, "ttyS0"}}));
  system.Plug("ttyUSB1", kSocketB);
  system.Plug("ttyACM0", kSocketC);
  // At start these would come before ttyS0; now they keep out of its way.
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{1, "ttyUSB0"}, {2, "ttyS0"}, {3, "ttyUSB1"}, {4, "ttyACM0"}}));
}

TEST_F(SystemPortsOverTime, ADeviceUnpluggedKeepsItsNumberAndGetsItBack) {
  system.Plug("ttyUSB1", kSocketB);
  Start();
  system.Unplug("ttyUSB0", kSocketA);
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{2, "ttyUSB1"}, {3, "ttyS0"}}));
  system.Plug("ttyACM0", kSocketC);  // meanwhile, another device
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{2, "ttyUSB1"}, {3, "ttyS0"}, {4, "ttyACM0"}}));
  system.Plug("ttyUSB0", kSocketA);
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{1, "ttyUSB0"}, {2, "ttyUSB1"}, {3, "ttyS0"}, {4, "ttyACM0"}}));
}

TEST_F(SystemPortsOverTime, ASecondAdapterDoesNotTakeTheNumberOfOneThatIsAway) {
  Start();
  system.Unplug("ttyUSB0", kSocketA);
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{2, "ttyS0"}}));
  // The kernel gives the free name to the adapter in the other socket.
  system.Plug("ttyUSB0", kSocketB);
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{2, "ttyS0"}, {3, "ttyUSB0"}}));
  // The first one comes back to its socket under the next name.
  system.Plug("ttyUSB1", kSocketA);
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{1, "ttyUSB1"}, {2, "ttyS0"}, {3, "ttyUSB0"}}));
}

TEST_F(SystemPortsOverTime, PortsOfOneInterfaceKeepTheirOwnNumbers) {
  Start();
  system.Plug("ttyUSB1", kSocketB);
  system.Plug("ttyUSB2", kSocketB);
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{1, "ttyUSB0"}, {2, "ttyS0"}, {3, "ttyUSB1"}, {4, "ttyUSB2"}}));
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{1, "ttyUSB0"}, {2, "ttyS0"}, {3, "ttyUSB1"}, {4, "ttyUSB2"}}));
}

TEST_F(SystemPortsOverTime, DevicesThatSysDoesNotPlaceAreToldByName) {
  Start();
  system.Unplug("ttyUSB0", kSocketA);
  system.AddDevEntry("ttyUSB7");  // no entry under /sys/class/tty
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{2, "ttyS0"}, {3, "ttyUSB7"}}));
  fs::remove(system.Dev() / "ttyUSB7");
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{2, "ttyS0"}}));
  system.AddDevEntry("ttyUSB7");
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{2, "ttyS0"}, {3, "ttyUSB7"}}));
}

TEST_F(SystemPortsOverTime, NumbersRunOutAtAHundred) {
  for (int i = 1; i < 98; ++i) system.Plug("ttyUSB" + std::to_string(i), kSocketB + std::to_string(i));
  Start();  // ttyUSB0..97 and ttyS0: 1..99
  system.Plug("ttyACM0", kSocketC);
  system.Plug("ttyACM1", kSocketC + "1");
  const std::map<int32_t, std::string> now = Look();
  EXPECT_EQ(now.size(), 100u);
  EXPECT_EQ(now.at(100), "ttyACM0");
  system.Unplug("ttyUSB5", kSocketB + "5");
  EXPECT_EQ(Look().count(6), 0u);  // ttyACM1 still finds no number: 6 stays ttyUSB5's
}

TEST_F(SystemPortsOverTime, AnEmptySlotThatGetsAUartIsJudgedAgain) {
  system.AddDevEntry("ttyS1");
  system.AddTty({"ttyS1", kPortsOfPlaceholder + "1", "0"});
  Start();
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{1, "ttyUSB0"}, {2, "ttyS0"}}));
  // A serial card takes the slot: its tty and device node are made anew.
  fs::remove(system.Sys() / "class" / "tty" / "ttyS1");
  fs::remove_all(system.Sys() / "devices" / kPortsOfPlaceholder.substr(0, kPortsOfPlaceholder.size() - 1));
  system.AddTty({"ttyS1", "pci0000:00/0000:00:1c.0/0000:00:1c.0:0/0000:00:1c.0:0.0", "4"});
  std::ofstream(system.Dev() / "ttyS1.new");
  fs::rename(system.Dev() / "ttyS1.new", system.Dev() / "ttyS1");
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{1, "ttyUSB0"}, {2, "ttyS0"}, {3, "ttyS1"}}));
}

// Bluetooth ports come and go as they are bound to a remote device and
// released; /sys shows them all in one virtual folder, so each is told by its
// name.
TEST_F(SystemPortsOverTime, BluetoothPortsKeepTheirNumbersByName) {
  const auto bind = [this](const std::string& name) {
    system.AddDevEntry(name);
    system.AddTty({name, "", ""});
  };
  const auto release = [this](const std::string& name) {
    fs::remove(system.Dev() / name);
    fs::remove(system.Sys() / "class" / "tty" / name);
    fs::remove_all(system.Sys() / "devices" / "virtual" / "tty" / name);
  };
  bind("rfcomm0");
  bind("rfcomm1");
  Start();
  EXPECT_EQ(system.Named(ports->Map()),
            (std::map<int32_t, std::string>{{1, "ttyUSB0"}, {2, "rfcomm0"}, {3, "rfcomm1"}, {4, "ttyS0"}}));
  release("rfcomm0");
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{1, "ttyUSB0"}, {3, "rfcomm1"}, {4, "ttyS0"}}));
  bind("rfcomm4");
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{{1, "ttyUSB0"}, {3, "rfcomm1"}, {4, "ttyS0"}, {5, "rfcomm4"}}));
  bind("rfcomm0");
  EXPECT_EQ(Look(), (std::map<int32_t, std::string>{
                        {1, "ttyUSB0"}, {2, "rfcomm0"}, {3, "rfcomm1"}, {4, "ttyS0"}, {5, "rfcomm4"}}));
}

std::vector<int32_t> Listed(cComm& comm) {
  std::vector<int32_t> list;
  const int32_t count = comm.GetComPortList(list);
  list.resize(static_cast<std::size_t>(std::max(count, 0)));
  return list;
}

TEST_F(SystemPortsOverTime, TheSerialLibraryOpensWhatIsPluggedInNow) {
  // Far sides that are held and never answer.
  tools::PtyPair first;
  tools::PtyPair second;
  ASSERT_TRUE(first.Ready()) << first.Error();
  ASSERT_TRUE(second.Ready()) << second.Error();
  system.Unplug("ttyUSB0", kSocketA);
  system.Plug("ttyUSB0", kSocketA, first.Path());
  const test::OwnLockFolder locks;
  PosixSerialLibrary serial{PortSource(SystemPorts(system.Dev(), system.Sys())), locks.Roots()};
  sim::VirtualClock clock;
  cComm comm(serial, clock);
  // ttyS0 is a plain file here: it is mapped but does not open.
  EXPECT_EQ(Listed(comm), (std::vector<int32_t>{1}));

  system.Plug("ttyUSB1", kSocketB, second.Path());
  EXPECT_EQ(Listed(comm), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(serial.Ports().Entries().size(), 3u);

  system.Unplug("ttyUSB0", kSocketA);
  EXPECT_EQ(serial.sio_open(1), sio::kNoSuchPort);
  EXPECT_EQ(serial.sio_open(3), sio::kOk);
  serial.sio_close(3);
}

}  // namespace
}  // namespace km36
