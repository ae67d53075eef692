/*
 * Checks the virtual clock's timers and events on simulated time. A timer counts a full interval
 * from each enable or interval change, and a zero interval never fires. Events due at one moment
 * run in the order they were scheduled. DoEvents runs only what is due now, a cancelled event
 * never runs, and the 32-bit tick counter wraps.
 */
#include "sim/virtual_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace km36::sim {
namespace {

// Enabled at 7 ms with a 50 ms interval, the timer fires at 57, 107 and 157; the run ends at 167,
// before 207.
TEST(VirtualClock, TimerTicksEveryIntervalFromTheMomentItIsSwitchedOn) {
  VirtualClock clock;
  auto timer = clock.CreateTimer();
  std::vector<uint64_t> ticks;
  auto c = timer->Tick.Connect([&] { ticks.push_back(clock.NowMs()); });
  clock.RunForMs(7);
  timer->SetInterval(50);
  timer->SetEnabled(true);
  clock.RunForMs(160);
  EXPECT_EQ(ticks, (std::vector<uint64_t>{57, 107, 157}));
}

// Switching off and on at 200 ms discards the 100 ms left, so the tick comes at 200 + 300 = 500,
// where the run ends.
TEST(VirtualClock, SwitchingOffAndOnRestartsTheCountdown) {
  VirtualClock clock;
  auto timer = clock.CreateTimer();
  timer->SetInterval(300);
  std::vector<uint64_t> ticks;
  auto c = timer->Tick.Connect([&] { ticks.push_back(clock.NowMs()); });
  timer->SetEnabled(true);
  clock.RunForMs(200);
  timer->SetEnabled(false);
  timer->SetEnabled(true);  // a full interval from here: 500, not 300
  clock.RunForMs(300);
  EXPECT_EQ(ticks, (std::vector<uint64_t>{500}));
}

// At 90 ms the new 10 ms interval counts from then, giving 100 and 110; the run stops at 115,
// short of 120.
TEST(VirtualClock, SettingTheIntervalOfARunningTimerRestartsIt) {
  VirtualClock clock;
  auto timer = clock.CreateTimer();
  timer->SetInterval(100);
  timer->SetEnabled(true);
  std::vector<uint64_t> ticks;
  auto c = timer->Tick.Connect([&] { ticks.push_back(clock.NowMs()); });
  clock.RunForMs(90);
  timer->SetInterval(10);
  clock.RunForMs(25);
  EXPECT_EQ(ticks, (std::vector<uint64_t>{100, 110}));
}

TEST(VirtualClock, ZeroIntervalNeverTicks) {
  VirtualClock clock;
  auto timer = clock.CreateTimer();
  int ticks = 0;
  auto c = timer->Tick.Connect([&] { ++ticks; });
  timer->SetEnabled(true);
  clock.RunForMs(1000);
  EXPECT_EQ(ticks, 0);
}

// b is enabled before a, and the event at 50,000 µs is scheduled last, so at 50 ms they run b, a,
// e. ScheduleAt takes microseconds.
TEST(VirtualClock, EventsAtOneMomentRunInTheOrderTheyWereScheduled) {
  VirtualClock clock;
  std::string order;
  auto a = clock.CreateTimer();
  auto b = clock.CreateTimer();
  auto ca = a->Tick.Connect([&] { order += 'a'; });
  auto cb = b->Tick.Connect([&] { order += 'b'; });
  b->SetInterval(50);
  a->SetInterval(50);
  b->SetEnabled(true);
  a->SetEnabled(true);
  clock.ScheduleAt(50'000, [&] { order += 'e'; });
  clock.RunForMs(50);
  EXPECT_EQ(order, "bae");
}

// The event at 1000 µs stays pending, and the clock is not advanced to reach it.
TEST(VirtualClock, DoEventsRunsOnlyWhatIsDueAndKeepsTheTime) {
  VirtualClock clock;
  std::string order;
  clock.ScheduleAt(0, [&] { order += 'n'; });
  clock.ScheduleAt(1'000, [&] { order += 'l'; });
  clock.Post([&] { order += 'p'; });
  clock.DoEvents();
  EXPECT_EQ(order, "np");
  EXPECT_EQ(clock.NowMicros(), 0u);
}

TEST(VirtualClock, CancelledEventNeverRuns) {
  VirtualClock clock;
  bool ran = false;
  auto id = clock.ScheduleAt(10, [&] { ran = true; });
  clock.Cancel(id);
  clock.RunForMs(1);
  EXPECT_FALSE(ran);
}

// The counter starts at the given value and wraps at 32 bits: 0xFFFFFFF0 + 0x20 gives 0x10, while
// TicksBetween still yields 0x20 elapsed.
TEST(VirtualClock, TickCounterStartsAnywhereAndWraps) {
  struct Case {
    uint32_t start;
    uint64_t advanceMs;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, 1234, 1234},
      {0x7FFFFFF0u, 0x20, 0x80000010u},  // past the largest signed value
      {0xFFFFFFF0u, 0x20, 0x10u},        // past the unsigned wrap
  };
  for (const auto& c : cases) {
    VirtualClock clock(c.start);
    clock.RunForMs(c.advanceMs);
    EXPECT_EQ(clock.GetTickCount(), c.expected) << c.start;
    EXPECT_EQ(TicksBetween(c.start, clock.GetTickCount()), c.advanceMs);
  }
}

}  // namespace
}  // namespace km36::sim
