// The reply road under any bytes at any times. The main window runs on the
// simulated line in virtual time, its tick counter starting anywhere (across
// the 32-bit wrap too); each input is a series of exchanges: a request of any
// kind pending (a read button pressed, or any kind set outright, Detecting and
// numbers no request uses included), then bytes in chunks with gaps between
// them, some at another rate. While it runs, the window is held against a
// model built here from the line's own rules:
// - a frame is noticed only after more than 100 ms of silence, and at the
//   latest two polls after that, once for each burst;
// - Timer1 ticks 300 ms after the latest notice (a whole number of its
//   periods while a detection was marked pending), and always does;
// - each tick outside a detection takes every byte polled since the previous
//   take; the monitor shows the take exactly when it passes the CRC (checked
//   here with a CRC of our own), and nothing else;
// - every box shows what this file's decoder makes of the frames shown under
//   the request pending then, or what the read button put there; nothing else.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "console/window/frmMain.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "sim/sim_serial_library.h"
#include "sim/virtual_clock.h"

namespace km36 {
namespace {

constexpr int32_t kPort = 1;
constexpr int32_t kRate = 9600;
constexpr int32_t kRatePosition = 5;  // "9600"
constexpr uint64_t kMs = 1000;
constexpr std::size_t kMaxInjected = 16000;  // below the port object's 20480-byte buffer
constexpr std::string_view kReceived = "接收: \r\n";
constexpr std::string_view kSent = "发送: \r\n";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "reply road: %s\n", what);
  __builtin_trap();
}

// Modbus CRC-16, bit by bit, written apart from the codec's.
uint16_t Crc16(const uint8_t* bytes, std::size_t n) {
  uint32_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return static_cast<uint16_t>(crc);
}

bool CrcHolds(const std::vector<uint8_t>& f) {
  if (f.size() < 3) return false;
  const uint16_t crc = Crc16(f.data(), f.size() - 2);
  return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
}

