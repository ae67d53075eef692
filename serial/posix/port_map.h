#pragma once
// Which device stands behind port number N (the port named "COM" N). Built
// once at start-up and handed to the serial layer; it never changes after.

#include <cstdint>
#include <filesystem>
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

  // Ports found on the system, numbered 1, 2, 3... in a fixed order: USB
  // adapters (ttyUSB*), then USB modems (ttyACM*), then on-board UARTs
  // (ttyS*, then ttyAMA*) that have hardware behind them; each group in
  // numeric order, so ttyUSB2 comes before ttyUSB10. Devices beyond the
  // hundredth are left out.
  //
  // An on-board UART counts when <sysRoot>/class/tty/<name>/device exists and
  // is not a phantom. The phantoms are the unprobed slots that the legacy 8250
  // driver registers under its "serial8250" placeholder device: their `type`
  // attribute reads 0 (no UART found). A legacy port under that placeholder
  // with a real UART (a non-zero type) is kept.
  static PortMap FromSystem(const std::filesystem::path& devRoot = "/dev",
                            const std::filesystem::path& sysRoot = "/sys");

  // The device path of port N, or nullptr when N is not mapped.
  const std::string* PathOf(int32_t port) const;

  // Every mapped port, ascending by number.
  const std::map<int32_t, std::string>& Entries() const { return entries_; }

private:
  std::map<int32_t, std::string> entries_;
};

}  // namespace km36
