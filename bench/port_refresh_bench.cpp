// One look at the system's serial devices, as every open takes it when no
// `Ports` section names the ports: a listing of /dev and a few reads under
// /sys. Filling the port list opens ports 1 to 100, so it takes a hundred.
//
// Two trees: a fake one in a temporary folder, shaped like a PC's (about 300
// entries in /dev, 32 ttyS slots of which two have a UART, two USB adapters
// and a USB modem), and this machine's own /dev and /sys.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "serial/posix/system_ports.h"

namespace km36 {
namespace {

namespace fs = std::filesystem;

class PcTree {
public:
  PcTree() : root_(Folder() / ("km36_port_refresh_" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(Dev());
    auto entries = [&](const std::string& prefix, int count) {
      for (int i = 0; i < count; ++i) std::ofstream(Dev() / (prefix + std::to_string(i)));
    };
    entries("tty", 64);
    entries("vcs", 7);
    entries("vcsa", 7);
    entries("vcsu", 7);
    entries("loop", 16);
    entries("hidraw", 6);
    entries("i2c-", 10);
    entries("nvme0n1p", 4);
    entries("sda", 4);
    entries("sdb", 2);
    entries("watchdog", 2);
    entries("tpm", 1);
    entries("ttyUSB", 2);
    entries("ttyACM", 1);
    for (const char* name : {"null", "zero", "full", "random", "urandom", "ptmx", "console", "mem", "kmsg",
                             "tty", "loop-control", "fuse", "kvm", "rfkill", "uinput", "cpu_dma_latency",
                             "autofs", "btrfs-control", "hpet", "mapper", "mcelog", "net", "nvram", "ppp",
                             "snapshot", "sg0", "sg1", "sr0", "udmabuf", "vhost-net", "vhost-vsock",
                             "vfio", "zfs", "rtc0", "rtc", "stdin", "stdout", "stderr", "fd", "core", "log",
                             "initctl", "nvme0", "nvme0n1", "sda", "sdb", "cdrom", "dvd", "lp0", "parport0",
                             "input", "dri", "snd", "shm", "pts", "bus", "char", "block", "disk", "hugepages",
                             "mqueue", "serial", "usb", "cuse", "userfaultfd", "ecryptfs", "gpiochip0",
                             "media0", "video0", "video1"})
      std::ofstream(Dev() / name);
    // On-board: ports of the 8250 driver, each under a port device of its own.
    for (int i = 0; i < 32; ++i) {
      const std::string name = "ttyS" + std::to_string(i);
      std::ofstream(Dev() / name);
      const std::string device = i < 2 ? "pnp0/00:0" + std::to_string(i) + "/00:0" + std::to_string(i) + ":0/00:0" +
                                             std::to_string(i) + ":0.0"
                                       : "platform/serial8250/serial8250:0/serial8250:0." + std::to_string(i);
      Tty(name, device, i < 2 ? "4" : "0");
    }
    Tty("ttyUSB0", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0", "");
    Tty("ttyUSB1", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB1", "");
    Tty("ttyACM0", "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0", "");
  }
  ~PcTree() { fs::remove_all(root_); }
  PcTree(const PcTree&) = delete;
  PcTree& operator=(const PcTree&) = delete;

  fs::path Dev() const { return root_ / "dev"; }
  fs::path Sys() const { return root_ / "sys"; }

private:
  // In memory where the system offers it, as /dev and /sys are; a disk's
  // file system would make the listing the cost of the disk's directories.
  static fs::path Folder() {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                              : fs::temp_directory_path();
  }

  // As sysfs has it: /sys/class/tty/<name> leads to <device>/tty/<name>,
  // where `device` leads back.
  void Tty(const std::string& name, const std::string& device, const std::string& type) {
    const fs::path ttyDir = fs::path("devices") / device / "tty" / name;
    fs::create_directories(Sys() / ttyDir);
    fs::create_directories(Sys() / "class" / "tty");
    fs::create_symlink("../.." / ttyDir, Sys() / "class" / "tty" / name);
    fs::create_directory_symlink("../../.." / fs::path(device).filename(), Sys() / ttyDir / "device");
    if (!type.empty()) std::ofstream(Sys() / ttyDir / "type") << type << "\n";
  }

  fs::path root_;
};

std::size_t CountEntries(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

void Refresh(benchmark::State& state, const fs::path& dev, const fs::path& sys) {
  SystemPorts ports(dev, sys);
  for (auto _ : state) benchmark::DoNotOptimize(ports.Refresh());
  state.counters["dev_entries"] = static_cast<double>(CountEntries(dev));
  state.counters["ports"] = static_cast<double>(ports.Map().Entries().size());
}

void BM_RefreshPcTree(benchmark::State& state) {
  const PcTree tree;
  Refresh(state, tree.Dev(), tree.Sys());
}

void BM_RefreshThisMachine(benchmark::State& state) { Refresh(state, "/dev", "/sys"); }

BENCHMARK(BM_RefreshPcTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshThisMachine)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace km36

BENCHMARK_MAIN();
