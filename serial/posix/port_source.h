#pragma once
// Where the serial library looks up the device of a port number: a fixed map
// (the `Ports` section of the settings, a simulator, a test), or the system's
// devices, looked at again at every lookup so that what is plugged in now is
// what opens.

#include <optional>
#include <utility>

#include "serial/posix/port_map.h"
#include "serial/posix/system_ports.h"

namespace km36 {

class PortSource {
public:
  // Fixed ports; implicit, so that a map can stand wherever a source is asked for.
  PortSource(PortMap fixed) : fixed_(std::move(fixed)) {}  // NOLINT(google-explicit-constructor)
  explicit PortSource(SystemPorts system) : system_(std::move(system)) {}

  // The map as it stands now: for the system's devices, after a fresh look.
  // What it returns (and a path in it) holds until the next look: keep a copy
  // of a path that must outlive it.
  const PortMap& Look() { return system_ ? system_->Refresh() : fixed_; }

  // The map of the last look.
  const PortMap& Last() const { return system_ ? system_->Map() : fixed_; }

private:
  PortMap fixed_;
  std::optional<SystemPorts> system_;
};

}  // namespace km36
