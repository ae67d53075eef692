#pragma once
// The console's free routines: the delay that lets window events run, and
// the two port-error hooks of the stepped-rate search.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/clock.h"

namespace km36 {

// The second stop flag of DelayMs; nothing sets it (0 false, -1 true).
extern int16_t DelayCancel;

// Waits `delay` milliseconds while letting window events run, pumping at
// least once for any positive delay. Returns early when the bitwise And of
// `stop` and `secondFlag` is non-zero. Ends once the delay has passed, also
// across either wrap of the 32-bit tick counter.
// `secondFlag` is read after every pump: handlers that ran may change it.
void WaitPumping(EventPump& pump, const TickCounter& ticks, int32_t delay, const int16_t& stop,
                 const std::function<int16_t()>& secondFlag);

inline void DelayMs(EventPump& pump, const TickCounter& ticks, int32_t delay, const int16_t& stop) {
  WaitPumping(pump, ticks, delay, stop, [] { return DelayCancel; });
}

// Hooks of the stepped-rate search; they do nothing.
void ShowClosePortError(std::string& portText);
void ShowOpenPortError(std::string& portText, int32_t& rate);

}  // namespace km36
