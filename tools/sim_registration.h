#pragma once
// The simulator named as a port in the console's settings: `Ports` entry
// COM<N> names the simulator's link for N (see DeviceLink), which names its
// pseudo-terminal. Entry and link go again when the object does.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tools/device_link.h"

namespace km36::tools {

class SimRegistration {
public:
  explicit SimRegistration(std::string app) : app_(std::move(app)) {}
  ~SimRegistration();
  SimRegistration(const SimRegistration&) = delete;
  SimRegistration& operator=(const SimRegistration&) = delete;

  // Names `device` as port `port`, or else as the lowest number whose entry
  // is free or names this number's link already (left by a simulator that
  // was killed). Fails, with the reason, when another simulator serves the
  // number, every number is taken, or the link cannot be made.
  bool Register(std::optional<int32_t> port, const std::string& device, std::string& error);

  // The link follows the simulator to a fresh pseudo-terminal.
  bool Follow(const std::string& device, std::string& error);

  int32_t Port() const { return port_; }
  const std::filesystem::path& LinkPath() const { return link_.Path(); }

private:
  std::string app_;
  DeviceLink link_;
  int32_t port_ = 0;
  std::string device_;
};

}  // namespace km36::tools
