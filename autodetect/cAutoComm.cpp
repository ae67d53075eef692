#include "autodetect/cAutoComm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace km36 {
namespace {

constexpr std::string_view kDetectRates = "300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200";

constexpr double kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr double kMaxInterval = std::numeric_limits<int32_t>::max();

// Marks a tick under way and clears the mark at the tick's end, whichever way
// it ends.
class TickMark {
public:
  explicit TickMark(bool& flag) : flag_(flag) { flag_ = true; }
  ~TickMark() { flag_ = false; }
  TickMark(const TickMark&) = delete;
  TickMark& operator=(const TickMark&) = delete;

private:
  bool& flag_;
};

}  // namespace

cAutoComm::cAutoComm(EventPump& pump) : pump_(pump) {
  // The text is fixed and always reads; an empty list would only make every
  // port end at once.
  if (auto rates = ParseLongList(kDetectRates)) BaudrateList = std::move(*rates);
}

// The connections are members: destroying them here disconnects the port's
// events and the timer's ticks.
cAutoComm::~cAutoComm() = default;

void cAutoComm::InitComm(cComm& oFrmComm, Timer& oFrmTimer, const FrameBytes& arrSendBuff) {
  ++hold_;  // a tick under way (InitComm called from a handler) stops here
  EndRun();
  oFrmComm.CloseComm();
  oFrmTimer.SetEnabled(false);
  oFrmTimer.SetInterval(kStartDelayMs);

  oComm = &oFrmComm;
  onCommConnection_ = oFrmComm.OnComm.Connect([this] { oComm_OnComm(); });
  onSendConnection_ = oFrmComm.OnSend.Connect([this](const cComm::Bytes& bytes) { oComm_OnSend(bytes); });

  oTimer = &oFrmTimer;
  tickConnection_ = oFrmTimer.Tick.Connect([this] { DetectTick(); });

  SendBuff = arrSendBuff;  // our own copy: later changes to the caller's array do not reach it
  DetectState = Idle;
  CurrentPort = 0;
  BaudrateIndex = -1;
  notices_ = false;
}

void cAutoComm::StartAutoDetect() {
  DetectState = NextTrial;
  CurrentPort = 0;
  BaudrateIndex = -1;
  notices_ = false;
  // The interval stays as InitComm left it: the first trial comes 300 ms later.
  if (oTimer != nullptr) {
    running_ = true;
    // A port found free of other programs stays so for the run's later
    // trials: the costly look comes once a port, not once a trial.
    oComm->RememberFreePorts(true);
    oTimer->SetEnabled(true);
  }
}

void cAutoComm::Release() {
  ++hold_;
  EndRun();
  onCommConnection_.Disconnect();
  onSendConnection_.Disconnect();
  tickConnection_.Disconnect();
  oComm = nullptr;
  oTimer = nullptr;
  notices_ = false;
}

void cAutoComm::EndRun() {
  if (running_ && oComm != nullptr) oComm->RememberFreePorts(false);
  running_ = false;
}

bool cAutoComm::CheckCRC(std::span<const uint8_t> Data, int16_t Nums) { return CheckFrameCRC(Data, Nums); }

void cAutoComm::GetCRC(std::span<const uint8_t> Data, int16_t Nums, uint8_t& crcL, uint8_t& crcH) {
  GetFrameCRC(Data, Nums, crcL, crcH);
}

std::string cAutoComm::GetHEXString(std::span<const uint8_t> bData) { return GetHexText(bData); }

std::optional<FrameBytes> cAutoComm::GetByteArrForHexString(std::string_view inHexString,
                                                           std::string_view Delimiter) {
  return GetBytesFromHexText(inHexString, Delimiter);
}

std::optional<std::vector<int32_t>> cAutoComm::ParseLongList(std::string_view text) { return initArr_Long(text); }

