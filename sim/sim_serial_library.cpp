/*
 * Simulates the serial library on a virtual clock. Each port keeps two time-ordered arrival
 * queues: toDevice for bytes the console writes, and toConsole for bytes from an attached module
 * or InjectAt. Settle moves due toConsole arrivals into the port's receive ring; it runs on every
 * read and before anything that changes how bytes are heard (open, close, ioctl, Vanish). Service,
 * run by one clock event per port, hands due toDevice bytes to the tap and the module, polls the
 * module and queues its transmissions for the console, and Reschedule keeps that event at the
 * earliest pending time. Every sio_ call except sio_read logs its arguments and result through
 * Log.
 */
#include "sim/sim_serial_library.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "serial/port_tables.h"

namespace km36::sim {
namespace {

constexpr int32_t kKnownFlowBits = 0x0F;
constexpr int32_t kKnownLineModeBits = 0x3F;

}  // namespace

// Reading moves head_ instead of erasing from the front; once everything is read, the vector is
// emptied and reused.
void SimSerialLibrary::ArrivalQueue::Pop() {
  ++head_;
  if (head_ == items_.size()) {
    items_.clear();  // keeps the capacity
    head_ = 0;
  }
}

void SimSerialLibrary::ArrivalQueue::Push(const Arrival& a) {
  // Compacts only when the read part is at least half the vector, e.g. head_ 3 of 6 items, so each
  // erase is paid for by as many pops as it moves.
  if (head_ > 0 && head_ * 2 >= items_.size()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  // Nearly always at the end: each sender's bytes come in order.
  auto at = std::upper_bound(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end(), a.atUs,
                             [](uint64_t t, const Arrival& x) { return t < x.atUs; });
  // upper_bound keeps the queue sorted by atUs and puts an equal time after those already queued,
  // so bytes due together keep their push order.
  items_.insert(at, a);
}

// InitPortTables must run before Global is read. Each baud code's rate is found by taking its
// BaudCodeTable entry as an index into BaudTextTable and parsing that text as a decimal number.
SimSerialLibrary::SimSerialLibrary(VirtualClock& clock) : clock_(clock) {
  InitPortTables();
  const PortTables& tables = Global();
  for (std::size_t i = 0; i < rateOfCode_.size(); ++i) {
    const std::string& text = tables.BaudTextTable[static_cast<std::size_t>(tables.BaudCodeTable[i])];
    std::from_chars(text.data(), text.data() + text.size(), rateOfCode_[i]);
  }
}

// The service events and wake handlers capture this, so each is cancelled or cleared before the
// library goes away.
SimSerialLibrary::~SimSerialLibrary() {
  for (Port& p : ports_) {
    Disarm(p);
    if (p.module != nullptr) p.module->SetWakeHandler({});
  }
}

SimSerialLibrary::Port* SimSerialLibrary::Find(int32_t port) {
  return InRange(port) ? &ports_[static_cast<std::size_t>(port - kFirstPort)] : nullptr;
}

const SimSerialLibrary::Port* SimSerialLibrary::Find(int32_t port) const {
  return InRange(port) ? &ports_[static_cast<std::size_t>(port - kFirstPort)] : nullptr;
}

// Returns the result it was given, so a sio_ call can log and return in one statement; the time
// stamp is the virtual clock's.
int32_t SimSerialLibrary::Log(Op op, int32_t port, int32_t arg1, int32_t arg2, int32_t result) {
  calls_.push_back(Call{op, port, arg1, arg2, result, clock_.NowMicros()});
  return result;
}

// Closed or unknown is checked before dead: a dead port reports kSystemError only while open, and
// after it is closed later calls get kNoSuchPort.
int32_t SimSerialLibrary::HandleState(const Port* p) {
  if (p == nullptr || !p->open) return sio::kNoSuchPort;
  if (p->dead) return sio::kSystemError;
  return sio::kOk;
}

// --- Set-up ---

void SimSerialLibrary::AddPort(int32_t port) {
  // Until AddPort, sio_open reports kNoSuchPort for the number.
  if (Port* p = Find(port)) p->exists = true;
}

SimSerialLibrary::Refusals& SimSerialLibrary::refusals(int32_t port) {
  // Out-of-range numbers get a shared dummy, reset on each call, so settings made through it reach
  // no port.
  static Refusals ignored;  // for numbers outside the range; never read
  Port* p = Find(port);
  if (p == nullptr) {
    ignored = Refusals{};
    return ignored;
  }
  return p->refusals;
}

void SimSerialLibrary::Vanish(int32_t port) {
  if (Port* p = Find(port)) {
    Settle(*p);  // what came before met a live port
    p->gone = true;
    // An open port turns dead: its calls fail with kSystemError until it is closed, and only the
    // close clears dead. Reappear clears only gone.
    if (p->open) p->dead = true;
  }
}

void SimSerialLibrary::Reappear(int32_t port) {
  if (Port* p = Find(port)) p->gone = false;
}

void SimSerialLibrary::AttachModule(int32_t port, Km36Module& module) {
  Port* p = Find(port);
  if (p == nullptr) return;
  // The old module's handler still points at this port, so it is cleared before the new module
  // takes over.
  if (p->module != nullptr && p->module != &module) p->module->SetWakeHandler({});
  p->module = &module;
  // A wake from the module, such as a planned noise send, moves this port's service event to its
  // new deadline.
  module.SetWakeHandler([this, port] { Reschedule(port); });
  Reschedule(port);
}

void SimSerialLibrary::InjectAt(int32_t port, uint64_t startUs, std::span<const uint8_t> bytes, int32_t rate) {
  Port* p = Find(port);
  if (p == nullptr || rate <= 0) return;
  // Bytes are placed back to back from the start, never in the past: 3 bytes at 9600 bit/s from t
  // arrive at t + 1042, t + 2084 and t + 3125. A rate of 0 or less drops them.
  startUs = std::max(startUs, clock_.NowMicros());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    p->toConsole.Push(Arrival{startUs + WireTimeUs(i + 1, rate), rate, bytes[i]});
  }
}

// --- Observation ---

const SimSerialLibrary::PortRecord& SimSerialLibrary::record(int32_t port) const {
  static const PortRecord none;
  const Port* p = Find(port);
  return p != nullptr ? p->record : none;
}

bool SimSerialLibrary::IsOpen(int32_t port) const {
  const Port* p = Find(port);
  return p != nullptr && p->open;
}

int32_t SimSerialLibrary::RateOf(int32_t port) const {
  const Port* p = Find(port);
  return p != nullptr ? p->rate : 0;
}

// --- The line ---

void SimSerialLibrary::Settle(Port& p) {
  const uint64_t now = clock_.NowMicros();
  while (!p.toConsole.Empty() && p.toConsole.Front().atUs <= now) {
    const Arrival a = p.toConsole.Front();
    p.toConsole.Pop();
    // A byte meeting a closed or dead port, or a full ring, is counted lost; the ring keeps what
    // it already holds.
    if (!p.open || p.dead || p.rxCount == p.rx.size()) {
      ++p.record.lostBytes;
      continue;
    }
    // A byte is understood only when its sender's rate matches the port's and the port is at 8N1;
    // otherwise kFramingErrorByte takes its place.
    const bool understood = a.rate == p.rate && p.lineMode == kLineMode8N1;
    p.rx[(p.rxHead + p.rxCount) % p.rx.size()] = understood ? a.byte : kFramingErrorByte;
    ++p.rxCount;
  }
}

void SimSerialLibrary::DropReceived(Port& p) {
  // Called at close after Settle, so bytes that arrived by then are counted lost along with the
  // unread ones.
  p.record.lostBytes += p.rxCount;
  p.rxHead = 0;
  p.rxCount = 0;
}

void SimSerialLibrary::Service(int32_t port) {
  Port& p = *Find(port);
  // The event that called this has fired; Reschedule below arms a new one if anything is left.
  p.serviceArmed = false;
  const uint64_t now = clock_.NowMicros();
  while (!p.toDevice.Empty() && p.toDevice.Front().atUs <= now) {
    const Arrival a = p.toDevice.Front();
    p.toDevice.Pop();
    // The tap sees every delivered byte in arrival order, with or without a module.
    if (tap_) tap_(port, a.byte, a.rate, a.atUs);
    if (p.module != nullptr) p.module->Receive(a.byte, a.rate, a.atUs);
  }
  if (p.module != nullptr) {
    // Polling after delivery lets the module act on requests whose decision time has come. Each
    // transmission's bytes become toConsole arrivals at the times the wire would deliver them.
    for (const Km36Module::Transmission& t : p.module->Poll(now)) {
      for (std::size_t i = 0; i < t.bytes.size(); ++i) {
        p.toConsole.Push(Arrival{t.startUs + WireTimeUs(i + 1, t.rate), t.rate, t.bytes[i]});
      }
    }
  }
  Reschedule(port);
}

void SimSerialLibrary::Disarm(Port& p) {
  if (p.serviceArmed) clock_.Cancel(p.serviceEvent);
  p.serviceArmed = false;
}

void SimSerialLibrary::Reschedule(int32_t port) {
  Port& p = *Find(port);
  std::optional<uint64_t> next;
  // The next service time is the earlier of the next byte due at the device and the module's
  // deadline; with neither, no event is kept.
  if (!p.toDevice.Empty()) next = p.toDevice.Front().atUs;
  if (p.module != nullptr) {
    if (const auto d = p.module->NextDeadlineUs(); d && (!next || *d < *next)) next = d;
  }
  if (!next) {
    Disarm(p);
    return;
  }
  // A deadline already past means now, so the event is never set before the clock.
  const uint64_t at = std::max(*next, clock_.NowMicros());
  // An event already set for the same time is kept rather than cancelled and set again.
  if (p.serviceArmed && p.serviceAtUs == at) return;
  Disarm(p);
  p.serviceEvent = clock_.ScheduleAt(at, [this, port] { Service(port); });
  p.serviceAtUs = at;
  p.serviceArmed = true;
}

// --- The serial library ---

int32_t SimSerialLibrary::sio_open(int32_t port) {
  Port* p = Find(port);
  // Out-of-range numbers are not counted; every other attempt counts in record.opens, even a
  // refused one.
  if (p == nullptr) return Log(Op::Open, port, 0, 0, sio::kNoSuchPort);
  ++p->record.opens;
  // A missing or vanished port fails before the busy checks, so a gone port that is also open
  // reports kNoSuchPort.
  if (!p->exists || p->gone) return Log(Op::Open, port, 0, 0, sio::kNoSuchPort);
  if (p->open || p->refusals.open) return Log(Op::Open, port, 0, 0, sio::kBusy);
  Settle(*p);  // what arrived while closed is lost
  // The ring is allocated on the first open and reused after that.
  if (p->rx.empty()) p->rx.resize(kReceiveQueueSize);
  p->open = true;
  p->rxHead = 0;
  p->rxCount = 0;
  // Every open starts from the same settings, whatever the last session set.
  p->rate = kRateAtOpen;
  p->lineMode = kLineMode8N1;
  p->writeTimeoutMs = 0;
  return Log(Op::Open, port, 0, 0, sio::kOk);
}

int32_t SimSerialLibrary::sio_close(int32_t port) {
  Port* p = Find(port);
  if (p == nullptr) return Log(Op::Close, port, 0, 0, sio::kNoSuchPort);
  ++p->record.closes;
  // Closing a port that is not open still succeeds. An open one settles first, so bytes due by now
  // are counted lost with the unread ones.
  if (p->open) {
    Settle(*p);
    DropReceived(*p);
    p->open = false;
    p->dead = false;
  }
  return Log(Op::Close, port, 0, 0, sio::kOk);
}

int32_t SimSerialLibrary::sio_ioctl(int32_t port, int32_t baudCode, int32_t lineMode) {
  Port* p = Find(port);
  if (p != nullptr) {
    // The requested settings are recorded even when the call then fails.
    p->record.lastBaudCode = baudCode;
    p->record.lastLineMode = lineMode;
  }
  int32_t result = HandleState(p);
  if (result == sio::kOk && p->refusals.ioctl) result = sio::kSystemError;
  // The first failure wins, in the order port state, injected refusal, then code range and unknown
  // line-mode bits.
  if (result == sio::kOk &&
      (baudCode < 0 || baudCode >= static_cast<int32_t>(rateOfCode_.size()) || (lineMode & ~kKnownLineModeBits) != 0)) {
    result = sio::kBadArgument;
  }
  if (result == sio::kOk) {
    Settle(*p);  // bytes already in were heard at the old setting
    p->rate = rateOfCode_[static_cast<std::size_t>(baudCode)];
    p->lineMode = lineMode;
  }
  return Log(Op::Ioctl, port, baudCode, lineMode, result);
}

int32_t SimSerialLibrary::sio_flowctrl(int32_t port, int32_t flowBits) {
  Port* p = Find(port);
  // Flow bits are recorded and checked, but nothing here uses them to change how bytes travel.
  if (p != nullptr) p->record.lastFlowBits = flowBits;
  int32_t result = HandleState(p);
  if (result == sio::kOk && p->refusals.flowctrl) result = sio::kSystemError;
  if (result == sio::kOk && (flowBits & ~kKnownFlowBits) != 0) result = sio::kBadArgument;
  return Log(Op::Flowctrl, port, flowBits, 0, result);
}

// The member pointers pick the record field and refusal flag, so DTR and RTS share one path; a
// state other than 0 or 1 is refused.
int32_t SimSerialLibrary::SetModemLine(Op op, int32_t port, int32_t state, int32_t PortRecord::*last,
                                       bool Refusals::*refused) {
  Port* p = Find(port);
  if (p != nullptr) p->record.*last = state;
  int32_t result = HandleState(p);
  if (result == sio::kOk && p->refusals.*refused) result = sio::kSystemError;
  if (result == sio::kOk && state != 0 && state != 1) result = sio::kBadArgument;
  return Log(op, port, state, 0, result);
}

int32_t SimSerialLibrary::sio_DTR(int32_t port, int32_t state) {
  return SetModemLine(Op::Dtr, port, state, &PortRecord::lastDtr, &Refusals::dtr);
}

int32_t SimSerialLibrary::sio_RTS(int32_t port, int32_t state) {
  return SetModemLine(Op::Rts, port, state, &PortRecord::lastRts, &Refusals::rts);
}

int32_t SimSerialLibrary::sio_read(int32_t port, uint8_t* buffer, int32_t length) {
  Port* p = Find(port);
  // Reads are counted even when they fail, and sio_read writes no log entry.
  if (p != nullptr) ++p->record.reads;
  if (const int32_t state = HandleState(p); state != sio::kOk) return state;
  // A length of 0 is accepted and returns 0.
  if (buffer == nullptr || length < 0) return sio::kBadArgument;
  Settle(*p);
  // Copies at most length bytes from the ring's head, wrapping at its end, and leaves the rest for
  // the next read.
  const auto n = std::min(p->rxCount, static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < n; ++i) buffer[i] = p->rx[(p->rxHead + i) % p->rx.size()];
  p->rxHead = (p->rxHead + n) % p->rx.size();
  p->rxCount -= n;
  return static_cast<int32_t>(n);
}

int32_t SimSerialLibrary::sio_write(int32_t port, const uint8_t* buffer, int32_t length) {
  Port* p = Find(port);
  int32_t result = HandleState(p);
  // A length of 0 with a null buffer is accepted and queues nothing.
  if (result == sio::kOk && (length < 0 || (length > 0 && buffer == nullptr))) result = sio::kBadArgument;
  if (result != sio::kOk) return Log(Op::Write, port, length, 0, result);

  // Only writes that passed the checks reach the record.
  ++p->record.writes;
  const std::span<const uint8_t> bytes(buffer, static_cast<std::size_t>(length));
  p->record.written.insert(p->record.written.end(), bytes.begin(), bytes.end());
  // A module follows the console only at 8N1; any other framing is noise to it.
  const int32_t heardRate = p->lineMode == kLineMode8N1 ? p->rate : 0;
  // A write made while the previous one is still on the wire starts when it ends; the call returns
  // the length at once without waiting.
  const uint64_t start = std::max(clock_.NowMicros(), p->txFreeAtUs);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each byte reaches the device once its last bit is in: the first byte of a write at 9600
    // bit/s arrives 1042 us after the start.
    p->toDevice.Push(Arrival{start + WireTimeUs(i + 1, p->rate), heardRate, bytes[i]});
  }
  p->txFreeAtUs = start + WireTimeUs(bytes.size(), p->rate);
  // The device queue changed, so the service event may need to move earlier.
  Reschedule(port);
  return Log(Op::Write, port, length, 0, length);
}

