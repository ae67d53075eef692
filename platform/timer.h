#pragma once
// The lent timer: a periodic timer that ticks on the user-interface thread.
// Its owner creates and frees it; others that borrow it only switch it and set
// its interval.

#include <cstdint>

#include "platform/signal.h"

namespace km36 {

class Timer {
public:
  virtual ~Timer() = default;

  // Switching on makes the first tick come one Interval later. Switching on a
  // timer that is already on changes nothing.
  virtual void SetEnabled(bool on) = 0;
  virtual bool Enabled() const = 0;

  // Milliseconds between ticks. Setting it while the timer is on starts the
  // countdown afresh. An interval of 0 or less never ticks.
  virtual void SetInterval(int32_t ms) = 0;
  virtual int32_t Interval() const = 0;

  // Raised at each tick; the timer stays on and the next tick is one Interval
  // later unless a listener changes that.
  Signal<> Tick;
};

}  // namespace km36
