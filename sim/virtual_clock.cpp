/*
 * Keeps a queue of one-shot events ordered by due time and then by scheduling order, plus an index
 * from event id to queue key so that events can be cancelled. RunDue takes the earliest event,
 * moves virtual time forward to its due time and runs it, repeating until the next one is later
 * than the limit. Periodic timers are built on these one-shot events: each firing schedules the
 * next one before it signals.
 */
#include "sim/virtual_clock.h"

#include <utility>

namespace km36::sim {

class VirtualClock::SimTimer final : public Timer {
public:
  explicit SimTimer(VirtualClock& clock) : clock_(clock) {}
  // Disarming cancels the pending event, whose callback captures this timer.
  ~SimTimer() override { Disarm(); }

  void SetEnabled(bool on) override {
    if (on == enabled_) return;
    enabled_ = on;
    if (on) Arm(); else Disarm();
  }
  bool Enabled() const override { return enabled_; }
  void SetInterval(int32_t ms) override {
    interval_ = ms;
    if (enabled_) {
      Disarm();
      Arm();
    }
  }
  int32_t Interval() const override { return interval_; }

private:
  void Arm() {
    // An interval of zero or less leaves the timer enabled but never firing.
    if (interval_ <= 0) return;
    const Micros due = clock_.now_ + static_cast<Micros>(interval_) * 1000;
    pending_ = clock_.ScheduleAt(due, [this] { Fire(); });
    armed_ = true;
  }
  void Disarm() {
    if (armed_) clock_.Cancel(pending_);
    armed_ = false;
  }
  void Fire() {
    armed_ = false;
    // Rearming happens before Emit, so a handler that disables the timer or changes its interval
    // cancels this new event. With 50 ms, firings fall at 50000, 100000, … µs.
    Arm();  // periodic: the next tick one interval after this one
    Tick.Emit();
  }

  VirtualClock& clock_;
  bool enabled_ = false;
  int32_t interval_ = 0;
  bool armed_ = false;
  EventId pending_ = 0;
};

VirtualClock::VirtualClock(uint32_t tickCountAtStart) : tickOrigin_(tickCountAtStart) {}
VirtualClock::~VirtualClock() = default;

uint32_t VirtualClock::GetTickCount() const {
  // For example, an origin of 0xFFFFFF00 at 300000 µs gives 300 ms, and the sum wraps to 0x2C.
  return tickOrigin_ + static_cast<uint32_t>(now_ / 1000);  // wraps like the real counter
}

std::unique_ptr<Timer> VirtualClock::CreateTimer() { return std::make_unique<SimTimer>(*this); }

VirtualClock::EventId VirtualClock::ScheduleAt(Micros when, std::function<void()> fn) {
  // A time in the past is clamped, so time never moves backwards and the event runs at the next
  // pump.
  if (when < now_) when = now_;
  const EventId id = ++sequence_;
  const Key key{when, id};
  queue_.emplace(key, Event{id, std::move(fn)});
  index_.emplace(id, key);
  return id;
}

void VirtualClock::Cancel(EventId id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  queue_.erase(it->second);
  index_.erase(it);
}

void VirtualClock::Post(std::function<void()> task) { ScheduleAt(now_, std::move(task)); }

void VirtualClock::RunDue(Micros upTo) {
  while (!queue_.empty()) {
    auto it = queue_.begin();
    const Micros due = std::get<0>(it->first);
    if (due > upTo) break;
    if (due > now_) now_ = due;
    // The entry is taken out before the call, so fn may schedule new events or cancel ids, its own
    // included, without reaching an entry that is being run.
    std::function<void()> fn = std::move(it->second.fn);
    index_.erase(it->second.id);
    queue_.erase(it);
    fn();
  }
}

void VirtualClock::DoEvents() {
  if (pumpCost_ == 0) {
    RunDue(now_);
  } else {
    RunUntil(now_ + pumpCost_);
  }
}

void VirtualClock::RunUntil(Micros until) {
  RunDue(until);
  if (until > now_) now_ = until;
}

bool VirtualClock::RunNext() {
  if (queue_.empty()) return false;
  // Everything due at that earliest time runs, including events scheduled during the run for the
  // same moment.
  RunDue(std::get<0>(queue_.begin()->first));
  return true;
}

}  // namespace km36::sim
