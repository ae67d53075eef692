#include "console/module1.h"

namespace km36 {

int16_t DelayCancel = 0;

void WaitPumping(EventPump& pump, const TickCounter& ticks, int32_t delay, const int16_t& stop,
                 const std::function<int16_t()>& secondFlag) {
  if (delay <= 0) return;
  // Elapsed time rather than an end time: an end time past the counter's
  // largest value would wrap and end the wait at once, or never.
  const uint32_t start = ticks.GetTickCount();
  for (;;) {
    pump.DoEvents();
    if ((stop & secondFlag()) != 0) return;
    if (TicksBetween(start, ticks.GetTickCount()) >= static_cast<uint32_t>(delay)) return;
  }
}

void ShowClosePortError(std::string&) {}
void ShowOpenPortError(std::string&, int32_t&) {}

}  // namespace km36
