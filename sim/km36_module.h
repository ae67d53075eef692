#pragma once
// A model of the KM36 module as it behaves on its serial line, kept apart from
// any line or clock: the caller hands it every byte it hears with the time the
// byte came in, asks it what it sends and when, and says what time it is. The
// simulated line drives it in virtual time; a pseudo-terminal server can drive
// the same model in real time.
//
// Times are microseconds on the caller's clock, never going backwards (a time
// earlier than one already seen counts as that one). A byte takes 10 bits on
// the wire (start, 8 data, stop); WireTimeUs gives its time at a rate.
//
// What the module does:
// - It listens and talks at one rate, the one its baud index (register
//   0x0003) names. A byte sent at any other rate is garbage to it: it spoils
//   the request being heard, so that request gets no answer.
// - A request ends when the line has been idle for the frame gap: 3.5
//   character times, at least 1750 us. No byte may start within the gap. The
//   module can tell only once a byte that started inside the gap would have
//   come in completely, one character time later; it acts on the request then
//   (the decision time) and its answer starts the turnaround delay after that.
// - It takes requests for station 0, whatever its own address, and for its own
//   address when that is a valid station (1 to 247); every answer carries the
//   station byte of the request. Frames for other stations, frames shorter
//   than 4 bytes and frames whose CRC-16 fails are ignored.
// - Functions 0x03 (read holding registers), 0x06 (write single register,
//   answered with an echo of the request) and 0x10 (write multiple registers,
//   answered with station, function, start and count). Any other function
//   gets exception 0x01. A quantity or length that does not fit the function,
//   or a baud index above 11, gets exception 0x03. A register outside the map,
//   or a write to a register that cannot be written, gets exception 0x02.
//   A request that gets an exception changes nothing.
// - After answering a write of its baud index, it moves to the new rate once
//   everything it has to send has gone out.
// - Its transmitter sends one thing at a time: a transmission never starts
//   before the previous one has ended.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace km36::sim {

// Microseconds from the start of a transmission at `rate` bit/s until its
// `byteCount`-th byte has fully arrived, rounded up to the next whole
// microsecond (a byte counts as arrived only once all its bits are in).
// Computed from the start, so that long runs do not gather rounding.
uint64_t WireTimeUs(uint64_t byteCount, int32_t rate);

class Km36Module {
public:
  // The module's own rate numbering, register 0x0003.
  static constexpr std::array<int32_t, 12> kBaudIndexRates = {300,   600,   1200,  2400,  4800,  9600,
                                                              19200, 38400, 43000, 56000, 57600, 115200};

  // Register map.
  static constexpr uint16_t kProbeBlockFirst = 0x0000;  // 5 registers, read by the detection probe
  static constexpr uint16_t kStationAddressRegister = 0x0001;
  static constexpr uint16_t kBaudIndexRegister = 0x0003;
  static constexpr uint16_t kTemperatureFirst = 0x0028;  // channels 1 to 4, read only
  static constexpr uint16_t kOffsetFirst = 0x01F5;       // channels 1 to 4
  static constexpr int16_t kChannelError = -2048;        // a channel whose sensor failed

  // Exception codes.
  static constexpr uint8_t kIllegalFunction = 0x01;
  static constexpr uint8_t kIllegalDataAddress = 0x02;
  static constexpr uint8_t kIllegalDataValue = 0x03;

  struct Config {
    uint16_t stationAddress = 1;
    uint16_t baudIndex = 5;          // 9600 bit/s
    uint64_t turnaroundUs = 5000;    // from the decision time to the answer's first start bit
    uint32_t seed = 36;              // for the random bytes of the faults
  };

  // Something the module puts on the line: `bytes` back to back at `rate`,
  // the first start bit at `startUs`. Byte i has fully arrived at
  // startUs + WireTimeUs(i + 1, rate).
  struct Transmission {
    uint64_t startUs = 0;
    int32_t rate = 0;
    std::vector<uint8_t> bytes;
    uint64_t EndUs() const { return startUs + WireTimeUs(bytes.size(), rate); }
  };

  // Misbehaviour to inject; every setting applies to each answer until it is
  // changed. The default is a well-behaved module.
  struct Faults {
    // No answer; requests are still carried out (an echo, if set, still
    // comes back).
    bool noReply = false;
    // The request's own bytes sent back at once, ahead of the answer (as a
    // line adapter that hears itself would do). The answer follows the
    // turnaround delay after the decision, or right after the echo if that
    // ends later.
    bool echoRequest = false;
    // Added to the turnaround delay: a late answer.
    uint64_t extraDelayUs = 0;
    // Sent where the answer would start: these bytes, then this many bytes of
    // the module's random generator, then a silence of noiseGapUs, then the
    // answer.
    std::vector<uint8_t> noiseBeforeReply;
    int32_t randomNoiseBeforeReply = 0;
    uint64_t noiseGapUs = 0;
    // Every request is refused with this exception code (0x80 added to the
    // function), and nothing is carried out.
    std::optional<uint8_t> exceptionCode;
    // Only the first this many bytes of each answer are sent.
    std::optional<int32_t> truncateReplyTo;
    // The answer goes out in two pieces: the first splitReplyAfter bytes
    // (when above 0 and below the answer's length), a silence of splitGapUs,
    // then the rest.
    int32_t splitReplyAfter = 0;
    uint64_t splitGapUs = 0;
  };

