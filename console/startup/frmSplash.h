#pragma once
// The splash window's logic: it counts the ticks of its own 100 ms timer,
// has the main window shown at the 15th and closes itself at the 20th. A
// click on its picture closes it at once; its link opens the maker's web
// address. The Qt view raises Activate, the clicks and the mouse moves.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/signal.h"
#include "platform/timer.h"

namespace km36 {

class frmSplash {
public:
  enum class LinkColour { Default, Blue, Black };

  static constexpr int32_t kTickMs = 100;
  static constexpr int32_t kShowMainAtTick = 15;
  static constexpr int32_t kCloseAtTick = 20;

  // `timerEnabledFlag` is the console's SplashTimerEnabled, which the tick at
  // which the main window is shown clears.
  frmSplash(TimerFactory& timers, Desktop* desktop, bool& timerEnabledFlag);

  // Load sets the version line; Show loads first.
  void Load();
  // The splash became the console's active window.
  void Activate();
  void Timer1_Timer();
  // A click on the picture.
  void Click();
  void labURL_Click();
  void labURL_MouseMove() { SetLinkColour(LinkColour::Blue); }
  void Frame1_MouseMove() { SetLinkColour(LinkColour::Black); }

  bool IsOpen() const { return open_; }
  const std::string& Label1() const { return label1_; }
  const std::string& labURL() const { return labUrl_; }
  LinkColour LinkColourNow() const { return linkColour_; }
  Timer& Timer1() { return *timer_; }

  // Raised at the 15th tick: show the main window, loading it first.
  Signal<> ShowMainWindow;
  // Raised when the splash closes and unloads; the view hides its window.
  Signal<> Closed;
  // Any visible property changed (the link's colour).
  Signal<> Changed;

private:
  void SetLinkColour(LinkColour colour);
  void CloseAndUnload();

  std::unique_ptr<Timer> timer_;
  Desktop* desktop_;
  bool& timerEnabledFlag_;
  Connection tickConnection_;
  int32_t ticks_ = 0;  // SplashTicks: kept from tick to tick, back to 0 at the 20th
  bool open_ = false;
  std::string label1_;
  std::string labUrl_;
  LinkColour linkColour_ = LinkColour::Default;
};

}  // namespace km36
