#pragma once
// Serves a KM36 module model on a pseudo-terminal in real time, so that the
// console (or anything else) can open the slave side as a serial port.
//
// A pseudo-terminal moves bytes at once, whatever rate is set on it. So the
// server makes the line physical itself: the console's bytes reach the module
// one character time apart at the rate the console set on its side, and the
// module's answer reaches the console byte by byte at the module's own rate.
// The module hears bytes sent at another rate, or not at 8 data bits, no
// parity and 1 stop bit, as garbage, and the console receives an answer sent
// while it is set to another rate as 0x00 bytes, as a serial driver reports
// characters with framing errors.
//
// Everything runs on the calling thread; Serve waits in ppoll() for the
// console's bytes and the module's next deadline.
//
// The server keeps only the master side, so that the device side is free for
// the console exactly when the console has it closed, as a real port with
// nothing else on it. The master reads and sets the device side's settings
// too. While nobody has the device side open, the master only reports a
// hang-up, so the server then waits for the next open of the device (watched
// through inotify, or looked at every few milliseconds where that is not
// available) instead of spinning.
//
// A console that ends without letting go of the device side (killed, say)
// leaves its exclusive flag set, and the kernel keeps it while the master is
// open: no later console could open the device. When the device side is let
// go the server looks at the flag, and when it is left set it serves the
// module on a fresh pseudo-terminal from then on (see OnRenewed).

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "sim/km36_module.h"
#include "tools/pty_pair.h"

namespace km36::tools {

class PtyModuleServer {
public:
  explicit PtyModuleServer(sim::Km36Module& module);
  ~PtyModuleServer();
  PtyModuleServer(const PtyModuleServer&) = delete;
  PtyModuleServer& operator=(const PtyModuleServer&) = delete;

  // Creates the pseudo-terminal; false, with the reason, when that fails.
  bool Open(std::string& error);
  // The slave side's device path, for the console to open. It changes only
  // on the serving thread, when the server renews the pseudo-terminal: read
  // it before Serve, after it returned, or inside the OnRenewed call.
  const std::string& Path() const;

  // Called on the serving thread with the new device path each time the
  // server moved to a fresh pseudo-terminal; the old one is closed only once
  // this returns, so that whatever names the device can follow first.
  using Renewed = std::function<void(const std::string& path)>;
  void OnRenewed(Renewed renewed) { renewed_ = std::move(renewed); }

  // Serves until `stopFd` becomes readable (never, for -1). False when the
  // pseudo-terminal failed.
  bool Serve(int stopFd);

  // The rate the console runs its side at: 0 unless it is at 8 data bits, no
  // parity, 1 stop bit with a known rate.
  int32_t ConsoleRate() const;

private:
  struct TimedByte {
    uint64_t atUs;  // fully arrived at the far end
    int32_t rate;
    uint8_t byte;
  };

  uint64_t NowUs() const;
  void TakeConsoleBytes(uint64_t nowUs);
  void Step(uint64_t nowUs);
  // Microseconds until something is due; negative for "wait for bytes".
  int64_t UsUntilDue(uint64_t nowUs) const;
  // Nobody has the device side open (it was open once and is closed now).
  bool DeviceSideClosed() const;
  // The device side is closed but its exclusive flag was left set.
  bool LeftExclusive() const;
  // A fresh pseudo-terminal in place of the current one.
  bool Renew();
  // Drops the opens noted so far.
  void DrainOpens() const;

  sim::Km36Module& module_;
  std::optional<PtyPair> pty_;  // from Open on
  int master_ = -1;             // pty_'s
  int opens_ = -1;   // inotify: the device side's opens
  Renewed renewed_;
  uint64_t originNs_ = 0;
  uint64_t consoleLineFreeUs_ = 0;
  std::deque<TimedByte> toModule_;
  std::deque<TimedByte> toConsole_;
};

}  // namespace km36::tools
