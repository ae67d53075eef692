#pragma once
// Which device stands behind port number N (the port named "COM" N): one
// map as it stands, named in the settings or taken from the system's devices
// (SystemPorts).

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace km36 {

class PortMap {
public:
  static constexpr int32_t kFirstPort = 1;
  static constexpr int32_t kLastPort = 100;

  using Pair = std::pair<int32_t, std::string>;

  PortMap() = default;

  // Ports named one by one (the `Ports` section of the user's settings, a
  // simulator, a test). Numbers outside 1..100 and empty paths are left out;
  // of two pairs with the same number the later one counts.
  static PortMap FromList(const std::vector<Pair>& pairs);

  // The device path of port N, or nullptr when N is not mapped.
  const std::string* PathOf(int32_t port) const;

  // Every mapped port, ascending by number.
  const std::map<int32_t, std::string>& Entries() const { return entries_; }

private:
  std::map<int32_t, std::string> entries_;
};

}  // namespace km36
