#include "serial/posix/system_ports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

namespace km36 {
namespace {

namespace fs = std::filesystem;

struct DeviceGroup {
  std::string_view prefix;
  bool onBoard;  // needs a look at sysfs to tell a real UART from a phantom
};

// The order in which the groups are numbered at the first look.
constexpr std::array<DeviceGroup, 4> kGroups{{
    {"ttyUSB", false},
    {"ttyACM", false},
    {"ttyS", true},
    {"ttyAMA", true},
}};

struct Found {
  std::size_t group;
  uint32_t number;
  std::string name;
};

// The number after `prefix` when `name` is the prefix followed by digits only.
bool DeviceNumber(std::string_view name, std::string_view prefix, uint32_t& number) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  const std::string_view digits = name.substr(prefix.size());
  const char* end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, number);
  return ec == std::errc() && stop == end;
}

// A sysfs attribute as a number; false when it is missing or not a number.
bool ReadNumber(const fs::path& file, long& value) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 32> text{};
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return false;
  const char* end = text.data() + n;
  return std::from_chars(text.data(), end, value).ec == std::errc();
}

// The 8250 driver's own devices: its placeholder "serial8250" (legacy
// kernels), a port device under it ("serial8250:0.1"), or a port of a UART
// that its PNP or PCI driver ("serial") found. A port device sits two levels
// below the UART's device on current kernels.
bool IsEightTwoFiftyDevice(const fs::path& device) {
  std::error_code ec;
  fs::path at = fs::canonical(device, ec);
  if (ec) return false;
  for (int level = 0; level < 3 && at.has_relative_path(); ++level, at = at.parent_path()) {
    if (at.filename().string().rfind("serial8250", 0) == 0) return true;
    const std::string driver = fs::read_symlink(at / "driver", ec).filename().string();
    if (!ec && (driver == "serial8250" || driver == "serial")) return true;
  }
  return false;
}

bool HasHardware(const fs::path& sysRoot, const std::string& name) {
  const fs::path ttyDir = sysRoot / "class" / "tty" / name;
  struct stat st {};
  if (::stat((ttyDir / "device").c_str(), &st) != 0) return false;  // no device behind it, or a dangling link
  long type = 0;
  if (ReadNumber(ttyDir / "type", type)) return type != 0;
  return !IsEightTwoFiftyDevice(ttyDir / "device");
}

// Where a USB device is plugged: its interface's folder in /sys. Adapters put
// a port device named as the tty between the interface and the tty; that
// name is not part of the place. Empty when /sys does not say.
std::string PlaceOf(const fs::path& sysRoot, const std::string& name) {
  std::error_code ec;
  fs::path device = fs::canonical(sysRoot / "class" / "tty" / name / "device", ec);
  if (ec) return {};
  if (device.filename() == name) device = device.parent_path();
  return device.string();
}

std::vector<Found> PresentDevices(const fs::path& devRoot, const fs::path& sysRoot) {
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(devRoot, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
      uint32_t number = 0;
      if (!DeviceNumber(name, kGroups[g].prefix, number)) continue;
      if (!kGroups[g].onBoard || HasHardware(sysRoot, name)) found.push_back({g, number, std::move(name)});
      break;
    }
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.group, a.number, a.name) < std::tie(b.group, b.number, b.name);
  });
  return found;
}

}  // namespace

SystemPorts::SystemPorts(fs::path devRoot, fs::path sysRoot)
    : devRoot_(std::move(devRoot)), sysRoot_(std::move(sysRoot)) {
  Refresh();
}

const PortMap& SystemPorts::Refresh() {
  std::vector<PortMap::Pair> pairs;
  std::set<std::string> seen;
  for (const Found& f : PresentDevices(devRoot_, sysRoot_)) {
    std::string key = kGroups[f.group].onBoard ? std::string() : PlaceOf(sysRoot_, f.name);
    if (key.empty()) key = f.name;
    // Several ports of one adapter on one interface: each keeps its name too.
    if (!seen.insert(key).second) {
      key += '#' + f.name;
      seen.insert(key);
    }
    auto known = numberOf_.find(key);
    if (known == numberOf_.end()) {
      int32_t free = PortMap::kFirstPort;
      while (free <= PortMap::kLastPort && given_.count(free) != 0) ++free;
      if (free > PortMap::kLastPort) continue;
      given_.insert(free);
      known = numberOf_.emplace(std::move(key), free).first;
    }
    pairs.emplace_back(known->second, (devRoot_ / f.name).string());
  }
  map_ = PortMap::FromList(pairs);
  return map_;
}

}  // namespace km36
