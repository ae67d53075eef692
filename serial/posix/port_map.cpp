#include "serial/posix/port_map.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <string_view>
#include <system_error>
#include <tuple>

namespace km36 {
namespace {

namespace fs = std::filesystem;

struct DeviceGroup {
  std::string_view prefix;
  bool onBoard;  // needs a look at sysfs to tell a real UART from a phantom
};

// The order in which the groups are numbered.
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

// The legacy 8250 driver's `type` attribute: 0 means no UART answered there.
bool HasUartType(const fs::path& ttyDir) {
  std::ifstream in(ttyDir / "type");
  long type = 0;
  if (!(in >> type)) return false;
  return type != 0;
}

bool HasHardware(const fs::path& sysRoot, const std::string& name) {
  const fs::path ttyDir = sysRoot / "class" / "tty" / name;
  std::error_code ec;
  const fs::path device = fs::canonical(ttyDir / "device", ec);
  if (ec) return false;  // no device behind it (or a dangling link)
  if (device.filename() == "serial8250") return HasUartType(ttyDir);
  return true;
}

}  // namespace

PortMap PortMap::FromList(const std::vector<Pair>& pairs) {
  PortMap map;
  for (const auto& [port, path] : pairs) {
    if (port < kFirstPort || port > kLastPort || path.empty()) continue;
    map.entries_[port] = path;
  }
  return map;
}

PortMap PortMap::FromSystem(const fs::path& devRoot, const fs::path& sysRoot) {
  std::vector<Found> found;
  std::error_code ec;
  for (fs::directory_iterator it(devRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
      uint32_t number = 0;
      if (!DeviceNumber(name, kGroups[g].prefix, number)) continue;
      if (!kGroups[g].onBoard || HasHardware(sysRoot, name)) found.push_back({g, number, name});
      break;
    }
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.group, a.number, a.name) < std::tie(b.group, b.number, b.name);
  });

  PortMap map;
  int32_t port = kFirstPort;
  for (const Found& f : found) {
    if (port > kLastPort) break;
    map.entries_[port++] = (devRoot / f.name).string();
  }
  return map;
}

const std::string* PortMap::PathOf(int32_t port) const {
  const auto it = entries_.find(port);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace km36