int32_t cAutoComm::Baudrate() const {
  if (BaudrateIndex < 0 || static_cast<std::size_t>(BaudrateIndex) >= BaudrateList.size()) return 0;
  return BaudrateList[static_cast<std::size_t>(BaudrateIndex)];
}

// The rate-scaled wait: four and a half times the probe's time on the line, to
// the nearest ms (a half to the even one). The trial waits at least what a
// reply needs (below), and never less than 100 ms.
int32_t cAutoComm::ReplyWaitMs(std::size_t probeBytes, int32_t rate) {
  if (rate <= 0) return kMinWaitMs;
  const double ms = static_cast<double>(probeBytes) * kBitsPerByte / rate * 4.5 * 1000;
  const double rounded = RoundHalfEven(ms);
  return rounded >= kMaxInterval ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(rounded);
}

// What a reply to this trial's probe needs to be reported within the trial.
// After the probe's last byte the module must see the line idle for the
// Modbus end-of-frame gap (3.5 characters, at least 1.75 ms), which it can be
// sure of only one character later; then it turns round and sends its answer.
// The port object reports a frame at its third poll after the one that read
// the last byte (more than 100 ms of silence, polls 50 ms apart), so at most
// 100 ms + 2 x 50 ms after that byte arrives. With c = 10 / rate seconds a
// byte (start, 8 data and stop bits):
//
//   needed = ((n + 15 + 1) x c + max(3.5 x c, 1.75 ms)) x 1000
//            + 100 (turnaround) + 100 (silence) + 2 x 50 (polls)       [ms]
//
// n: probe bytes; 15: the module's answer to the probe; +1: the character
// that tells the module the gap has passed. Worked in double, then taken to
// the next whole ms past it: a notice due at the very moment the wait ends
// would race the time-out. For the 8-byte probe: 1217 ms at 300 bit/s, 759 at
// 600, 530 at 1200, 415 at 2400, 358 at 4800, 329 at 9600, 315 at 19200, 309
// at 38400, 306 at 57600 and 304 at 115200.
int32_t cAutoComm::ReplyNeedsMs(std::size_t probeBytes, int32_t rate) {
  if (rate <= 0) return kMinWaitMs;
  constexpr double kPollMs = cComm::kPollIntervalMs;
  constexpr double kSilenceMs = 100;
  constexpr double kMinFrameGapMs = 1.75;
  // Divided last, so that a whole result comes out whole.
  const double onLine = (static_cast<double>(probeBytes) + kReplyAllowanceBytes + 1) * kBitsPerByte * 1000 / rate;
  const double frameGap = std::max(3.5 * kBitsPerByte * 1000 / rate, kMinFrameGapMs);
  const double needed = onLine + frameGap + kTurnaroundAllowanceMs + kSilenceMs + 2 * kPollMs;
  const double whole = std::floor(needed) + 1;
  return whole >= kMaxInterval ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(whole);
}

void cAutoComm::RestartTimer(int32_t intervalMs) {
  oTimer->SetEnabled(false);
  oTimer->SetInterval(intervalMs);
  oTimer->SetEnabled(true);
}

void cAutoComm::oComm_OnComm() {
  // Only a notice that comes while a trial's probe is out (or while its
  // reception waits to be handed out) belongs to the run. One that comes
  // before the first trial, between trials or after the run carries bytes of
  // an earlier exchange: the next trial discards them.
  if (!notices_ || oTimer == nullptr) return;
  // A later notice before the hand-out joins the same reception.
  RestartTimer(kHandOutDelayMs);
  DetectState = ReplyReady;
}

void cAutoComm::oComm_OnSend(const cComm::Bytes&) {}

