#pragma once
// Simulated time for tests: timers tick at exact virtual milliseconds, the
// tick counter can start anywhere (near a wrap, say), and the event pump runs
// what is due now without moving time. Time is kept in microseconds so that a
// simulated line can place each byte at its true time on the wire.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "platform/clock.h"

namespace km36::sim {

class VirtualClock final : public TickCounter, public EventPump, public TimerFactory {
public:
  using Micros = uint64_t;
  using EventId = uint64_t;

  explicit VirtualClock(uint32_t tickCountAtStart = 0);
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  // TickCounter: the start value plus whole elapsed milliseconds, wrapping.
  uint32_t GetTickCount() const override;
  // EventPump: runs every event due at the present moment. Time stands still
  // unless a pump cost is set, for code that waits by pumping until the tick
  // counter has moved on.
  void DoEvents() override;
  void SetPumpCostMicros(Micros cost) { pumpCost_ = cost; }
  void Post(std::function<void()> task) override;
  // TimerFactory: timers driven by this clock.
  std::unique_ptr<Timer> CreateTimer() override;

  Micros NowMicros() const { return now_; }
  // Elapsed virtual milliseconds since construction (not wrapped).
  uint64_t NowMs() const { return now_ / 1000; }

  // One-shot event at an absolute virtual time (not before now).
  EventId ScheduleAt(Micros when, std::function<void()> fn);
  void Cancel(EventId id);

  // Runs every event due up to and including `until`, in time order (events
  // at the same moment in the order they were scheduled), then sets the time.
  void RunUntil(Micros until);
  void RunForMs(uint64_t ms) { RunUntil(now_ + ms * 1000); }
  // Runs up to the next due event (and all due with it); false when none.
  bool RunNext();

private:
  class SimTimer;
  using Key = std::tuple<Micros, uint64_t>;  // (due time, order of scheduling)
  struct Event {
    EventId id;
    std::function<void()> fn;
  };
  void RunDue(Micros upTo);

  Micros now_ = 0;
  Micros pumpCost_ = 0;
  uint32_t tickOrigin_;
  uint64_t sequence_ = 0;
  std::map<Key, Event> queue_;
  std::map<EventId, Key> index_;
};

}  // namespace km36::sim
