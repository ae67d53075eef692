#pragma once
// The serial library over a simulated line, in the virtual time of a
// VirtualClock. Ports 1 to 100 exist or not; each can hold a KM36 module at its
// far end, refuse calls on demand and record what was asked of it.
//
// The line:
// - A byte takes 10 bits on the wire: byte i of a transmission that starts at t
//   at rate r has fully arrived at t + WireTimeUs(i + 1, r), rounded up to the
//   whole microsecond. A write starts at once, or when the port's previous
//   write has left the wire.
// - sio_write takes no virtual time: it hands the bytes to the wire and
//   returns. They reach the far end at their wire times, also if the port is
//   closed in the meantime.
// - A port runs at the rate of the last sio_ioctl (9600 bit/s, 8 data bits, no
//   parity, 1 stop bit from the open until then). Each byte carries the rate
//   it was sent at. A byte that reaches a port running at another rate, or not
//   at 8N1, arrives as 0x00, as a serial driver reports a character with a
//   framing error; one such byte for each byte sent. A run of such bytes never
//   passes the CRC, so a rate mismatch yields no valid frame, but the console
//   still sees that something came. A module likewise hears the console's
//   bytes at the port's rate, and not at all (rate 0) when the port is not at
//   8N1.
// - Bytes that arrive while the port is closed are lost; bytes received but
//   not read are discarded when the port closes. The receive queue holds
//   kReceiveQueueSize bytes; further ones are lost until it is read.
// - A port that vanishes (the device is gone) refuses to open; an open handle
//   on it stays dead, reads and writes failing and arrivals lost, until it is
//   closed, also after the device has come back.
//
// The clock must outlive the library; a module attached to a port must stay
// alive until another takes its place or the library is gone. Nothing here allocates on
// a read; a write, an arrival or a call record may grow a buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "serial/serial_library.h"
#include "sim/km36_module.h"
#include "sim/virtual_clock.h"

namespace km36::sim {

class SimSerialLibrary final : public SerialLibrary {
public:
  static constexpr int32_t kFirstPort = 1;
  static constexpr int32_t kLastPort = 100;
  static constexpr std::size_t kReceiveQueueSize = 65536;
  static constexpr int32_t kRateAtOpen = 9600;
  static constexpr int32_t kLineMode8N1 = 3;
  static constexpr uint8_t kFramingErrorByte = 0x00;

  // Calls a port refuses (sio_open with sio::kBusy, as a port held by another
  // program; the others with sio::kSystemError).
  struct Refusals {
    bool open = false;
    bool ioctl = false;
    bool flowctrl = false;
    bool dtr = false;
    bool rts = false;
  };

  // What was asked of a port, refused calls included.
  struct PortRecord {
    int32_t opens = 0;
    int32_t closes = 0;
    int32_t reads = 0;
    int32_t writes = 0;
    int32_t lastBaudCode = -1;  // as given to sio_ioctl
    int32_t lastLineMode = -1;
    int32_t lastFlowBits = -1;
    int32_t lastDtr = -1;
    int32_t lastRts = -1;
    std::vector<int32_t> writeTimeoutsSet;  // every sio_SetWriteTimeouts value, in order
    std::vector<uint8_t> written;           // every byte of every accepted sio_write
    uint64_t lostBytes = 0;                 // arrivals while closed or dead, discarded at close, overflow
  };

  // One library call, in the order made; sio_read is only counted.
  enum class Op : uint8_t { Open, Close, Ioctl, Flowctrl, Dtr, Rts, Write, GetBaud, GetWriteTimeouts, SetWriteTimeouts };
  struct Call {
    Op op;
    int32_t port;
    int32_t arg1;    // rate code, flow bits, state, byte count, time-out; 0 when none
    int32_t arg2;    // line mode; 0 when none
    int32_t result;
    uint64_t atUs;
  };

  // Handed each byte that reaches the far end of a port, with the rate it was
  // sent at and the time it had fully arrived.
  using WireTap = std::function<void(int32_t port, uint8_t byte, int32_t rate, uint64_t atUs)>;

  explicit SimSerialLibrary(VirtualClock& clock);
  ~SimSerialLibrary() override;
  SimSerialLibrary(const SimSerialLibrary&) = delete;
  SimSerialLibrary& operator=(const SimSerialLibrary&) = delete;

