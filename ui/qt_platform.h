#pragma once
// The platform interfaces over Qt Core: lent timers, the event pump and the
// millisecond tick counter. Everything runs on the thread of the
// QCoreApplication, which must exist before any of these is used.

#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/timer.h"

namespace km36::ui {

// A lent timer over QTimer with precise timing: the receive poll ends a frame
// on a 100 ms silence, so its 50 ms ticks must not be coarsened.
class QtTimer final : public Timer {
public:
  QtTimer();
  ~QtTimer() override;

  void SetEnabled(bool on) override;
  bool Enabled() const override { return enabled_; }
  void SetInterval(int32_t ms) override;
  int32_t Interval() const override { return interval_; }

  // Whether the underlying QTimer runs; false while an interval of 0 or less
  // keeps an enabled timer silent.
  bool Running() const { return timer_.isActive(); }

private:
  void Restart();

  QTimer timer_;
  bool enabled_ = false;
  int32_t interval_ = 0;
};

class QtTimerFactory final : public TimerFactory {
public:
  std::unique_ptr<Timer> CreateTimer() override { return std::make_unique<QtTimer>(); }
};

class QtEventPump final : public EventPump {
public:
  void DoEvents() override;
  void Post(std::function<void()> task) override;
};

// Milliseconds of the monotonic clock, which never jumps with the wall clock,
// cut to 32 bits like the counter it stands for.
class MonotonicTickCounter final : public TickCounter {
public:
  uint32_t GetTickCount() const override;
};

}  // namespace km36::ui
