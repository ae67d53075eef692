/*
 * Runs the splash window. The constructor makes a timer of kTickMs and routes its ticks to
 * Timer1_Timer, and Load fills the title line and marks the splash open. Activate starts the timer
 * from the console's shared flag. The tick count first asks for the main window and later closes
 * the splash; a click closes it at once.
 */
#include "console/startup/frmSplash.h"

#include "console/window/maker.h"

namespace km36 {
namespace {
constexpr const char* kTitle = "KM36温度变送模块调试软件 澜石电子科技有限公司";
constexpr const char* kVersion = "V1.0";
}  // namespace

frmSplash::frmSplash(TimerFactory& timers, Desktop* desktop, bool& timerEnabledFlag)
    : timer_(timers.CreateTimer()), desktop_(desktop), timerEnabledFlag_(timerEnabledFlag),
      labUrl_(kMakerWebAddress) {
  timer_->SetInterval(kTickMs);
  tickConnection_ = timer_->Tick.Connect([this] { Timer1_Timer(); });
}

void frmSplash::Load() {
  label1_ = std::string(kTitle) + " " + kVersion;
  open_ = true;
  Changed.Emit();
}

void frmSplash::Activate() {
  if (open_) timer_->SetEnabled(timerEnabledFlag_);
}

void frmSplash::Timer1_Timer() {
  ++ticks_;
  if (ticks_ == kShowMainAtTick) {
    timerEnabledFlag_ = false;
    ShowMainWindow.Emit();  // the main window loads inside this tick
  } else if (ticks_ == kCloseAtTick) {
    timer_->SetEnabled(false);
    // The count returns to 0 so that a splash loaded again counts from the start.
    ticks_ = 0;
    CloseAndUnload();
  }
}

void frmSplash::Click() {
  timer_->SetEnabled(false);
  CloseAndUnload();
}

void frmSplash::labURL_Click() {
  // What the desktop makes of the address is its own business; a failure
  // shows nothing.
  if (desktop_ != nullptr) desktop_->OpenAddress(labUrl_);
}

void frmSplash::SetLinkColour(LinkColour colour) {
  if (colour == linkColour_) return;
  linkColour_ = colour;
  Changed.Emit();
}

void frmSplash::CloseAndUnload() {
  // A second close, by a click after the timer or the reverse, raises no second Closed.
  if (!open_) return;
  open_ = false;
  Closed.Emit();
}

}  // namespace km36
