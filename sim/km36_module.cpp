/*
 * Carries out the KM36 model's behaviour on the caller's clock. Receive collects bytes into the
 * request buffer. Advance, reached from Receive and Poll, replays in time order every event that
 * has come due: a pending rate change, the end of the request being heard, a planned unasked send.
 * EndFrame checks a finished request, Answer builds the reply from the register block, and Send
 * queues each transmission behind the previous one through txFreeAtUs_ into the outbox that Poll
 * hands over. A baud index written by a request is not applied in Answer; EndFrame spots the
 * changed register and schedules the new rate for when the transmitter is free.
 */
#include "sim/km36_module.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "codec/frame_codec.h"

namespace km36::sim {
namespace {

constexpr uint64_t kBitsPerByte = 10;  // start, 8 data, stop
constexpr uint64_t kMinFrameGapUs = 1750;
constexpr uint8_t kReadHolding = 0x03;
constexpr uint8_t kWriteSingle = 0x06;
constexpr uint8_t kWriteMultiple = 0x10;
constexpr uint16_t kMaxReadCount = 125;   // what fits one answer
constexpr uint16_t kMaxWriteCount = 123;  // what fits one request
constexpr uint16_t kHighestStation = 247;

// Reads the big-endian word at `at` and `at` + 1, so bytes 0x01 0xF5 give 0x01F5; callers check
// the frame's length before calling.
uint16_t Word(std::span<const uint8_t> frame, std::size_t at) {
  return static_cast<uint16_t>((frame[at] << 8) | frame[at + 1]);
}

// Appends high byte first, the order Word reads back.
void PutWord(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// The low byte of the CRC goes first on the line.
void AppendCrc(std::vector<uint8_t>& frame) {
  // The CRC covers every byte already in the frame, with the length passed as a 16-bit count; the
  // longest frame built here, a read answer of 125 registers, has 253 bytes before its CRC.
  const auto n = static_cast<int16_t>(frame.size());
  uint8_t low = 0;
  uint8_t high = 0;
  GetFrameCRC(frame, n, low, high);
  frame.push_back(low);
  frame.push_back(high);
}

}  // namespace

// Rounds up with the (a + r - 1) / r idiom: 8 bytes at 9600 bit/s are 80,000,000 / 9600 = 8333.3,
// so 8334 us. A rate of 0 or less gives 0.
uint64_t WireTimeUs(uint64_t byteCount, int32_t rate) {
  if (rate <= 0) return 0;
  const auto r = static_cast<uint64_t>(rate);
  return (byteCount * kBitsPerByte * 1'000'000 + r - 1) / r;
}

// At 9600 bit/s the gap is 35,000,000 / 9600 rounded up, 3646 us; at 38400 bit/s it would be 912,
// so the 1750 us floor applies. A rate of 0 or less falls back to the floor.
uint64_t Km36Module::FrameGapUs(int32_t rate) {
  if (rate <= 0) return kMinFrameGapUs;
  const auto r = static_cast<uint64_t>(rate);
  // 3.5 characters of 10 bits, rounded up; above 19200 bit/s the floor rules.
  return std::max<uint64_t>((35 * 1'000'000 + r - 1) / r, kMinFrameGapUs);
}

// The probe block is filled in register order 0x0000 to 0x0004, so the station address lands in
// 0x0001 and the default baud index 5 in 0x0003. A configured index outside the rate table is
// ignored, leaving index 5 (9600 bit/s), and rate_ is read through whichever index was kept.
Km36Module::Km36Module(const Config& config) : turnaroundUs_(config.turnaroundUs), random_(config.seed) {
  regs_.probe = {0x0036, config.stationAddress, 0x0100, 0x0005, 0x0004};
  if (config.baudIndex < kBaudIndexRates.size()) regs_.probe[kBaudIndexRegister] = config.baudIndex;
  // Readings in tenths of a degree, so 253 reads back as 25.3 degrees.
  regs_.temperatures = {253, 248, 251, 246};
  rate_ = kBaudIndexRates[regs_.probe[kBaudIndexRegister]];
}

void Km36Module::SetWakeHandler(std::function<void()> handler) { wake_ = std::move(handler); }

void Km36Module::Wake() {
  if (wake_) wake_();
}

// A pending change counts from its own time on, so a transmission starting exactly at
// rateChangeAtUs_ already goes at the new rate.
int32_t Km36Module::RateAt(uint64_t atUs) const {
  return rateChangeAtUs_ && atUs >= *rateChangeAtUs_ ? pendingRate_ : rate_;
}

void Km36Module::Receive(uint8_t byte, int32_t senderRate, uint64_t atUs) {
  // Clamping first keeps Advance from ever moving the module's clock backwards.
  atUs = std::max(atUs, nowUs_);
  // A byte that came in a full gap and a character after the last one
  // started after the gap: the request before it has ended.
  Advance(atUs);
  // The first byte after a finished request opens a new frame; Advance above has already ended the
  // previous one and cleared hearing_.
  if (!hearing_) {
    hearing_ = true;
    frameLength_ = 0;
    frameSpoiled_ = false;
  }
  // A byte at another rate (a sender rate of 0 or less never matches a table rate) or a 257th byte
  // is not stored but spoils the frame. Later bytes still move lastByteEndUs_, so a spoiled frame
  // ends only after a full gap and is then counted as garbled.
  if (senderRate != rate_ || frameLength_ == frame_.size()) {
    frameSpoiled_ = true;
  } else {
    frame_[frameLength_++] = byte;
  }
  lastByteEndUs_ = atUs;
}

// std::exchange hands over the outbox and leaves it empty, so each transmission is returned once.
std::vector<Km36Module::Transmission> Km36Module::Poll(uint64_t nowUs) {
  Advance(std::max(nowUs, nowUs_));
  return std::exchange(outbox_, {});
}

// Takes the earliest of every pending cause; a filled outbox yields nowUs_, so the driver polls at
// once. The frame end uses the same formula as Advance: at 9600 bit/s it falls 1042 + 3646 = 4688
// us after the last byte's end.
std::optional<uint64_t> Km36Module::NextDeadlineUs() const {
  std::optional<uint64_t> next;
  auto consider = [&next](uint64_t t) {
    if (!next || t < *next) next = t;
  };
  if (!outbox_.empty()) consider(nowUs_);
  if (rateChangeAtUs_) consider(*rateChangeAtUs_);
  if (hearing_) consider(lastByteEndUs_ + CharTimeUs(rate_) + FrameGapUs(rate_));
  if (!planned_.empty()) consider(planned_.front().startUs);
  return next;
}

// Handles one due event per round, so each sees the state the earlier ones left: an applied rate
// change alters the character time and gap used for the frame end, and an answer queued by
// EndFrame moves txFreeAtUs_ before a planned send is placed. Events later than nowUs wait for a
// later call.
void Km36Module::Advance(uint64_t nowUs) {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  for (;;) {
    // The earliest thing due; at equal times a rate change comes first, then
    // the end of a request, then a planned send.
    enum { kNothing, kRateChange, kFrameEnd, kPlanned } what = kNothing;
    uint64_t when = kNone;
    if (rateChangeAtUs_ && *rateChangeAtUs_ <= nowUs) {
      what = kRateChange;
      when = *rateChangeAtUs_;
    }
    if (hearing_) {
      const uint64_t decision = lastByteEndUs_ + CharTimeUs(rate_) + FrameGapUs(rate_);
      // The strict comparisons here and below carry out the tie order: an equal time never
      // displaces the choice already made.
      if (decision <= nowUs && decision < when) {
        what = kFrameEnd;
        when = decision;
      }
    }
    if (!planned_.empty() && planned_.front().startUs <= nowUs && planned_.front().startUs < when) {
      what = kPlanned;
      when = planned_.front().startUs;
    }
    if (what == kNothing) break;
    // The clock moves to the event's own time, not to nowUs, so EndFrame and Send work from the
    // moment the event fell due.
    nowUs_ = std::max(nowUs_, when);
    switch (what) {
      case kRateChange:
        rate_ = pendingRate_;
        rateChangeAtUs_.reset();
        break;
      case kFrameEnd:
        EndFrame(when);
        break;
      case kPlanned: {
        PlannedSend send = std::move(planned_.front());
        planned_.erase(planned_.begin());
        Send(send.startUs, std::move(send.bytes));
        break;
      }
      case kNothing:
        break;
    }
  }
  // The clock catches up with the caller's time even when nothing was due.
  nowUs_ = std::max(nowUs_, nowUs);
}

// The order of the checks decides which counter a bad frame lands in: spoiled first, then length,
// then CRC, then station.
void Km36Module::EndFrame(uint64_t decisionUs) {
  hearing_ = false;
  const std::span<const uint8_t> frame(frame_.data(), frameLength_);
  if (frameSpoiled_) {
    ++counters_.garbled;
    return;
  }
  // Four bytes is the least that holds a station, a function and a two-byte CRC.
  if (frame.size() < 4) {
    ++counters_.tooShort;
    return;
  }
  if (!CheckFrameCRC(frame, static_cast<int16_t>(frame.size()))) {
    ++counters_.badCrc;
    return;
  }
  const uint16_t own = StationAddress();
  const bool ownValid = own >= 1 && own <= kHighestStation;
  // Station 0 is always taken, and the own address only when it is 1 to 247; a module whose
  // register holds 0 or 248 answers station 0 alone.
  if (frame[0] != 0 && !(ownValid && frame[0] == own)) {
    ++counters_.otherStation;
    return;
  }
  ++counters_.answered;

  std::vector<uint8_t> reply;
  // Answer stores a written baud index straight into the register, so a changed value is how a
  // rate write is found; writing the same index again schedules nothing.
  const uint16_t baudBefore = BaudIndex();
  Answer(frame, reply);
  const bool rateWritten = BaudIndex() != baudBefore;

  // The echo is placed at the decision time, or later if the transmitter is busy, so it goes out
  // ahead of the answer.
  if (faults_.echoRequest) Send(decisionUs, std::vector<uint8_t>(frame.begin(), frame.end()));
  if (!faults_.noReply) {
    // After an echo, txFreeAtUs_ is the echo's end, and the answer starts there if that is later
    // than turnaround plus extra delay.
    uint64_t start = std::max(decisionUs + turnaroundUs_ + faults_.extraDelayUs, txFreeAtUs_);
    std::vector<uint8_t> noise = faults_.noiseBeforeReply;
    RandomBytes(faults_.randomNoiseBeforeReply, noise);
    if (!noise.empty()) {
      Send(start, std::move(noise));
      // The answer now starts noiseGapUs after the noise has left the wire.
      start = txFreeAtUs_ + faults_.noiseGapUs;
    }
    // A negative or too-large length leaves the answer whole; 0 empties it, so nothing is sent.
    if (faults_.truncateReplyTo && *faults_.truncateReplyTo >= 0 &&
        static_cast<std::size_t>(*faults_.truncateReplyTo) < reply.size()) {
      reply.resize(static_cast<std::size_t>(*faults_.truncateReplyTo));
    }
    const int32_t split = faults_.splitReplyAfter;
    // With split 3 and an 8-byte answer, bytes 0 to 2 go first and bytes 3 to 7 follow splitGapUs
    // after the first piece ends. A split of 0, or at or past the length, sends one piece.
    if (split > 0 && static_cast<std::size_t>(split) < reply.size()) {
      std::vector<uint8_t> rest(reply.begin() + split, reply.end());
      reply.resize(static_cast<std::size_t>(split));
      Send(start, std::move(reply));
      Send(txFreeAtUs_ + faults_.splitGapUs, std::move(rest));
    } else if (!reply.empty()) {
      Send(start, std::move(reply));
    }
  }
  if (rateWritten) {
    // The answer still goes out at the old rate; the new one holds after it.
    pendingRate_ = kBaudIndexRates[BaudIndex()];
    // With no answer and nothing else queued, the transmitter may already be free, so the change
    // falls on the decision time.
    rateChangeAtUs_ = std::max(txFreeAtUs_, decisionUs);
  }
}

// One template serves the const and the mutable register block; Cell keeps the constness of the
// probe elements, so the const Register gets a const pointer. The probe test needs no lower bound
// because kProbeBlockFirst is 0.
template <typename Regs>
auto* Km36Module::SlotIn(Regs& regs, uint16_t reg) {
  using Cell = std::remove_reference_t<decltype(regs.probe[0])>;
  Cell* slot = nullptr;
  if (reg < kProbeBlockFirst + regs.probe.size()) {
    slot = &regs.probe[reg - kProbeBlockFirst];
  } else if (reg >= kTemperatureFirst && reg < kTemperatureFirst + regs.temperatures.size()) {
    slot = &regs.temperatures[reg - kTemperatureFirst];
  } else if (reg >= kOffsetFirst && reg < kOffsetFirst + regs.offsets.size()) {
    slot = &regs.offsets[reg - kOffsetFirst];
  }
  return slot;
}

// With exceptionCode set, nothing is checked or stored. Otherwise each function checks length and
// quantity, then addresses, then values, so a request wrong in several ways gets the earliest
// code.
void Km36Module::Answer(std::span<const uint8_t> frame, std::vector<uint8_t>& reply) {
  const uint8_t function = frame[1];
  if (faults_.exceptionCode) return Exception(frame, *faults_.exceptionCode, reply);

  // Checks every register of [first, first + count) before anything is
  // stored, so that a refused request changes nothing.
  auto rangeFault = [this](uint16_t first, uint16_t count, bool writing) -> uint8_t {
    // Summed in 32 bits so first + count cannot wrap: first 0xFFFF with count 2 reaches 0x10001
    // and is refused at once.
    if (static_cast<uint32_t>(first) + count > 0x10000u) return kIllegalDataAddress;
    for (uint32_t r = first; r < static_cast<uint32_t>(first) + count; ++r) {
      const auto reg = static_cast<uint16_t>(r);
      // Temperatures pass for reading but fail Writable, so a write to 0x0028 gets exception 0x02.
      if (SlotIn(regs_, reg) == nullptr || (writing && !Writable(reg))) return kIllegalDataAddress;
    }
    return 0;
  };

  switch (function) {
    case kReadHolding: {
      // Exactly station, function, two-byte start, two-byte count and CRC.
      if (frame.size() != 8) return Exception(frame, kIllegalDataValue, reply);
      const uint16_t first = Word(frame, 2);
      const uint16_t count = Word(frame, 4);
      if (count < 1 || count > kMaxReadCount) return Exception(frame, kIllegalDataValue, reply);
      if (const uint8_t fault = rangeFault(first, count, false)) return Exception(frame, fault, reply);
      // Station, function, byte count, 2 bytes per register and the CRC: 125 registers give 255
      // bytes and a byte count of 250, which still fits one byte.
      reply.reserve(5 + 2u * count);
      reply.push_back(frame[0]);
      reply.push_back(function);
      reply.push_back(static_cast<uint8_t>(2 * count));
      for (uint32_t r = first; r < static_cast<uint32_t>(first) + count; ++r) {
        PutWord(reply, *SlotIn(regs_, static_cast<uint16_t>(r)));
      }
      AppendCrc(reply);
      return;
    }
    case kWriteSingle: {
      if (frame.size() != 8) return Exception(frame, kIllegalDataValue, reply);
      const uint16_t reg = Word(frame, 2);
      const uint16_t value = Word(frame, 4);
      if (const uint8_t fault = rangeFault(reg, 1, true)) return Exception(frame, fault, reply);
      // Checked after the address, so code 0x02 wins over 0x03.
      if (!ValueAllowed(reg, value)) return Exception(frame, kIllegalDataValue, reply);
      *SlotIn(regs_, reg) = value;
      reply.assign(frame.begin(), frame.end());  // the echo of the request
      return;
    }
    case kWriteMultiple: {
      if (frame.size() < 9) return Exception(frame, kIllegalDataValue, reply);
      const uint16_t first = Word(frame, 2);
      const uint16_t count = Word(frame, 4);
      const uint8_t byteCount = frame[6];
      // The frame must hold 7 header bytes, the data and 2 CRC bytes: writing 2 registers needs
      // byte count 4 and a 13-byte frame.
      if (count < 1 || count > kMaxWriteCount || byteCount != 2 * count || frame.size() != 9u + byteCount) {
        return Exception(frame, kIllegalDataValue, reply);
      }
      if (const uint8_t fault = rangeFault(first, count, true)) return Exception(frame, fault, reply);
      // Every value is checked before the first store, so one bad value leaves all registers as
      // they were.
      for (uint16_t i = 0; i < count; ++i) {
        if (!ValueAllowed(static_cast<uint16_t>(first + i), Word(frame, 7 + 2u * i))) {
          return Exception(frame, kIllegalDataValue, reply);
        }
      }
      for (uint16_t i = 0; i < count; ++i) *SlotIn(regs_, static_cast<uint16_t>(first + i)) = Word(frame, 7 + 2u * i);
      // The first 6 request bytes are station, function, start and count; a fresh CRC follows.
      reply.assign(frame.begin(), frame.begin() + 6);
      AppendCrc(reply);
      return;
    }
    default:
      return Exception(frame, kIllegalFunction, reply);
  }
}

// Five bytes: the request's station, its function with the top bit set, the code and the CRC, so
// function 0x03 comes back as 0x83.
void Km36Module::Exception(std::span<const uint8_t> frame, uint8_t code, std::vector<uint8_t>& reply) const {
  reply = {frame[0], static_cast<uint8_t>(frame[1] | 0x80), code};
  AppendCrc(reply);
}

// Only the station address, the baud index and offsets 0x01F5 to 0x01F8 can be written by a
// request; the other probe registers and the temperatures are read only.
bool Km36Module::Writable(uint16_t reg) {
  return reg == kStationAddressRegister || reg == kBaudIndexRegister ||
         (reg >= kOffsetFirst && reg < kOffsetFirst + 4);
}

// Only the baud index has a value rule: below 12, the size of the rate table.
bool Km36Module::ValueAllowed(uint16_t reg, uint16_t value) const {
  return reg != kBaudIndexRegister || value < kBaudIndexRates.size();
}

std::optional<uint16_t> Km36Module::Register(uint16_t reg) const {
  if (const uint16_t* slot = SlotIn(regs_, reg)) return *slot;
  return std::nullopt;
}

// Unlike a request, this skips Writable, applies a baud index at once and drops any rate change
// still pending.
bool Km36Module::SetRegister(uint16_t reg, uint16_t value) {
  uint16_t* slot = SlotIn(regs_, reg);
  if (slot == nullptr || !ValueAllowed(reg, value)) return false;
  *slot = value;
  if (reg == kBaudIndexRegister) {
    rate_ = kBaudIndexRates[value];
    rateChangeAtUs_.reset();
  }
  return true;
}

void Km36Module::SetTemperature(int channel, int16_t tenths) {
  // The signed reading is stored as its 16-bit two's complement, so kChannelError, -2048, reads
  // back over the line as 0xF800; Offset casts the same way back.
  if (channel >= 1 && channel <= 4) regs_.temperatures[channel - 1] = static_cast<uint16_t>(tenths);
}

int16_t Km36Module::Offset(int channel) const {
  if (channel < 1 || channel > 4) return 0;
  return static_cast<int16_t>(regs_.offsets[channel - 1]);
}

void Km36Module::SetOffset(int channel, int16_t tenths) {
  if (channel >= 1 && channel <= 4) regs_.offsets[channel - 1] = static_cast<uint16_t>(tenths);
}

// Clamping to txFreeAtUs_ keeps transmissions from overlapping, and RateAt takes the rate in force
// at the actual start. An empty send returns before it can move txFreeAtUs_.
void Km36Module::Send(uint64_t startUs, std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  startUs = std::max(startUs, txFreeAtUs_);
  Transmission t{startUs, RateAt(startUs), std::move(bytes)};
  txFreeAtUs_ = t.EndUs();
  outbox_.push_back(std::move(t));
}

// Each byte is the low 8 bits of one draw of the seeded generator shared by answer noise and
// FloodAt, so the bytes depend on the seed and on the order of calls.
void Km36Module::RandomBytes(int32_t count, std::vector<uint8_t>& out) {
  if (count <= 0) return;
  out.reserve(out.size() + static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(random_() & 0xFF));
}

void Km36Module::SendNoiseAt(uint64_t startUs, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  PlannedSend send{startUs, std::vector<uint8_t>(bytes.begin(), bytes.end())};
  // upper_bound puts the send after any with the same start, so equal times go out in the order
  // asked for. Advance places it on the line when due, through Send.
  auto at = std::upper_bound(planned_.begin(), planned_.end(), startUs,
                             [](uint64_t t, const PlannedSend& p) { return t < p.startUs; });
  planned_.insert(at, std::move(send));
  // Wake tells the driver that NextDeadlineUs may now be earlier.
  Wake();
}

// A count of 0 or less plans nothing, since SendNoiseAt drops an empty send.
void Km36Module::FloodAt(uint64_t startUs, int32_t count) {
  std::vector<uint8_t> bytes;
  RandomBytes(count, bytes);
  SendNoiseAt(startUs, bytes);
}

}  // namespace km36::sim
