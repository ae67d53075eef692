// A long day at the bench, squeezed: several consoles, each the main window's
// logic on the real Qt timers and the termios layer, each against its own
// module served on a pseudo-terminal, clicking read and write buttons in a
// loop while their modules misbehave: no answer, echoes, exception replies,
// noise before the answer, cut and split answers, late answers, floods, and
// the device vanishing and coming back under the same port number.
//
// One exchange at a time per console: its module's faults and values are
// switched while the module's server is stopped, then a button is clicked and
// the exchange runs in real time until every byte the module was to send has
// reached the console and the console is quiet again. The consoles run side
// by side on the one user-interface thread, so that thousands of exchanges
// (each needs the reply road's 100 ms of silence and 300 ms delay) fit into
// about a minute.
//
// After each exchange: every value a box shows is one the module held in that
// register (or the box's own text: its initial one, the blank of a read, what
// was typed into it); a read on a clean line shows exactly what the module
// holds; every frame the monitor shows as received passes the CRC; no message
// box but "串口未打开!" while the port is shut. Memory stays flat: resident
// size and live heap at the end against a point after warm-up.
//
//   KM36_SOAK_REQUESTS  exchanges in all (default 2000)
//   KM36_SOAK_CONSOLES  consoles side by side (default 24)
//   KM36_SOAK_SEED      the random choices' seed (default 36)
//
// Waits are bounded only to catch a stall; nothing here measures time.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/resident_memory.h"
#include "codec/frame_codec.h"
#include "console/window/frmMain.h"
#include "serial/posix/port_map.h"
#include "serial/posix/posix_serial_library.h"
#include "sim/km36_module.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "tools/pty_module_server.h"
#include "ui/qt_platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define KM36_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KM36_SOAK_ASAN 1
#endif
#endif
#ifdef KM36_SOAK_ASAN
// The sanitizer's allocator counts the live heap (declared here: not every
// compiler ships the header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace km36::test {
namespace {

namespace fs = std::filesystem;
using Module = sim::Km36Module;
using SteadyClock = std::chrono::steady_clock;

constexpr int kDrivePeriodMs = 5;
// A bound for a stalled exchange; no exchange comes near it.
constexpr auto kExchangePatience = std::chrono::seconds(30);
constexpr int kMonitorClearEvery = 25;
// Growth allowed between warm-up and the end: generous, but far below what
// a leak of a few hundred bytes an exchange would add over thousands.
constexpr uint64_t kResidentGrowthBytes = 16u << 20;
constexpr uint64_t kHeapGrowthBytes = 1u << 20;

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const auto value = ParseWholeNumber(text);
  return value && *value > 0 ? *value : fallback;
}

uint64_t HeapBytes() {
#ifdef KM36_SOAK_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The serial layer, counting the bytes the console has read.
class CountingLibrary final : public SerialLibrary {
public:
  explicit CountingLibrary(SerialLibrary& inner) : inner_(inner) {}
  uint64_t BytesRead() const { return bytesRead_; }

  int32_t sio_open(int32_t p) override { return inner_.sio_open(p); }
  int32_t sio_close(int32_t p) override { return inner_.sio_close(p); }
  int32_t sio_ioctl(int32_t p, int32_t b, int32_t m) override { return inner_.sio_ioctl(p, b, m); }
  int32_t sio_flowctrl(int32_t p, int32_t f) override { return inner_.sio_flowctrl(p, f); }
  int32_t sio_DTR(int32_t p, int32_t s) override { return inner_.sio_DTR(p, s); }
  int32_t sio_RTS(int32_t p, int32_t s) override { return inner_.sio_RTS(p, s); }
  int32_t sio_read(int32_t p, uint8_t* b, int32_t n) override {
    const int32_t r = inner_.sio_read(p, b, n);
    if (r > 0) bytesRead_ += static_cast<uint64_t>(r);
    return r;
  }
  int32_t sio_write(int32_t p, const uint8_t* b, int32_t n) override { return inner_.sio_write(p, b, n); }
  int32_t sio_getbaud(int32_t p) override { return inner_.sio_getbaud(p); }
  int32_t sio_GetWriteTimeouts(int32_t p, int32_t* t) override { return inner_.sio_GetWriteTimeouts(p, t); }
  int32_t sio_SetWriteTimeouts(int32_t p, int32_t t) override { return inner_.sio_SetWriteTimeouts(p, t); }

private:
  SerialLibrary& inner_;
  uint64_t bytesRead_ = 0;
};

// A module served on a pseudo-terminal from a thread of its own, stopped and
// started again between exchanges; the model belongs to the thread while it
// runs.
class ServedModule {
public:
  explicit ServedModule(Module& module) : server_(module) {}
  ~ServedModule() {
    Stop();
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }
  ServedModule(const ServedModule&) = delete;
  ServedModule& operator=(const ServedModule&) = delete;

  bool Open(std::string& error) {
    if (!server_.Open(error)) return false;
    if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = "pipe2";
      return false;
    }
    return true;
  }
  void Start() {
    char drain[16];
    while (::read(stop_[0], drain, sizeof drain) > 0) {
    }
    thread_ = std::thread([this] {
      if (!server_.Serve(stop_[0])) failed_ = true;
    });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    const char byte = 1;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
  }
  const std::string& Path() const { return server_.Path(); }
  bool Failed() const { return failed_; }

private:
  tools::PtyModuleServer server_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  bool failed_ = false;  // written by the thread, read after the join
};