  // --- Set-up, for tests. Port numbers outside 1 to 100 are ignored. ---
  void AddPort(int32_t port);     // the port exists (and is free)
  Refusals& refusals(int32_t port);
  void Vanish(int32_t port);      // the device is gone for now
  void Reappear(int32_t port);

  // The module hears what the console writes to `port` and answers on it. One
  // module per port; attaching replaces the previous one.
  void AttachModule(int32_t port, Km36Module& module);

  // Raw bytes sent towards the console on `port`, back to back at `rate`, the
  // first start bit at `startUs` (not before now).
  void InjectAt(int32_t port, uint64_t startUs, std::span<const uint8_t> bytes, int32_t rate);
  void SetWireTap(WireTap tap) { tap_ = std::move(tap); }

  // --- Observation. ---
  const PortRecord& record(int32_t port) const;
  const std::vector<Call>& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  bool IsOpen(int32_t port) const;
  int32_t RateOf(int32_t port) const;  // the rate the port runs at, 0 for a bad number

  // --- The serial library. ---
  int32_t sio_open(int32_t port) override;
  int32_t sio_close(int32_t port) override;
  int32_t sio_ioctl(int32_t port, int32_t baudCode, int32_t lineMode) override;
  int32_t sio_flowctrl(int32_t port, int32_t flowBits) override;
  int32_t sio_DTR(int32_t port, int32_t state) override;
  int32_t sio_RTS(int32_t port, int32_t state) override;
  int32_t sio_read(int32_t port, uint8_t* buffer, int32_t length) override;
  int32_t sio_write(int32_t port, const uint8_t* buffer, int32_t length) override;
  int32_t sio_getbaud(int32_t port) override;
  int32_t sio_GetWriteTimeouts(int32_t port, int32_t* totalMs) override;
  int32_t sio_SetWriteTimeouts(int32_t port, int32_t totalMs) override;

private:
  struct Arrival {
    uint64_t atUs;
    int32_t rate;
    uint8_t byte;
  };
  // Bytes on the wire in arrival order; a vector with a moving head, so that
  // steady traffic reuses its storage.
  class ArrivalQueue {
  public:
    bool Empty() const { return head_ == items_.size(); }
    const Arrival& Front() const { return items_[head_]; }
    void Pop();
    void Push(const Arrival& a);  // keeps arrival order; equal times stay in push order
    void Clear() { items_.clear(); head_ = 0; }

  private:
    std::vector<Arrival> items_;
    std::size_t head_ = 0;
  };
  struct Port {
    bool exists = false;
    bool gone = false;
    bool open = false;
    bool dead = false;  // the open handle lost its device
    Refusals refusals;
    int32_t rate = kRateAtOpen;
    int32_t lineMode = kLineMode8N1;
    int32_t writeTimeoutMs = 0;
    uint64_t txFreeAtUs = 0;
    ArrivalQueue toConsole;
    ArrivalQueue toDevice;
    std::vector<uint8_t> rx;  // ring of kReceiveQueueSize, made at the first open
    std::size_t rxHead = 0;
    std::size_t rxCount = 0;
    Km36Module* module = nullptr;
    bool serviceArmed = false;
    VirtualClock::EventId serviceEvent = 0;
    uint64_t serviceAtUs = 0;
    PortRecord record;
  };

  static bool InRange(int32_t port) { return port >= kFirstPort && port <= kLastPort; }
  Port* Find(int32_t port);
  const Port* Find(int32_t port) const;
  int32_t Log(Op op, int32_t port, int32_t arg1, int32_t arg2, int32_t result);
  // Failure for a call that needs an open, live handle; kOk when usable.
  static int32_t HandleState(const Port* p);
  // sio_DTR and sio_RTS: one modem line, its record and its refusal.
  int32_t SetModemLine(Op op, int32_t port, int32_t state, int32_t PortRecord::*last, bool Refusals::*refused);
  // Moves the bytes that have arrived by now into the receive queue, judged
  // by the port's state, which has held since they arrived.
  void Settle(Port& p);
  void DropReceived(Port& p);
  // The far end: bytes for the device, the module's deadlines and answers.
  void Service(int32_t port);
  void Reschedule(int32_t port);
  void Disarm(Port& p);

  VirtualClock& clock_;
  std::array<int32_t, 20> rateOfCode_{};
  std::array<Port, kLastPort> ports_;
  std::vector<Call> calls_;
  WireTap tap_;
};

}  // namespace km36::sim