void AppendCrc(std::vector<uint8_t>& f) {
  const uint16_t crc = Crc16(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
}

// "00 0A FF" back to bytes; the monitor writes nothing else.
bool ReadHex(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 3) {
    if (i + 2 > text.size()) return false;
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    if (i + 2 < text.size() && text[i + 2] != ' ') return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return !out.empty();
}

// Tenths as the boxes show them: "25.3", "-0.5", "25", "0".
std::string TenthsShown(int32_t v) {
  const int32_t m = v < 0 ? -v : v;
  std::string s = (v < 0 ? "-" : "") + std::to_string(m / 10);
  if (m % 10 != 0) s += "." + std::to_string(m % 10);
  return s;
}

struct ReadButton {
  Button frmMain::*button;
  RequestKind kind;
  std::vector<TextBox frmMain::*> boxes;
};

const std::array<ReadButton, 12>& ReadButtons() {
  static const std::array<ReadButton, 12> buttons = {{
      {&frmMain::Command8, ReadCh1Temp, {&frmMain::CH1}},
      {&frmMain::Command9, ReadCh2Temp, {&frmMain::CH2}},
      {&frmMain::Command10, ReadCh3Temp, {&frmMain::CH3}},
      {&frmMain::Command11, ReadCh4Temp, {&frmMain::CH4}},
      {&frmMain::Command12, ReadAllTemps, {&frmMain::CH1, &frmMain::CH2, &frmMain::CH3, &frmMain::CH4}},
      {&frmMain::Command2, ReadCh1Offset, {&frmMain::just1}},
      {&frmMain::Command14, ReadCh2Offset, {&frmMain::just2}},
      {&frmMain::Command16, ReadCh3Offset, {&frmMain::just3}},
      {&frmMain::Command18, ReadCh4Offset, {&frmMain::just4}},
      {&frmMain::Command22, ReadAllOffsets, {&frmMain::just1, &frmMain::just2, &frmMain::just3, &frmMain::just4}},
      {&frmMain::Command20, ReadStationAddress, {&frmMain::fhGPRSaddr}},
      {&frmMain::Command7, ReadBaudIndex, {}},
  }};
  return buttons;
}

constexpr std::array<int32_t, 14> kKinds = {Detecting,     NoDecode,      ReadCh1Temp,   ReadCh2Temp,   ReadCh3Temp,
                                            ReadCh4Temp,   ReadAllTemps,  ReadStationAddress, ReadBaudIndex,
                                            ReadCh1Offset, ReadCh2Offset, ReadCh3Offset, ReadCh4Offset, ReadAllOffsets};

// What the boxes and the rate list show.
struct Shown {
  std::array<std::string, 4> temps;
  std::array<std::string, 4> offsets;
  std::string address;
  int32_t baudIndex = -1;
  bool operator==(const Shown&) const = default;
};

class Harness {
public:
  explicit Harness(uint32_t tickStart)
      : clock_(tickStart), line_(clock_), window_({line_, clock_, clock_, clock_, settings_, messages_}) {
    line_.AddPort(kPort);
    window_.Load();
    window_.Combt.SetListIndex(kRatePosition);
    window_.cmdOpenPort.Press();
    if (!window_.oComm->PortOpen()) Fail("the port did not open");
    // Connected after the window's own listeners, so these run after them.
    connections_.push_back(window_.oComm->OnComm.Connect([this] { OnNotice(); }));
    connections_.push_back(window_.txtMonitor.Appended.Connect([this](std::string_view text, bool) { OnEntry(text); }));
    connections_.push_back(window_.timerPCComm->Tick.Connect([this] { AfterPoll(); }));
    connections_.push_back(window_.Timer1->Tick.Connect([this] { AfterReplyTick(); }));
    model_ = Snapshot();
  }

  void PressRead(const ReadButton& read) {
    (window_.*read.button).Press();
    for (TextBox frmMain::*box : read.boxes) Box(model_, box) = " ";
    Check();
  }

  void SetPending(int32_t kind) {
    window_.PendingRequest = kind;
    if (kind == Detecting) detectingSinceRestart_ = true;
  }

  // Bytes sent towards the console, the first start bit `gapUs` after the
  // previous chunk has ended (or after now).
  void Inject(std::vector<uint8_t> bytes, uint64_t gapUs, int32_t rate) {
    if (bytes.empty() || injected_ + bytes.size() > kMaxInjected) return;
    injected_ += bytes.size();
    const uint64_t start = std::max(lineFreeUs_, clock_.NowMicros()) + gapUs;
    line_.InjectAt(kPort, start, bytes, rate);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // At another rate the port reports each byte as a framing error.
      arrivalsUs_.push_back(start + sim::WireTimeUs(i + 1, rate));
      stream_.push_back(rate == kRate ? bytes[i] : sim::SimSerialLibrary::kFramingErrorByte);
    }
    lineFreeUs_ = start + sim::WireTimeUs(bytes.size(), rate);
  }

  void RunForUs(uint64_t us) {
    clock_.RunUntil(clock_.NowMicros() + us);
    Check();
  }
  uint64_t LineFreeUs() const { return lineFreeUs_; }
  uint64_t NowUs() const { return clock_.NowMicros(); }

  void Check() {
    if (!messages_.shown.empty()) Fail("a message box was shown");
    if (!(Snapshot() == model_)) Fail("a box shows what no frame shown gave it");
  }

private:
  static std::string& Box(Shown& s, TextBox frmMain::*box) {
    if (box == &frmMain::CH1) return s.temps[0];
    if (box == &frmMain::CH2) return s.temps[1];
    if (box == &frmMain::CH3) return s.temps[2];
    if (box == &frmMain::CH4) return s.temps[3];
    if (box == &frmMain::just1) return s.offsets[0];
    if (box == &frmMain::just2) return s.offsets[1];
    if (box == &frmMain::just3) return s.offsets[2];
    if (box == &frmMain::just4) return s.offsets[3];
    return s.address;
  }

  Shown Snapshot() const {
    return {{window_.CH1.Text(), window_.CH2.Text(), window_.CH3.Text(), window_.CH4.Text()},
            {window_.just1.Text(), window_.just2.Text(), window_.just3.Text(), window_.just4.Text()},
            window_.fhGPRSaddr.Text(),
            window_.bt.ListIndex()};
  }

  // The latest arrival at or before `us`; none when nothing came by then.
  std::optional<uint64_t> LastArrivalBy(uint64_t us) const {
    const auto it = std::upper_bound(arrivalsUs_.begin(), arrivalsUs_.end(), us);
    if (it == arrivalsUs_.begin()) return std::nullopt;
    return *(it - 1);
  }

  void OnNotice() {
    const uint64_t now = clock_.NowMicros();
    const auto last = LastArrivalBy(now);
    if (!last) Fail("a frame noticed before any byte came");
    if (now - *last <= 100 * kMs) Fail("a frame noticed within 100 ms of its last byte");
    if (lastNoticeUs_ && *last <= *lastNoticeUs_) Fail("one burst noticed twice");
    lastNoticeUs_ = now;
    if (window_.PendingRequest != Detecting) {
      lastRestartUs_ = now;
      detectingSinceRestart_ = false;
      tickDue_ = true;
    }
  }

  void AfterPoll() {
    const uint64_t now = clock_.NowMicros();
    // A byte is read by the next poll, 50 ms at most, and the silence after
    // it is seen by the third poll after that.
    const auto last = LastArrivalBy(now);
    if (last && (!lastNoticeUs_ || *last > *lastNoticeUs_) && now - *last > 200 * kMs) {
      Fail("a frame was not noticed after its silence");
    }
    if (tickDue_ && now > *lastRestartUs_ + 300 * kMs) Fail("Timer1 did not tick 300 ms after the notice");
    // The poll has read everything that had come by now.
    polledUpTo_ = ArrivedBy(now);
    Check();
  }

  std::size_t ArrivedBy(uint64_t us) const {
    return static_cast<std::size_t>(std::upper_bound(arrivalsUs_.begin(), arrivalsUs_.end(), us) -
                                    arrivalsUs_.begin());
  }

  void AfterReplyTick() {
    const uint64_t now = clock_.NowMicros();
    if (!lastRestartUs_ || now <= *lastRestartUs_) Fail("Timer1 ticked without a notice before it");
    const uint64_t since = now - *lastRestartUs_;
    if (since % (300 * kMs) != 0 || (!detectingSinceRestart_ && since != 300 * kMs)) {
      Fail("Timer1 ticked off its 300 ms");
    }
    tickDue_ = false;
    if (window_.PendingRequest == Detecting) {
      if (!entries_.empty()) Fail("a reply handled while a detection was marked pending");
      return;
    }
    // The take: every byte polled since the previous one.
    const std::vector<uint8_t> take(stream_.begin() + static_cast<std::ptrdiff_t>(takenUpTo_),
                                    stream_.begin() + static_cast<std::ptrdiff_t>(polledUpTo_));
    takenUpTo_ = polledUpTo_;
    const bool shows = take.size() >= 2 && CrcHolds(take);
    if (!shows && !entries_.empty()) Fail("a frame shown that is not what came");
    if (shows && (entries_.size() != 1 || entries_.front() != take)) Fail("a good frame not shown as it came");
    if (shows) Decode(take, window_.PendingRequest);
    entries_.clear();
    Check();
  }

  void OnEntry(std::string_view text) {
    if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n") Fail("a monitor entry without its line break");
    text.remove_suffix(2);
    std::vector<uint8_t> frame;
    if (text.substr(0, kSent.size()) == kSent) {
      if (!ReadHex(text.substr(kSent.size()), frame) || !CrcHolds(frame)) Fail("a request without its CRC");
      return;
    }
    if (text.substr(0, kReceived.size()) != kReceived) Fail("a monitor entry of an unknown kind");
    if (!ReadHex(text.substr(kReceived.size()), frame)) Fail("a received frame that is no hex text");
    if (!CrcHolds(frame)) Fail("a frame shown whose CRC fails");

    entries_.push_back(std::move(frame));
  }

  void Decode(const std::vector<uint8_t>& f, int32_t kind) {
    std::size_t registers = 0;
    switch (kind) {
      case ReadCh1Temp: case ReadCh2Temp: case ReadCh3Temp: case ReadCh4Temp:
      case ReadStationAddress: case ReadBaudIndex:
      case ReadCh1Offset: case ReadCh2Offset: case ReadCh3Offset: case ReadCh4Offset:
        registers = 1;
        break;
      case ReadAllTemps: case ReadAllOffsets:
        registers = 4;
        break;
      default:
        return;
    }
    if (f.size() != 2 * registers + 5 || f[1] != 0x03 || f[2] != 2 * registers) return;
    auto value = [&f](std::size_t i) { return static_cast<int16_t>((f[3 + 2 * i] << 8) | f[4 + 2 * i]); };
    auto temp = [](int16_t v) { return v == -2048 ? std::string("错误") : TenthsShown(v); };
    switch (kind) {
      case ReadCh1Temp: case ReadCh2Temp: case ReadCh3Temp: case ReadCh4Temp:
        model_.temps[static_cast<std::size_t>(kind - ReadCh1Temp)] = temp(value(0));
        break;
      case ReadAllTemps:
        for (std::size_t i = 0; i < 4; ++i) model_.temps[i] = temp(value(i));
        break;
      case ReadCh1Offset: case ReadCh2Offset: case ReadCh3Offset: case ReadCh4Offset:
        model_.offsets[static_cast<std::size_t>(kind - ReadCh1Offset)] = TenthsShown(value(0));
        break;
      case ReadAllOffsets:
        for (std::size_t i = 0; i < 4; ++i) model_.offsets[i] = TenthsShown(value(i));
        break;
      case ReadStationAddress:
        model_.address = std::to_string(static_cast<uint16_t>(value(0)));
        break;
      case ReadBaudIndex:
        // The low byte picks the entry; "43000" is not offered and gives "9600".
        if (f[4] < 12) model_.baudIndex = f[4] == 8 ? 5 : f[4];
        break;
      default:
        break;
    }
  }

  sim::VirtualClock clock_;
  sim::SimSerialLibrary line_;
  sim::MemorySettingsStore settings_;
  sim::RecordingMessageBoxes messages_;
  frmMain window_;
  std::vector<Connection> connections_;
  Shown model_;

  std::vector<uint64_t> arrivalsUs_;  // ascending: chunks never overlap
  std::vector<uint8_t> stream_;       // what the port receives, in order
  std::size_t injected_ = 0;
  std::size_t polledUpTo_ = 0;  // bytes of stream_ read by the port object
  std::size_t takenUpTo_ = 0;   // bytes of stream_ handed to the reply road
  std::vector<std::vector<uint8_t>> entries_;  // received frames shown since the last tick
  uint64_t lineFreeUs_ = 0;
  std::optional<uint64_t> lastNoticeUs_;
  std::optional<uint64_t> lastRestartUs_;
  bool detectingSinceRestart_ = false;
  bool tickDue_ = false;
};