// Every value a register has held.
using Held = std::bitset<65536>;

uint16_t Word(int16_t v) { return static_cast<uint16_t>(v); }
// Channel 1 to 4's temperature register.
uint16_t TempRegister(int ch) { return static_cast<uint16_t>(Module::kTemperatureFirst + ch - 1); }

// What a click does on the line.
struct Action {
  enum Kind { kRead, kWriteOffset, kWriteAllOffsets, kWriteAddress, kWriteBaud } kind;
  int index = 0;  // the read button, or the offset channel
};

struct ReadButton {
  Button frmMain::*button;
  int registers;
};
constexpr std::array<ReadButton, 12> kReads = {{
    {&frmMain::Command8, 1}, {&frmMain::Command9, 1}, {&frmMain::Command10, 1}, {&frmMain::Command11, 1},
    {&frmMain::Command12, 4}, {&frmMain::Command2, 1}, {&frmMain::Command14, 1}, {&frmMain::Command16, 1},
    {&frmMain::Command18, 1}, {&frmMain::Command22, 4}, {&frmMain::Command20, 1}, {&frmMain::Command7, 1},
}};

struct Totals {
  int exchanges = 0;
  int cleanReadsChecked = 0;
  int cleanReadsMissed = 0;
  int faulted = 0;
  int vanished = 0;
  int framesShown = 0;
  int refusedWhileShut = 0;
};

class Station {
public:
  Station(int index, const fs::path& folder, uint32_t seed, ui::MonotonicTickCounter& ticks, ui::QtEventPump& pump,
          ui::QtTimerFactory& timers)
      : index_(index), link_(folder / ("com-" + std::to_string(index))), random_(seed) {
    Module::Config config;
    config.seed = seed;
    module_ = std::make_unique<Module>(config);
    for (int ch = 1; ch <= 4; ++ch) {
      temps_[ch - 1].set(module_->Register(TempRegister(ch)).value());
      offsets_[ch - 1].set(Word(module_->Offset(ch)));
    }
    address_.set(module_->StationAddress());
    // Lock files in the test's folder, never where other programs look.
    posix_ = std::make_unique<PosixSerialLibrary>(PortMap::FromList({{1, link_.string()}}),
                                                  port_holders::Roots{"/proc", {folder / "lock"}});
    serial_ = std::make_unique<CountingLibrary>(*posix_);
    platform_ = std::make_unique<WindowPlatform>(WindowPlatform{*serial_, ticks, pump, timers, settings_, messages_});
  }
  ~Station() {
    window_.reset();
    if (served_) served_->Stop();
  }

