#pragma once
// The system services the logic needs: the millisecond tick counter, the
// event pump and a source of timers. The real ones come from the window
// toolkit; tests use a virtual clock.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/timer.h"

namespace km36 {

class TickCounter {
public:
  virtual ~TickCounter() = default;
  // Milliseconds since some start, wrapping every 2^32 ms.
  virtual uint32_t GetTickCount() const = 0;
};

// Milliseconds from `earlier` to `later` on the wrapping 32-bit counter; right
// across both the unsigned wrap and the signed one, for spans below 2^31 ms.
inline uint32_t TicksBetween(uint32_t earlier, uint32_t later) { return later - earlier; }

class EventPump {
public:
  virtual ~EventPump() = default;
  // Lets every pending event run once: timer ticks that are due, port events,
  // user input and posted tasks.
  virtual void DoEvents() = 0;
  // Runs `task` later on the user-interface thread, after the current handler.
  virtual void Post(std::function<void()> task) = 0;
};

class TimerFactory {
public:
  virtual ~TimerFactory() = default;
  virtual std::unique_ptr<Timer> CreateTimer() = 0;
};

}  // namespace km36