void cAutoComm::DetectTick() {
  // A tick never runs inside another tick of this detector: one that comes
  // during a pump or an event of the running tick (a handler that waits with
  // the events running, say) is dropped. The running tick sets the timer
  // anyway before it ends, so the run goes on as planned.
  if (inTick_ || oTimer == nullptr || oComm == nullptr) return;

  // The owner may release the detector and drop its last pointer from inside
  // one of this tick's events or pumps; this keeps the object alive until the
  // tick has returned. Declared before the mark, so it goes last. A detector
  // that is not held by a shared_ptr is kept alive by its owner instead.
  const std::shared_ptr<cAutoComm> keepAlive = weak_from_this().lock();
  const TickMark mark(inTick_);
  const uint32_t hold = hold_;

  oTimer->SetEnabled(false);
  notices_ = false;  // this tick ends the wait, whatever it does

  switch (DetectState) {
    case NextTrial: TickNextTrial(hold); break;
    case AwaitReply: TickAwaitReply(); break;
    case ReplyReady: TickReplyReady(hold); break;
    default: break;  // Idle: nothing to do, the timer stays off
  }
}

void cAutoComm::TickNextTrial(uint32_t hold) {
  const auto lastIndex = static_cast<int32_t>(BaudrateList.size()) - 1;
  if (BaudrateIndex >= lastIndex || CurrentPort == 0) {
    BaudrateIndex = -1;
    ++CurrentPort;
    if (CurrentPort > kLastPort) {
      EndRun();
      AllOK.Emit();  // the last act: the owner may drop the detector here
      return;
    }
  }
  ++BaudrateIndex;
  const int32_t port = CurrentPort;
  const int32_t rate = Baudrate();

  StartDetect.Emit(port, rate);
  if (LetGo(hold)) return;

  oComm->CloseComm();
  pump_.DoEvents();
  if (LetGo(hold)) return;

  const int32_t status = oComm->OpenComm(port, rate);
  if (oComm->PortOpen()) {
    // A trial starts clean: bytes and a notice left from an earlier trial or
    // from before the run are never this trial's reception.
    oComm->DiscardInput();
    // From the probe on, a notice can only be this trial's answer. One comes
    // inside the pump below only when the pump is held up (a message box
    // raised by a click it ran, say); it then stands, with its hand-out set.
    DetectState = AwaitReply;
    notices_ = true;
    oComm->SendData(SendBuff);
    if (LetGo(hold)) return;
    pump_.DoEvents();
    if (LetGo(hold)) return;
    if (DetectState == ReplyReady) return;
    // The wait starts only now.
    oTimer->SetEnabled(false);
    oTimer->SetInterval(ReplyWaitMs(SendBuff.size(), rate));
    const int32_t least = std::max(kMinWaitMs, ReplyNeedsMs(SendBuff.size(), rate));
    if (oTimer->Interval() < least) oTimer->SetInterval(least);
    oTimer->SetEnabled(true);
    return;
  }

  EndDetect.Emit(port, rate, false);
  if (LetGo(hold)) return;
  // A rate that the port object lacks ends only this trial; a port that does
  // not open skips its remaining rates.
  if (status != cComm::kRateNotInTable) BaudrateIndex = lastIndex;
  RestartTimer(kStepMs);
  DetectState = NextTrial;
}

void cAutoComm::TickAwaitReply() {
  // The wait ended without a notice.
  oComm->CloseComm();
  RestartTimer(kStepMs);
  DetectState = NextTrial;
  EndDetect.Emit(CurrentPort, Baudrate(), false);
}

void cAutoComm::TickReplyReady(uint32_t hold) {
  ReplyBuff = oComm->GetData();
  ContinueFlag = false;
  oComm->CloseComm();

  RecvData.Emit(ReplyBuff, ContinueFlag);
  if (LetGo(hold)) return;
  EndDetect.Emit(CurrentPort, Baudrate(), true);
  if (LetGo(hold)) return;

  if (ContinueFlag) {
    RestartTimer(kStepMs);
    DetectState = NextTrial;
    return;
  }
  // Off already since the tick began; said again in case a handler switched it.
  oTimer->SetEnabled(false);
  EndRun();
  AllOK.Emit();  // the last act: the owner may drop the detector here
}

}  // namespace km36