int32_t SimSerialLibrary::sio_getbaud(int32_t port) {
  const Port* p = Find(port);
  const int32_t state = HandleState(p);
  // The current rate on success, otherwise the state's failure code.
  return Log(Op::GetBaud, port, 0, 0, state == sio::kOk ? p->rate : state);
}

int32_t SimSerialLibrary::sio_GetWriteTimeouts(int32_t port, int32_t* totalMs) {
  const Port* p = Find(port);
  int32_t result = HandleState(p);
  if (result == sio::kOk && totalMs == nullptr) result = sio::kBadArgument;
  if (result == sio::kOk) *totalMs = p->writeTimeoutMs;
  // The log carries the value read only on success.
  return Log(Op::GetWriteTimeouts, port, result == sio::kOk ? p->writeTimeoutMs : 0, 0, result);
}

int32_t SimSerialLibrary::sio_SetWriteTimeouts(int32_t port, int32_t totalMs) {
  Port* p = Find(port);
  // Every attempt is recorded, refused ones included.
  if (p != nullptr) p->record.writeTimeoutsSet.push_back(totalMs);
  int32_t result = HandleState(p);
  if (result == sio::kOk && totalMs < 0) result = sio::kBadArgument;
  if (result == sio::kOk) p->writeTimeoutMs = totalMs;
  return Log(Op::SetWriteTimeouts, port, totalMs, 0, result);
}

}  // namespace km36::sim
