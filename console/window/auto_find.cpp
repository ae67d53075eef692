// The auto-find button and the window's handlers of the detector's events:
// one monitor entry per event, and the port and rate of the module's answer
// selected in the port panel.
#include <string>

#include "autodetect/cAutoComm.h"
#include "console/window/frmMain.h"

namespace km36 {
namespace {

constexpr const char* kProbeText = "00 03 00 00 00 05";  // five registers from 0x0000

// An answer to the probe as the module gives it: a good CRC, function 0x03
// and a byte count that matches the frame. Noise, an echo of the probe or a
// garbled frame is none.
bool IsProbeAnswer(const FrameBytes& frame) {
  if (frame.size() < 5 || frame.size() > INT16_MAX) return false;
  if (!CheckFrameCRC(frame, static_cast<int16_t>(frame.size()))) return false;
  return frame[1] == 0x03 && static_cast<std::size_t>(frame[2]) + 5 == frame.size();
}

}  // namespace

void frmMain::WireAutoFind() {
  connections_.push_back(Command1.Click.Connect([this] { Command1_Click(); }));
}

void frmMain::Command1_Click() {
  CH1.SetText(" ");
  bt.SetListIndex(0);
  just1.SetText(" ");
  fhGPRSaddr.SetText(" ");

  FrameBytes probe = GetBytesFromHexText(kProbeText, " ").value();
  probe.resize(probe.size() + 2);
  GetFrameCRC(probe, static_cast<int16_t>(probe.size() - 2), probe[probe.size() - 2], probe[probe.size() - 1]);

  Command1.SetEnabled(false);
  PendingRequest = Detecting;

  ReleaseDetector();  // a run still going stops here and hears nothing more
  oAC = std::make_shared<cAutoComm>(platform_.pump);
  detectorConnections_.push_back(oAC->StartDetect.Connect([this](int32_t p, int32_t r) { oAC_StartDetect(p, r); }));
  detectorConnections_.push_back(
      oAC->EndDetect.Connect([this](int32_t p, int32_t r, bool ok) { oAC_EndDetect(p, r, ok); }));
  detectorConnections_.push_back(oAC->RecvData.Connect([this](FrameBytes& d, bool& c) { oAC_RecvData(d, c); }));
  detectorConnections_.push_back(oAC->AllOK.Connect([this] { oAC_AllOK(); }));
  oAC->InitComm(*oComm, *Timer1, probe);
  oAC->StartAutoDetect();
}

void frmMain::oAC_StartDetect(int32_t CurCommPort, int32_t CurBaudrate) {
  AppendMonitor("开始检测: COM-" + std::to_string(CurCommPort) + ", 波特率 = " + std::to_string(CurBaudrate));
}

void frmMain::oAC_EndDetect(int32_t CurCommPort, int32_t CurBaudrate, bool isOK) {
  AppendMonitor("完成检测: COM-" + std::to_string(CurCommPort) + ", 波特率 = " + std::to_string(CurBaudrate) +
                ", " + (isOK ? "通讯正常" : "通讯超时"));
}

void frmMain::oAC_RecvData(FrameBytes& outData, bool& isContinue) {
  AppendMonitor("收到: \r\n    " + cAutoComm::GetHEXString(outData));
  // Only the module's answer ends the scan; anything else and it goes on.
  isContinue = !IsProbeAnswer(outData);
  if (isContinue) return;

  const std::string portText = "COM" + std::to_string(oAC->ComPort());
  for (int32_t i = 0; i < ComboPort.ListCount(); ++i) {
    if (ComboPort.List(i) == portText) {
      ComboPort.SetListIndex(i);
      break;
    }
  }
  for (int32_t i = 0; i < Combt.ListCount(); ++i) {
    if (ParseWholeNumber(Combt.List(i)) == oAC->Baudrate()) {
      Combt.SetListIndex(i);
      break;
    }
  }
}

void frmMain::oAC_AllOK() {
  AppendMonitor("检测完成!");
  ReleaseDetector();  // takes effect once the detector's tick has returned
  Command1.SetEnabled(true);
}

}  // namespace km36
