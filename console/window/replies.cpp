// The reply road: a notice of a received frame starts Timer1 afresh, and its
// tick takes the collected bytes, tests them and decodes them by the kind of
// the request pending at that moment.

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "console/window/frmMain.h"

namespace km36 {
namespace {

constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr float kChannelError = -2048;  // register value 0xF800: the channel's sensor failed

// The port is the detector's, and the reply road keeps out: from the
// auto-find click, which makes the pending kind Detecting, until the run
// ends, whatever kind a click set meanwhile.
bool DetectorOwnsPort(const frmMain& window) {
  return window.PendingRequest == Detecting || window.DetectionRunning();
}

// How many registers the pending read asked for; 0 when its answer is not decoded.
std::size_t RegistersAskedBy(int32_t kind) {
  switch (kind) {
    case ReadCh1Temp:
    case ReadCh2Temp:
    case ReadCh3Temp:
    case ReadCh4Temp:
    case ReadStationAddress:
    case ReadBaudIndex:
    case ReadCh1Offset:
    case ReadCh2Offset:
    case ReadCh3Offset:
    case ReadCh4Offset:
      return 1;
    case ReadAllTemps:
    case ReadAllOffsets:
      return 4;
    default:
      return 0;
  }
}

// The answer to a read of `registers` registers: function 0x03, two data bytes
// a register, and nothing but station, function, count and CRC around them.
// Anything else (an exception reply, a short or long frame) is not decoded.
bool IsReadAnswer(const FrameBytes& frame, std::size_t registers) {
  const std::size_t dataBytes = 2 * registers;
  return frame.size() == dataBytes + 5 && frame[1] == kReadHoldingRegisters && frame[2] == dataBytes;
}

std::string TemperatureText(float tenths) {
  if (tenths == kChannelError) return "错误";
  return TenthsText(tenths);
}

}  // namespace

std::string TenthsText(float tenths) {
  // The registers hold whole tenths; integer digits keep the text the same in
  // every locale.
  if (!std::isfinite(tenths)) return "0";
  const double clamped = std::fmax(-1e9, std::fmin(1e9, double(tenths)));
  const long long v = std::llround(clamped);
  const long long magnitude = v < 0 ? -v : v;
  std::string text = v < 0 ? "-" : "";
  text += std::to_string(magnitude / 10);
  if (magnitude % 10 != 0) {
    text += '.';
    text += static_cast<char>('0' + magnitude % 10);
  }
  return text;
}

void frmMain::WireReplies() {
  connections_.push_back(Timer1->Tick.Connect([this] { Timer1_Timer(); }));
}

void frmMain::WireReplyRoad() {
  connections_.push_back(oComm->OnComm.Connect([this] { oComm_OnComm(); }));
}

void frmMain::oComm_OnComm() {
  // The detector hears the port itself.
  if (DetectorOwnsPort(*this)) return;
  // Off and on again: one tick a full interval after the latest notice.
  Timer1->SetEnabled(false);
  Timer1->SetEnabled(true);
}

void frmMain::Timer1_Timer() {
  // A running detection drives Timer1 from its own tick handler; leaving the
  // timer alone here keeps the detector's setting, whichever handler runs first.
  if (DetectorOwnsPort(*this)) return;
  Timer1->SetEnabled(false);
  ParseReply();
}

void frmMain::byte_to_Integer(float& Nums, uint8_t a, uint8_t B) {
  DecodeScratch = a;
  DecodeScratch = DecodeScratch * 256 + B;
  if (DecodeScratch > 32767) DecodeScratch -= 65536;
  Nums = static_cast<float>(DecodeScratch);  // exact: every 16-bit value fits a float
}

void frmMain::ParseReply() {
  if (DetectorOwnsPort(*this) || !oComm) return;
  ReplyFrame = oComm->GetData();
  // One byte: a lone byte, or the stale one GetData gives when nothing came.
  if (ReplyFrame.size() <= 1) return;
  if (ReplyFrame.size() > std::size_t(std::numeric_limits<int16_t>::max())) return;
  if (!CheckFrameCRC(ReplyFrame, static_cast<int16_t>(ReplyFrame.size()))) return;
  ReplyCrcOk = true;

  const std::size_t registers = RegistersAskedBy(PendingRequest);
  if (registers != 0 && IsReadAnswer(ReplyFrame, registers)) {
    const auto valueAt = [this](std::size_t reg) {
      byte_to_Integer(ReplyValue, ReplyFrame[3 + 2 * reg], ReplyFrame[4 + 2 * reg]);
      return ReplyValue;
    };
    const std::array<TextBox*, 4> temperatures = {&CH1, &CH2, &CH3, &CH4};
    const std::array<TextBox*, 4> offsets = {&just1, &just2, &just3, &just4};
    switch (PendingRequest) {
      case ReadCh1Temp:
      case ReadCh2Temp:
      case ReadCh3Temp:
      case ReadCh4Temp:
        temperatures[std::size_t(PendingRequest - ReadCh1Temp)]->SetText(TemperatureText(valueAt(0)));
        break;
      case ReadAllTemps:
        for (std::size_t i = 0; i < 4; ++i) temperatures[i]->SetText(TemperatureText(valueAt(i)));
        break;
      case ReadCh1Offset:
      case ReadCh2Offset:
      case ReadCh3Offset:
      case ReadCh4Offset:
        // Offsets have no error value: 0xF800 is -204.8 here.
        offsets[std::size_t(PendingRequest - ReadCh1Offset)]->SetText(TenthsText(valueAt(0)));
        break;
      case ReadAllOffsets:
        for (std::size_t i = 0; i < 4; ++i) offsets[i]->SetText(TenthsText(valueAt(i)));
        break;
      case ReadStationAddress:
        DecodeScratch = ReplyFrame[3];
        fhGPRSaddr.SetText(std::to_string(DecodeScratch * 256 + ReplyFrame[4]));
        break;
      case ReadBaudIndex:
        // The low byte alone; bt refuses a position past its 12 entries, and
        // its own rule turns 8 ("43000") into 5 ("9600").
        bt.SetListIndex(ReplyFrame[4]);
        break;
      default:
        break;
    }
  }

  if (AllowMonitor) AppendMonitor("接收: \r\n" + GetHexText(ReplyFrame));
}

}  // namespace km36
