// The stepped-rate search: Timer2 walks StepRateList one rate a tick and notes
// each step in the monitor. Nothing switches Timer2 on, and its stop button
// Command4 and the per-step button Command5 stay hidden.
#include "console/module1.h"
#include "console/window/frmMain.h"

namespace km36 {

void frmMain::WireSteppedRateSearch() {
  connections_.push_back(Timer2->Tick.Connect([this] { Timer2_Timer(); }));
  connections_.push_back(Command4.Click.Connect([this] { Timer2->SetEnabled(false); }));
  // Command5's click does nothing.
}

void frmMain::Timer2_Timer() {
  // The bound keeps every read within StepRateList's eleven positions, which
  // the load fills: Timer2 ticks only in a loaded window.
  if (RateStep >= 10) {
    Timer2->SetEnabled(false);
    platform_.messages.Show("未找到\r\n请确定硬件连接是否正常\r\n", "", MessageBoxes::Icon::None);
    return;
  }
  std::string portText = ComboPort.Text();
  ShowClosePortError(portText);
  ++RateStep;
  int32_t rate = StepRateList[RateStep];
  ShowOpenPortError(portText, rate);
  Command5.Click.Emit();
  // Appended directly, not as a monitor entry: the caret stays where it is.
  txtMonitor.Append("使用" + std::to_string(StepRateList[RateStep]) + "波特率连接\t\r\n", /*caretToEnd=*/false);
}

}  // namespace km36
