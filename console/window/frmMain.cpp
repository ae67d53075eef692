#include "console/window/frmMain.h"

#include "autodetect/cAutoComm.h"

#include <charconv>
#include <string_view>

namespace km36 {
namespace {

constexpr std::string_view kMonitorGreeting = "本软件不支持43000波特率\r\n自动查找功能只能接一个设备\r\n";
constexpr int32_t kBaudIndex43000 = 8;
constexpr int32_t kBaudIndex9600 = 5;

// A list position as the console stores it: decimal digits, nothing else.
std::optional<int32_t> ReadPosition(std::string_view text) {
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text.front() == '-') {
    return std::nullopt;
  }
  return value;
}

}  // namespace

frmMain::frmMain(WindowPlatform platform)
    : timerPCComm(platform.timers.CreateTimer()),
      Timer1(platform.timers.CreateTimer()),
      Timer2(platform.timers.CreateTimer()),
      platform_(platform) {
  for (const char* rate : kRateEntries) {
    Combt.AddItem(rate);
    bt.AddItem(rate);
  }
  Command4.SetVisible(false);
  Command5.SetVisible(false);
  txtMonitor.SetText(std::string(kMonitorGreeting));
  Timer1->SetInterval(300);
  Timer2->SetInterval(300);

  connections_.push_back(cmdOpenPort.Click.Connect([this] { OnOpenPortClick(); }));
  connections_.push_back(cmdClosePort.Click.Connect([this] { OnClosePortClick(); }));
  connections_.push_back(bt.Click.Connect([this] { ApplyBaudRule(); }));
  connections_.push_back(Command23.Click.Connect([this] { txtMonitor.SetText(" "); }));
  WireAutoFind();
  WireSteppedRateSearch();
  WireRequests();
  WireReplies();
  WireWrites();
}

frmMain::~frmMain() {
  if (loaded_) Unload();
}

void frmMain::Load() {
  if (loaded_) return;
  loaded_ = true;
  AllowMonitor = true;
  oAC = std::make_shared<cAutoComm>(platform_.pump);  // never started: auto-find replaces it
  oComm = std::make_unique<cComm>(platform_.serial, platform_.ticks);
  oComm->InitObject(*timerPCComm);
  WireReplyRoad();
  StepRateList = initArr_Long(kStepRateText).value();
  SetButtonState();

  std::vector<int32_t> ports;
  const int32_t count = oComm->GetComPortList(ports);
  if (count > 0) {
    ComboPort.Clear();
    for (int32_t i = 0; i < count; ++i) ComboPort.AddItem("COM" + std::to_string(ports[static_cast<std::size_t>(i)]));
    ComboPort.SetListIndex(ReadSavedPosition("ComPort"));
  } else {
    platform_.messages.Show("未发现串口!", "警告", MessageBoxes::Icon::Information);
  }
  Combt.SetListIndex(ReadSavedPosition("Baudrate"));
}

// A position the console never wrote (hand-edited, not a number, negative,
// past the list) selects the first entry, as a missing one does.
int32_t frmMain::ReadSavedPosition(const char* key) {
  const DropDownList& list = std::string_view(key) == "ComPort" ? ComboPort : Combt;
  const auto position = ReadPosition(platform_.settings.GetSetting(kAppName, kSettingsSection, key, "0"));
  if (!position || *position >= list.ListCount()) return 0;
  return *position;
}

void frmMain::Unload() {
  if (!loaded_) return;
  loaded_ = false;
  if (oComm) oComm->CloseComm();
  ReleaseDetector();
  oComm.reset();
  // The window's timers go with it: no tick may reach the freed port object.
  Timer1->SetEnabled(false);
  Timer2->SetEnabled(false);
}

void frmMain::ReleaseDetector() {
  if (!oAC) return;
  oAC->Release();  // it hears nothing more, even if it lives on to the end of its tick
  detectorConnections_.clear();
  oAC.reset();
}

bool frmMain::DetectionRunning() const { return oAC && oAC->Running(); }

void frmMain::SetButtonState() {
  const bool open = oComm && oComm->PortOpen();
  ComboPort.SetEnabled(!open);
  cmdOpenPort.SetEnabled(!open);
  cmdClosePort.SetEnabled(open);
}

void frmMain::OnOpenPortClick() {
  // The detector opens and closes the port trial by trial; an open of ours
  // would be closed under it (or take its probe) and leave the panel showing
  // a port that is not open. The panel still shows the closed port it had
  // before the run, which is what the run leaves behind.
  if (DetectionRunning()) return;
  const std::string& portText = ComboPort.Text();
  if (portText.empty()) return;
  RateStep = 5;
  const int32_t port = ParseWholeNumber(std::string_view(portText).substr(3)).value_or(0);
  const int32_t rate = ParseWholeNumber(Combt.Text()).value_or(0);
  oComm->OpenComm(port, rate);  // the outcome shows in the panel through PortOpen
  SetButtonState();
  platform_.settings.SaveSetting(kAppName, kSettingsSection, "ComPort", std::to_string(ComboPort.ListIndex()));
  platform_.settings.SaveSetting(kAppName, kSettingsSection, "Baudrate", std::to_string(Combt.ListIndex()));
  Command1.SetEnabled(false);
}

void frmMain::OnClosePortClick() {
  if (DetectionRunning()) return;  // the port is the detector's until the run ends
  oComm->CloseComm();
  SetButtonState();
  Command1.SetEnabled(true);
}

// "43000" is not a rate the module can take: choosing it selects "9600".
void frmMain::ApplyBaudRule() {
  if (bt.ListIndex() == kBaudIndex43000) bt.SetListIndex(kBaudIndex9600);
}

void frmMain::AppendMonitor(std::string_view text) {
  txtMonitor.Append(std::string(text) + "\r\n", /*caretToEnd=*/true);
}

}  // namespace km36
