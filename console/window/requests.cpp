// The requests' one exit and the twelve read buttons.

#include <array>
#include <cstddef>
#include <limits>

#include "console/window/frmMain.h"

namespace km36 {
namespace {

struct ReadButton {
  Button frmMain::*button;
  std::array<TextBox frmMain::*, 4> boxes;  // blanked before the request; null past the last
  RequestKind kind;
  const char* request;                      // without its CRC
};

// Every request goes to station 0: the module answers it whatever its address.
const std::array<ReadButton, 12> kReadButtons = {{
    {&frmMain::Command8, {&frmMain::CH1}, ReadCh1Temp, "00 03 00 28 00 01"},
    {&frmMain::Command9, {&frmMain::CH2}, ReadCh2Temp, "00 03 00 29 00 01"},
    {&frmMain::Command10, {&frmMain::CH3}, ReadCh3Temp, "00 03 00 2A 00 01"},
    {&frmMain::Command11, {&frmMain::CH4}, ReadCh4Temp, "00 03 00 2B 00 01"},
    {&frmMain::Command12, {&frmMain::CH1, &frmMain::CH2, &frmMain::CH3, &frmMain::CH4}, ReadAllTemps,
     "00 03 00 28 00 04"},
    {&frmMain::Command2, {&frmMain::just1}, ReadCh1Offset, "00 03 01 F5 00 01"},
    {&frmMain::Command14, {&frmMain::just2}, ReadCh2Offset, "00 03 01 F6 00 01"},
    {&frmMain::Command16, {&frmMain::just3}, ReadCh3Offset, "00 03 01 F7 00 01"},
    {&frmMain::Command18, {&frmMain::just4}, ReadCh4Offset, "00 03 01 F8 00 01"},
    {&frmMain::Command22, {&frmMain::just1, &frmMain::just2, &frmMain::just3, &frmMain::just4},
     ReadAllOffsets, "00 03 01 F5 00 04"},
    {&frmMain::Command20, {&frmMain::fhGPRSaddr}, ReadStationAddress, "00 03 00 01 00 01"},
    // The baud index shows as the selection of bt, which stays until the answer.
    {&frmMain::Command7, {}, ReadBaudIndex, "00 03 00 03 00 01"},
}};

}  // namespace

void frmMain::WireRequests() {
  for (const ReadButton& read : kReadButtons) {
    connections_.push_back((this->*read.button).Click.Connect([this, &read] {
      // A single space, so that the box looks empty until the answer is decoded.
      for (TextBox frmMain::*box : read.boxes) {
        if (box != nullptr) (this->*box).SetText(" ");
      }
      PendingRequest = read.kind;
      SendCommand(read.request);
    }));
  }
}

void frmMain::SendCommand(std::string_view text) {
  auto parsed = GetBytesFromHexText(text, " ");
  if (!parsed) return;  // the callers' texts are always well formed
  FrameBytes frame = std::move(*parsed);
  if (frame.size() > std::size_t(std::numeric_limits<int16_t>::max()) - 2) return;
  const auto requestBytes = static_cast<int16_t>(frame.size());
  frame.resize(frame.size() + 2);
  GetFrameCRC(frame, requestBytes, frame[frame.size() - 2], frame[frame.size() - 1]);

  // A detection's trials open the port by themselves; a request then would
  // land in the middle of a probe and its answer.
  if (oComm && oComm->PortOpen() && !DetectionRunning()) {
    const bool sent = oComm->SendData(frame);
    if (AllowMonitor) AppendMonitor((sent ? "发送: \r\n" : "发送失败: \r\n") + GetHexText(frame));
  } else {
    platform_.messages.Show("串口未打开!", "", MessageBoxes::Icon::Information);
  }
}

}  // namespace km36
