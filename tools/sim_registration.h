#pragma once
// The simulator named as a port in the console's settings: `Ports` entry
// COM<N> names the simulator's link for N (see DeviceLink), which names its
// pseudo-terminal. Entry and link go again when the object does.
//
// The section is the user's too: the simulator never changes or removes an
// entry that it did not write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/device_link.h"

namespace km36::tools {

class SimRegistration {
public:
  explicit SimRegistration(std::string app) : app_(std::move(app)) {}
  ~SimRegistration();
  SimRegistration(const SimRegistration&) = delete;
  SimRegistration& operator=(const SimRegistration&) = delete;

  // Names `device` as port `port`, or else as the lowest number the section
  // leaves free. Fails, with the reason, when the section names `port`
  // already (unless it names this number's link), another simulator serves
  // the number, every number is taken, or the link cannot be made.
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

// An entry that a simulator killed outright left behind.
struct KilledRunEntry {
  int32_t port;
  std::string link;
};

// Removes from the `Ports` section the entries that killed simulator runs
// left, with their links: entries naming a link in one of the simulator's
// folders that no running simulator holds. Without this, the section would
// go on hiding the machine's own ports behind a link to nothing. Every other
// entry stays as it is.
std::vector<KilledRunEntry> ForgetKilledRuns(const std::string& app);

}  // namespace km36::tools