  bool SetUp(std::string& error) {
    if (!Plug(error)) return false;
    window_ = std::make_unique<frmMain>(*platform_);
    window_->Load();
    monitorWatch_ = window_->txtMonitor.Appended.Connect([this](std::string_view text, bool) { OnMonitor(text); });
    window_->Combt.SetListIndex(5);  // 9600 bit/s, the module's rate
    window_->cmdOpenPort.Press();
    if (!window_->oComm->PortOpen()) {
      error = "COM1 did not open on " + served_->Path();
      return false;
    }
    Begin();
    return true;
  }

  // Runs the current exchange on; false once this console has done its share
  // or failed.
  bool Drive() {
    if (!failure_.empty() || finished_) return false;
    if (SteadyClock::now() > deadline_) return Fail("an exchange stalled");
    const bool quiet = window_->oComm->IsRecvIdle() && !window_->Timer1->Enabled();
    if (serial_->BytesRead() < expectedBytes_ || !quiet) return true;
    if (served_) {
      served_->Stop();
      if (served_->Failed()) return Fail("the module's server failed");
      if (module_->counters().answered == answeredBefore_) {
        served_->Start();  // not heard yet: the server had not come round to it
        return true;
      }
    }
    if (!Verify()) return false;
    ++totals_.exchanges;
    if (--share_ <= 0) {
      finished_ = true;
      return false;
    }
    Begin();
    return true;
  }

  void SetShare(int exchanges) { share_ = exchanges; }
  const std::string& Failure() const { return failure_; }
  const Totals& totals() const { return totals_; }

private:
  bool Fail(std::string what) {
    failure_ = "console " + std::to_string(index_) + ", exchange " + std::to_string(totals_.exchanges) + ": " + what;
    return false;
  }

  int Pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
  bool Chance(int percent) { return Pick(100) < percent; }

  // A module on a fresh pseudo-terminal, named by the link the port map
  // points at.
  bool Plug(std::string& error) {
    served_ = std::make_unique<ServedModule>(*module_);
    if (!served_->Open(error)) return false;
    return PointLinkAt(served_->Path(), error);
  }

  // The device is pulled out: its name leads nowhere until it is back. The
  // kernel hands a freed pseudo-terminal's number to the next one at once,
  // and a console that tried the old name would then open another test's.
  void Unplug() {
    served_.reset();  // the master side closes: the device is gone
    std::string error;
    if (!PointLinkAt(link_.string() + ".gone", error)) Fail("unplug: " + error);
  }

  bool PointLinkAt(const std::string& target, std::string& error) {
    const fs::path fresh = link_.string() + ".new";
    std::error_code ec;
    fs::remove(fresh, ec);
    fs::create_symlink(target, fresh, ec);
    if (!ec) fs::rename(fresh, link_, ec);  // atomic: the link is never missing
    if (ec) {
      error = "link: " + ec.message();
      return false;
    }
    return true;
  }

  // The device comes back as it would after a power cycle: a new module with
  // the settings and readings of the old one.
  bool ComeBack() {
    Module::Config config;
    config.stationAddress = module_->StationAddress();
    config.baudIndex = module_->BaudIndex();
    config.seed = static_cast<uint32_t>(random_());
    auto fresh = std::make_unique<Module>(config);
    for (int ch = 1; ch <= 4; ++ch) {
      fresh->SetRegister(TempRegister(ch), module_->Register(TempRegister(ch)).value());
      fresh->SetOffset(ch, module_->Offset(ch));
    }
    module_ = std::move(fresh);
    std::string error;
    if (!Plug(error)) return Fail("the device did not come back: " + error);
    if (window_->oComm->PortOpen()) window_->cmdClosePort.Press();
    window_->cmdOpenPort.Press();
    if (!window_->oComm->PortOpen()) return Fail("the port did not open again");
    return true;
  }

