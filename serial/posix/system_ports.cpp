#include "serial/posix/system_ports.h"

#include <dirent.h>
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

enum class Kind {
  kUsb,        // told by the USB socket it is plugged into
  kBluetooth,  // told by name: the number is the one it was bound under
  kOnBoard,    // needs a look at sysfs to tell a real UART from a phantom
};

struct DeviceGroup {
  std::string_view prefix;
  Kind kind;
};

// The order in which the groups are numbered at the first look.
constexpr std::array<DeviceGroup, 5> kGroups{{
    {"ttyUSB", Kind::kUsb},
    {"ttyACM", Kind::kUsb},
    {"rfcomm", Kind::kBluetooth},
    {"ttyS", Kind::kOnBoard},
    {"ttyAMA", Kind::kOnBoard},
}};

struct Found {
  std::size_t group;
  uint32_t number;
  std::string name;
  uint64_t node;  // inode number of the /dev entry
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
bool ReadNumber(const std::string& file, long& value) {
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

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;  // follows links: a dangling one does not exist
}

// The type comes first: on a PC most slots are phantoms, and one read tells.
bool HasHardware(const std::string& ttyDir) {
  long type = 0;
  if (ReadNumber(ttyDir + "/type", type)) return type != 0 && Exists(ttyDir + "/device");
  return Exists(ttyDir + "/device") && !IsEightTwoFiftyDevice(ttyDir + "/device");
}

// Where a USB device is plugged: its interface's folder in /sys, read from
// the one link /sys/class/tty/<name>, which leads to <device>/tty/<name>.
// Adapters put a port device named as the tty between the interface and the
// tty; that name is not part of the place. Empty when /sys does not say.
std::string PlaceOf(const std::string& ttyDir, std::string_view name) {
  std::array<char, 4096> target{};
  const ssize_t n = ::readlink(ttyDir.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  std::string_view place(target.data(), static_cast<std::size_t>(n));
  auto dropLast = [&place](std::string_view part) {
    if (place.size() > part.size() && place.substr(place.size() - part.size()) == part &&
        place[place.size() - part.size() - 1] == '/') {
      place.remove_suffix(part.size() + 1);
      return true;
    }
    return false;
  };
  if (!dropLast(name) || !dropLast("tty")) return {};
  dropLast(name);
  return std::string(place);
}

std::vector<Found> PresentDevices(const fs::path& devRoot) {
  std::vector<Found> found;
  DIR* dir = ::opendir(devRoot.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
      uint32_t number = 0;
      if (!DeviceNumber(name, kGroups[g].prefix, number)) continue;
      found.push_back({g, number, std::string(name), entry->d_ino});
      break;
    }
  }
  ::closedir(dir);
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
  const std::string ttyClass = (sysRoot_ / "class" / "tty").string() + '/';
  std::vector<PortMap::Pair> pairs;
  std::set<std::string> seen;
  for (const Found& f : PresentDevices(devRoot_)) {
    const std::string ttyDir = ttyClass + f.name;
    const Kind kind = kGroups[f.group].kind;
    if (kind == Kind::kOnBoard && !IsRealUart(f.name, f.node, ttyDir)) continue;
    std::string key = kind == Kind::kUsb ? PlaceOf(ttyDir, f.name) : std::string();
    if (key.empty()) key = f.name;
    // Several ports of one adapter on one interface: each keeps its name too.
    if (!seen.insert(key).second) {
      key += '#' + f.name;
      seen.insert(key);
    }
    auto known = numberOf_.find(key);
    if (known == numberOf_.end()) {
      int32_t lowest = PortMap::kFirstPort;
      while (lowest <= PortMap::kLastPort && given_.count(lowest) != 0) ++lowest;
      if (lowest > PortMap::kLastPort) continue;
      given_.insert(lowest);
      known = numberOf_.emplace(std::move(key), lowest).first;
    }
    pairs.emplace_back(known->second, (devRoot_ / f.name).string());
  }
  map_ = PortMap::FromList(pairs);
  return map_;
}

bool SystemPorts::IsRealUart(const std::string& name, uint64_t node, const std::string& ttyDir) {
  auto it = uarts_.find(name);
  if (it == uarts_.end() || it->second.node != node)
    it = uarts_.insert_or_assign(name, Uart{node, HasHardware(ttyDir)}).first;
  return it->second.real;
}

}  // namespace km36
