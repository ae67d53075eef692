/*
 * Builds the port-number-to-device map from pairs and answers path lookups.
 */
#include "serial/posix/port_map.h"

namespace km36 {

PortMap PortMap::FromList(const std::vector<Pair>& pairs) {
  PortMap map;
  for (const auto& [port, path] : pairs) {
    if (port < kFirstPort || port > kLastPort || path.empty()) continue;
    // Assignment rather than insert lets a later duplicate number replace the earlier path.
    map.entries_[port] = path;
  }
  return map;
}

const std::string* PortMap::PathOf(int32_t port) const {
  const auto it = entries_.find(port);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace km36
