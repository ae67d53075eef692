#pragma once
// The system's serial devices as numbered ports, for as long as the console
// runs. Each look lists <devRoot> and reads a few attributes under <sysRoot>.
//
// The first look numbers the devices 1, 2, 3... in a fixed order: USB
// adapters (ttyUSB*), then USB modems (ttyACM*), then Bluetooth serial ports
// (rfcomm*), then on-board UARTs (ttyS*, then ttyAMA*) that have hardware
// behind them; each group in numeric order, so ttyUSB2 comes before
// ttyUSB10. Later looks keep every number given so far: a device unplugged
// keeps its number reserved, a device that comes back gets its old number,
// and a device seen for the first time gets the lowest number no device of
// this run has had. Numbers run from 1 to 100; a device that finds none free
// is left out.
//
// A USB device is told by where it is plugged (its USB interface in /sys),
// not by its name: the kernel hands a freed ttyUSB0 to the next adapter, and
// that adapter must not take the number of the one that went away; the one
// that went away, back in its socket, gets its number again under whatever
// name it now has. A device that /sys does not place is told by its name, and
// so is a Bluetooth port: /sys shows every rfcomm tty in one virtual folder,
// and its name is the one it was bound under to its remote device.
//
// An on-board UART counts when <sysRoot>/class/tty/<name>/device exists and
// its `type` attribute is not 0 (0: no UART answered at that slot, whatever
// the slot's device is called). A tty without a `type` belongs to another
// driver and counts, unless its device is the 8250 driver's. A PC has up to
// 32 such slots, mostly empty: each is judged once for its device node, and
// again only when the node is made anew (a serial card plugged in).

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "serial/posix/port_map.h"

namespace km36 {

class SystemPorts {
public:
  // Takes the first look.
  explicit SystemPorts(std::filesystem::path devRoot = "/dev", std::filesystem::path sysRoot = "/sys");

  // Looks again and returns the devices present now under their numbers.
  const PortMap& Refresh();

  // The map of the last look.
  const PortMap& Map() const { return map_; }

private:
  struct Uart {
    uint64_t node;  // the /dev entry's inode number when it was judged
    bool real;
  };
  bool IsRealUart(const std::string& name, uint64_t node, const std::string& ttyDir);

  std::filesystem::path devRoot_;
  std::filesystem::path sysRoot_;
  std::map<std::string, int32_t> numberOf_;  // device (its place, or its name) -> number, for the run
  std::set<int32_t> given_;
  std::map<std::string, Uart> uarts_;  // on-board slots judged so far, by name
  PortMap map_;
};

}  // namespace km36