  // What became of the requests heard, for tests.
  struct Counters {
    uint32_t answered = 0;       // requests carried out or refused with an exception
    uint32_t badCrc = 0;         // well-timed frames at the module's rate that failed the CRC
    uint32_t garbled = 0;        // frames spoiled by bytes at another rate or by overlong length
    uint32_t otherStation = 0;   // good frames for another station
    uint32_t tooShort = 0;       // frames of fewer than 4 bytes
  };

  Km36Module() : Km36Module(Config{}) {}
  explicit Km36Module(const Config& config);

  // A byte heard on the line, fully arrived at `atUs`, sent at `senderRate`
  // bit/s (0 or less: at no rate the module can follow).
  void Receive(uint8_t byte, int32_t senderRate, uint64_t atUs);

  // Carries out whatever is due up to `nowUs` and hands over every
  // transmission decided since the last call, in the order they go out. A
  // transmission may start later than `nowUs`, never earlier than the moment
  // it was decided. Empty (and allocation-free) when there is nothing new.
  std::vector<Transmission> Poll(uint64_t nowUs);

  // The earliest time at which Poll has something to do: a request whose end
  // is due, a send planned by SendNoiseAt or FloodAt, a pending rate change.
  // A time in the past means "now". None when the module waits for bytes.
  std::optional<uint64_t> NextDeadlineUs() const;

  // Called whenever a call other than Receive and Poll gives the module
  // something new to do, so that whoever drives it can ask NextDeadlineUs
  // again. One handler; an empty function removes it.
  void SetWakeHandler(std::function<void()> handler);

  // The rate the module listens and talks at, as of the last Receive or Poll.
  int32_t LineRate() const { return rate_; }
  // The rate a transmission starting at `atUs` would go out at.
  int32_t RateAt(uint64_t atUs) const;
  // The gap of silence that ends a request, and one character, at the rate.
  static uint64_t FrameGapUs(int32_t rate);
  static uint64_t CharTimeUs(int32_t rate) { return WireTimeUs(1, rate); }

  // Registers, for tests and tools. SetRegister takes any register of the map
  // (also the read-only ones) and returns false for others; a baud index
  // above 11 is refused. Setting the baud index changes the rate at once.
  std::optional<uint16_t> Register(uint16_t reg) const;
  bool SetRegister(uint16_t reg, uint16_t value);
  uint16_t StationAddress() const { return regs_.probe[kStationAddressRegister]; }
  uint16_t BaudIndex() const { return regs_.probe[kBaudIndexRegister]; }
  // Channels 1 to 4, signed tenths of a degree; kChannelError for a failed
  // sensor. Channels outside 1 to 4 are ignored (read as 0).
  void SetTemperature(int channel, int16_t tenths);
  int16_t Offset(int channel) const;
  void SetOffset(int channel, int16_t tenths);

  void SetTurnaroundUs(uint64_t us) { turnaroundUs_ = us; }

  Faults& faults() { return faults_; }
  const Faults& faults() const { return faults_; }
  void SetFaults(Faults faults) { faults_ = std::move(faults); }

  // Unasked sends, each going out at `startUs` (or once the transmitter is
  // free) at the rate the module has then: the given bytes, or `count`
  // bytes of the random generator back to back, as fast as the line allows.
  void SendNoiseAt(uint64_t startUs, std::span<const uint8_t> bytes);
  void FloodAt(uint64_t startUs, int32_t count);

  const Counters& counters() const { return counters_; }

private:
  static constexpr std::size_t kMaxFrame = 256;  // longest Modbus RTU frame

  struct Registers {
    std::array<uint16_t, 5> probe{};
    std::array<uint16_t, 4> temperatures{};
    std::array<uint16_t, 4> offsets{};
  };
  struct PlannedSend {
    uint64_t startUs;
    std::vector<uint8_t> bytes;
  };

  void Advance(uint64_t nowUs);
  void EndFrame(uint64_t decisionUs);
  // Builds the answer to a frame with a good CRC; empty when none is due.
  void Answer(std::span<const uint8_t> frame, std::vector<uint8_t>& reply);
  void Exception(std::span<const uint8_t> frame, uint8_t code, std::vector<uint8_t>& reply) const;
  // The register's place in `regs`, or null outside the map.
  template <typename Regs>
  static auto* SlotIn(Regs& regs, uint16_t reg);
  static bool Writable(uint16_t reg);
  bool ValueAllowed(uint16_t reg, uint16_t value) const;
  void Store(uint16_t reg, uint16_t value, uint64_t* rateChangeAtUs);
  void Send(uint64_t startUs, std::vector<uint8_t> bytes);
  void RandomBytes(int32_t count, std::vector<uint8_t>& out);
  void Wake();

  Registers regs_;
  Faults faults_;
  Counters counters_;
  uint64_t turnaroundUs_;
  std::mt19937 random_;
  std::function<void()> wake_;

  uint64_t nowUs_ = 0;
  int32_t rate_;

  // The request being heard.
  std::array<uint8_t, kMaxFrame> frame_{};
  std::size_t frameLength_ = 0;
  bool frameSpoiled_ = false;
  bool hearing_ = false;
  uint64_t lastByteEndUs_ = 0;

  // Rate change waiting for the answer to go out.
  std::optional<uint64_t> rateChangeAtUs_;
  int32_t pendingRate_ = 0;

  uint64_t txFreeAtUs_ = 0;
  std::vector<PlannedSend> planned_;   // ordered by start
  std::vector<Transmission> outbox_;
};

}  // namespace km36::sim