// Register values that mean something to the decoder: the failed sensor,
// the ends of the signed range, zero, the tenths' sign, baud indexes at and
// past the list's end and the one it does not offer.
constexpr std::array<uint16_t, 10> kTelling = {0xF800, 0x7FFF, 0x8000, 0x0000, 0xFFFF, 0xFFFB,
                                               0x000B, 0x000C, 0x0008, 0x0105};

// Bytes for one exchange: raw ones, raw ones closed by a good CRC, a read
// answer of the right shape, or an exception reply.
std::vector<uint8_t> Payload(FuzzedDataProvider& in) {
  std::vector<uint8_t> out;
  const int parts = in.ConsumeIntegralInRange(1, 3);
  for (int p = 0; p < parts && in.remaining_bytes() > 0; ++p) {
    std::vector<uint8_t> part;
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        part = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
        break;
      case 1:
        part = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 20));
        AppendCrc(part);
        break;
      case 2: {
        const std::size_t registers = in.ConsumeBool() ? (in.ConsumeBool() ? 1 : 4) : in.ConsumeIntegralInRange(0, 6);
        part = {in.ConsumeBool() ? uint8_t{0} : in.ConsumeIntegral<uint8_t>(), 0x03, static_cast<uint8_t>(2 * registers)};
        for (std::size_t i = 0; i < registers; ++i) {
          const uint16_t value = in.ConsumeBool() ? kTelling[in.ConsumeIntegralInRange<std::size_t>(0, kTelling.size() - 1)]
                                                  : in.ConsumeIntegral<uint16_t>();
          part.push_back(static_cast<uint8_t>(value >> 8));
          part.push_back(static_cast<uint8_t>(value & 0xFF));
        }
        AppendCrc(part);
        break;
      }
      default:
        part = {0x00, static_cast<uint8_t>(0x80 | in.ConsumeIntegral<uint8_t>()), in.ConsumeIntegral<uint8_t>()};
        AppendCrc(part);
        break;
    }
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Gaps that cluster around the line's thresholds: the 100 ms silence, the
// 300 ms reply delay and their sum, give or take a poll.
uint64_t GapUs(FuzzedDataProvider& in) {
  static constexpr std::array<uint64_t, 8> kNear = {0, 50, 100, 150, 300, 400, 450, 500};
  if (in.ConsumeBool()) return in.ConsumeIntegralInRange<uint64_t>(0, 3 * kMs);
  const uint64_t base = kNear[in.ConsumeIntegralInRange<std::size_t>(0, kNear.size() - 1)] * kMs;
  return base + in.ConsumeIntegralInRange<uint64_t>(0, 60 * kMs);
}

}  // namespace
}  // namespace km36

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace km36;
  FuzzedDataProvider in(data, size);
  // Often just short of the wrap of the 32-bit millisecond counter.
  const uint32_t tickStart =
      in.ConsumeBool() ? 0xFFFFFFFFu - in.ConsumeIntegralInRange<uint32_t>(0, 5000) : in.ConsumeIntegral<uint32_t>();
  Harness h(tickStart);

  for (int exchange = 0; exchange < 8 && in.remaining_bytes() > 0; ++exchange) {
    const uint8_t how = in.ConsumeIntegral<uint8_t>();
    if (how < 160) {
      h.PressRead(ReadButtons()[how % ReadButtons().size()]);
    } else if (how < 240) {
      h.SetPending(kKinds[how % kKinds.size()]);
    } else {
      h.SetPending(in.ConsumeIntegral<int32_t>());
    }
    std::vector<uint8_t> bytes = Payload(in);
    // Cut into chunks at any points, with any gaps, some at another rate.
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t take = in.remaining_bytes() > 0 ? in.ConsumeIntegralInRange<std::size_t>(1, bytes.size() - at)
                                                        : bytes.size() - at;
      const uint64_t gap = GapUs(in);
      const int32_t rate = in.ConsumeIntegralInRange(0, 15) == 0 ? 4800 : kRate;
      h.Inject(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(at + take)),
               gap, rate);
      at += take;
    }
    // Run to somewhere around the end of what was sent, or well past it.
    const uint64_t until = std::max(h.LineFreeUs(), h.NowUs()) + GapUs(in) + (in.ConsumeBool() ? 600 * kMs : 0);
    while (h.NowUs() < until) h.RunForUs(std::min<uint64_t>(until - h.NowUs(), 37 * kMs));
  }
  h.RunForUs(2000 * kMs);
  return 0;
}