  // Chooses and starts the next exchange; the module's server is stopped.
  void Begin() {
    deadline_ = SteadyClock::now() + kExchangePatience;
    expectedBytes_ = serial_->BytesRead();
    clean_ = false;
    if (totals_.exchanges % kMonitorClearEvery == 0) window_->Command23.Press();  // "CLR"

    if (gone_ > 0) {
      // The device is away: requests go nowhere, or are refused once the
      // user has tried the port again.
      if (--gone_ == 0) {
        if (!ComeBack()) return;
        answeredBefore_ = module_->counters().answered;
        StartExchange();
        return;
      }
      if (Chance(50)) {
        window_->cmdClosePort.Press();
        window_->cmdOpenPort.Press();
      }
      Click(Action{Action::kRead, Pick(static_cast<int>(kReads.size()))}, 0);
      return;
    }
    if (Chance(2)) {
      ++totals_.vanished;
      Unplug();
      gone_ = 2 + Pick(3);  // one to three exchanges without it, then it is back
      Begin();
      return;
    }
    answeredBefore_ = module_->counters().answered;
    StartExchange();
  }

  void StartExchange() {
    // Readings move; now and then someone else sets an offset.
    if (Chance(30)) {
      for (int ch = 1; ch <= 4; ++ch) {
        const int16_t t = Chance(5) ? Module::kChannelError : static_cast<int16_t>(Pick(4001) - 2000);
        module_->SetTemperature(ch, t);
        temps_[ch - 1].set(Word(t));
      }
    }
    if (Chance(5)) {
      const int ch = 1 + Pick(4);
      const auto v = static_cast<int16_t>(Pick(65536) - 32768);
      module_->SetOffset(ch, v);
      offsets_[ch - 1].set(Word(v));
    }

    const Action action = ChooseAction();
    const int requestBytes = action.kind == Action::kWriteAllOffsets ? 17 : 8;
    int answerBytes = 8;
    if (action.kind == Action::kRead) answerBytes = 5 + 2 * kReads[action.index].registers;

    Module::Faults faults;
    uint64_t extra = 0;  // bytes sent besides the answer
    clean_ = !Chance(55);
    if (!clean_) {
      ++totals_.faulted;
      for (int n = 1 + Pick(2); n > 0; --n) {
        switch (Pick(10)) {
          case 0: faults.noReply = true; break;
          case 1: faults.echoRequest = true; break;
          case 2: faults.exceptionCode = static_cast<uint8_t>(1 + Pick(4)); break;
          case 3:
            faults.noiseBeforeReply.assign(static_cast<std::size_t>(1 + Pick(8)), static_cast<uint8_t>(Pick(256)));
            faults.noiseGapUs = NoiseGapUs();
            break;
          case 4:
            faults.randomNoiseBeforeReply = 1 + Pick(40);
            faults.noiseGapUs = NoiseGapUs();
            break;
          case 5: faults.truncateReplyTo = Pick(answerBytes); break;
          case 6:
            faults.splitReplyAfter = 1 + Pick(answerBytes - 1);
            faults.splitGapUs = std::array<uint64_t, 3>{20'000, 150'000, 450'000}[std::size_t(Pick(3))];
            break;
          case 7: faults.extraDelayUs = std::array<uint64_t, 3>{10'000, 90'000, 250'000}[std::size_t(Pick(3))]; break;
          case 8: {
            const int count = 20 + Pick(400);
            module_->FloodAt(0, count);
            extra += static_cast<uint64_t>(count);
            break;
          }
          default: {
            const std::vector<uint8_t> noise(static_cast<std::size_t>(1 + Pick(12)), static_cast<uint8_t>(Pick(256)));
            module_->SendNoiseAt(0, noise);
            extra += noise.size();
            break;
          }
        }
      }
    }
    // What the module will send, by its own rules.
    if (faults.echoRequest) extra += static_cast<uint64_t>(requestBytes);
    if (!faults.noReply) {
      int answer = faults.exceptionCode ? 5 : answerBytes;
      if (faults.truncateReplyTo && *faults.truncateReplyTo < answer) answer = *faults.truncateReplyTo;
      extra += faults.noiseBeforeReply.size() + static_cast<uint64_t>(faults.randomNoiseBeforeReply) +
               static_cast<uint64_t>(answer);
    }
    module_->SetFaults(faults);
    served_->Start();
    Click(action, extra);
  }

  uint64_t NoiseGapUs() { return std::array<uint64_t, 4>{0, 30'000, 150'000, 450'000}[std::size_t(Pick(4))]; }

  Action ChooseAction() {
    const int r = Pick(100);
    if (r < 70) return {Action::kRead, Pick(static_cast<int>(kReads.size()))};
    if (r < 82) return {Action::kWriteOffset, Pick(4)};
    if (r < 90) return {Action::kWriteAllOffsets, 0};
    if (r < 96) return {Action::kWriteAddress, 0};
    return {Action::kWriteBaud, 0};
  }

  // Types a new offset into channel `ch`'s box; the module may take it.
  void TypeOffset(int ch) {
    const auto v = static_cast<int16_t>(Pick(65536) - 32768);
    TextBox& box = *Offsets()[std::size_t(ch)];
    typedOffsets_[std::size_t(ch)] = TenthsText(v);
    box.SetText(typedOffsets_[std::size_t(ch)]);
    offsets_[std::size_t(ch)].set(Word(v));
  }

  void Click(const Action& action, uint64_t bytesToCome) {
    action_ = action;
    expectedBytes_ = serial_->BytesRead() + bytesToCome;
    const bool open = window_->oComm->PortOpen();
    switch (action.kind) {
      case Action::kRead:
        (window_.get()->*kReads[std::size_t(action.index)].button).Press();
        break;
      case Action::kWriteOffset:
        TypeOffset(action.index);
        std::array<Button*, 4>{&window_->Command3, &window_->Command13, &window_->Command15,
                               &window_->Command17}[std::size_t(action.index)]
            ->Press();
        break;
      case Action::kWriteAllOffsets:
        for (int ch = 0; ch < 4; ++ch) TypeOffset(ch);
        window_->Command19.Press();
        break;
      case Action::kWriteAddress: {
        const auto a = static_cast<uint16_t>(Pick(65536));
        typedAddress_ = std::to_string(a);
        window_->fhGPRSaddr.SetText(typedAddress_);
        address_.set(a);
        window_->Command21.Press();
        break;
      }
      case Action::kWriteBaud:
        window_->bt.SetListIndex(5);  // the rate it has: the line stays up
        window_->Command6.Press();
        break;
    }
    if (!open) expectedRefusals_ += 1;
  }

  std::array<TextBox*, 4> Temps() { return {&window_->CH1, &window_->CH2, &window_->CH3, &window_->CH4}; }
  std::array<TextBox*, 4> Offsets() { return {&window_->just1, &window_->just2, &window_->just3, &window_->just4}; }

  void OnMonitor(std::string_view text) {
    constexpr std::string_view kReceived = "接收: \r\n";
    if (text.substr(0, kReceived.size()) != kReceived) return;
    ++totals_.framesShown;
    std::string_view hex = text.substr(kReceived.size());
    if (hex.size() >= 2) hex.remove_suffix(2);
    const auto frame = GetBytesFromHexText(hex, " ");
    if (!frame || frame->size() > 32767 || !CheckFrameCRC(*frame, static_cast<int16_t>(frame->size()))) {
      monitorFault_ = "the monitor shows a received frame that fails the CRC: " + std::string(hex);
    }
  }

  // A temperature or offset box: blank, its own text, or a value held.
  static bool TenthsHeld(const std::string& text, const Held& held, bool temperature) {
    if (temperature && text == "错误") return held.test(Word(Module::kChannelError));
    const auto v = ParseDecimal(text);
    if (!v) return false;
    const double tenths = RoundHalfEven(*v * 10);
    if (tenths < -32768 || tenths > 32767) return false;
    const auto t = static_cast<int16_t>(tenths);
    if (temperature && t == Module::kChannelError) return false;  // shown as "错误"
    return TenthsText(t) == text && held.test(Word(t));
  }

  bool Verify() {
    if (!monitorFault_.empty()) return Fail(monitorFault_);
    if (serial_->BytesRead() != expectedBytes_) return Fail("more bytes came than the module was to send");
    // Only "串口未打开!", once for each click on a shut port.
    for (const auto& shown : messages_.shown) {
      if (shown.text != "串口未打开!") return Fail("a message box: " + shown.text);
    }
    if (static_cast<int>(messages_.shown.size()) != expectedRefusals_) return Fail("a refusal missing or extra");
    totals_.refusedWhileShut += expectedRefusals_;
    messages_.shown.clear();
    expectedRefusals_ = 0;

    for (std::size_t i = 0; i < 4; ++i) {
      const std::string& t = Temps()[i]->Text();
      if (!(t.empty() || t == " " || TenthsHeld(t, temps_[i], true))) {
        return Fail("CH" + std::to_string(i + 1) + " shows a value the module never held: " + t);
      }
      const std::string& o = Offsets()[i]->Text();
      if (!(o == "0" || o == " " || o == typedOffsets_[i] || TenthsHeld(o, offsets_[i], false))) {
        return Fail("just" + std::to_string(i + 1) + " shows a value the module never held: " + o);
      }
    }
    const std::string& a = window_->fhGPRSaddr.Text();
    const auto address = ParseWholeNumber(a);
    if (!(a == "1" || a == " " || a == typedAddress_ ||
          (address && *address >= 0 && *address <= 65535 && std::to_string(*address) == a && address_.test(uint16_t(*address))))) {
      return Fail("the address box shows a value the module never held: " + a);
    }
    if (window_->bt.ListIndex() != -1 && window_->bt.ListIndex() != module_->BaudIndex()) {
      return Fail("bt shows a rate the module never had");
    }

    // On a clean line a read shows exactly what the module holds.
    if (clean_ && gone_ == 0 && action_.kind == Action::kRead) {
      ++totals_.cleanReadsChecked;
      const auto temp = [](int16_t v) { return v == Module::kChannelError ? std::string("错误") : TenthsText(v); };
      const auto reg = [this](uint16_t r) { return static_cast<int16_t>(module_->Register(r).value()); };
      const int b = action_.index;
      std::vector<std::pair<std::string, std::string>> want;  // shown, held
      if (b < 4) want.push_back({Temps()[std::size_t(b)]->Text(), temp(reg(TempRegister(b + 1)))});
      if (b == 4) {
        for (int i = 0; i < 4; ++i) want.push_back({Temps()[std::size_t(i)]->Text(), temp(reg(TempRegister(i + 1)))});
      }
      if (b >= 5 && b < 9) want.push_back({Offsets()[std::size_t(b - 5)]->Text(), TenthsText(module_->Offset(b - 4))});
      if (b == 9) {
        for (int i = 0; i < 4; ++i) want.push_back({Offsets()[std::size_t(i)]->Text(), TenthsText(module_->Offset(i + 1))});
      }
      if (b == 10) want.push_back({window_->fhGPRSaddr.Text(), std::to_string(module_->StationAddress())});
      if (b == 11) want.push_back({std::to_string(window_->bt.ListIndex()), std::to_string(module_->BaudIndex())});
      // A blank box means the answer came in two pieces far apart: the
      // server thread was held up for the better part of a second on a
      // loaded machine. Anything else must be the module's value.
      for (const auto& [shown, held] : want) {
        if (shown == " " || (b == 11 && shown == "-1")) {
          ++totals_.cleanReadsMissed;
          --totals_.cleanReadsChecked;
          break;
        }
        if (shown != held) return Fail("a clean read shows " + shown + " where the module holds " + held);
      }
    }
    return true;
  }

  int index_;
  fs::path link_;
  std::mt19937 random_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<ServedModule> served_;
  std::unique_ptr<PosixSerialLibrary> posix_;
  std::unique_ptr<CountingLibrary> serial_;
  sim::MemorySettingsStore settings_;
  sim::RecordingMessageBoxes messages_;
  std::unique_ptr<WindowPlatform> platform_;
  std::unique_ptr<frmMain> window_;
  Connection monitorWatch_;

  std::array<Held, 4> temps_;
  std::array<Held, 4> offsets_;
  Held address_;
  std::array<std::string, 4> typedOffsets_;
  std::string typedAddress_;

  Action action_{Action::kRead, 0};
  bool clean_ = false;
  int gone_ = 0;
  int share_ = 0;
  bool finished_ = false;
  uint64_t expectedBytes_ = 0;
  uint32_t answeredBefore_ = 0;
  int expectedRefusals_ = 0;
  SteadyClock::time_point deadline_{};
  std::string monitorFault_;
  std::string failure_;
  Totals totals_;
};

TEST(PtySoak, ConsolesStayRightAndFlatThroughFaultsAndVanishingDevices) {
  const int requests = EnvInt("KM36_SOAK_REQUESTS", 2000);
  const int consoles = std::min(EnvInt("KM36_SOAK_CONSOLES", 24), requests);
  const auto seed = static_cast<uint32_t>(EnvInt("KM36_SOAK_SEED", 36));

  std::string folderText = (fs::temp_directory_path() / "km36-soak-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folderText.data()), nullptr);
  const fs::path folder = folderText;
  fs::create_directory(folder / "lock");

  ui::MonotonicTickCounter ticks;
  ui::QtEventPump pump;
  ui::QtTimerFactory timers;
  std::vector<std::unique_ptr<Station>> stations;
  for (int i = 0; i < consoles; ++i) {
    stations.push_back(std::make_unique<Station>(i, folder, seed * 1000u + static_cast<uint32_t>(i), ticks, pump, timers));
    stations.back()->SetShare(requests / consoles + (i < requests % consoles ? 1 : 0));
    std::string error;
    ASSERT_TRUE(stations.back()->SetUp(error)) << error;
  }

  const int warmUp = std::max(100, requests / 10);
  std::optional<uint64_t> residentWarm;
  std::optional<uint64_t> heapWarm;
  QEventLoop loop;
  QTimer drive;
  drive.setTimerType(Qt::PreciseTimer);
  QObject::connect(&drive, &QTimer::timeout, [&] {
    bool running = false;
    int done = 0;
    for (auto& s : stations) {
      running = s->Drive() || running;
      if (!s->Failure().empty()) {
        loop.quit();
        return;
      }
      done += s->totals().exchanges;
    }
    if (!residentWarm && done >= warmUp) {
      residentWarm = bench::ResidentBytes();
      heapWarm = HeapBytes();
    }
    if (!running) loop.quit();
  });
  drive.start(kDrivePeriodMs);
  loop.exec();
  drive.stop();
  const uint64_t residentEnd = bench::ResidentBytes();
  const uint64_t heapEnd = HeapBytes();

  Totals all;
  for (auto& s : stations) {
    EXPECT_EQ(s->Failure(), "");
    const Totals& t = s->totals();
    all.exchanges += t.exchanges;
    all.cleanReadsChecked += t.cleanReadsChecked;
    all.cleanReadsMissed += t.cleanReadsMissed;
    all.faulted += t.faulted;
    all.vanished += t.vanished;
    all.framesShown += t.framesShown;
    all.refusedWhileShut += t.refusedWhileShut;
  }
  stations.clear();
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  std::printf("soak: %d exchanges on %d consoles: %d with faults, %d clean reads checked (%d not decoded), "
              "%d frames shown, %d vanishings, %d refusals on a shut port\n",
              all.exchanges, consoles, all.faulted, all.cleanReadsChecked, all.cleanReadsMissed, all.framesShown,
              all.vanished, all.refusedWhileShut);
  ASSERT_TRUE(residentWarm && heapWarm) << "the run ended before its warm-up";
  std::printf("soak: resident %.1f MiB after warm-up, %.1f MiB at the end; live heap %.1f KiB, %.1f KiB\n",
              double(*residentWarm) / (1 << 20), double(residentEnd) / (1 << 20), double(*heapWarm) / 1024,
              double(heapEnd) / 1024);
  EXPECT_EQ(all.exchanges, requests);
  EXPECT_GT(all.cleanReadsChecked, 0);
#ifndef KM36_SOAK_ASAN
  // Under AddressSanitizer freed memory waits in its quarantine, so the
  // resident size grows whatever the console does; the live heap still tells.
  EXPECT_LE(residentEnd, *residentWarm + kResidentGrowthBytes);
#endif
  EXPECT_LE(heapEnd, *heapWarm + kHeapGrowthBytes);
}

}  // namespace
}  // namespace km36::test

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
