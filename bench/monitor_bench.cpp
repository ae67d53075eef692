// The monitor pane keeps every entry for as long as the console runs: an
// entry must cost the same when the pane holds a hundred thousand as when it
// holds none. Runs the real window's pane on the offscreen platform, the
// window shown, with the window's events handled after each entry as the
// running console does.
//
// Each run times every entry and compares the first 1,000 with the last
// 1,000. A block's cost is the sum of its entries less the slowest 1 %, so
// that a moment when the machine was busy elsewhere does not count; a cost
// that grows with the text grows in every entry and still shows. The program
// fails when the last block costs more than 1.5 times the first.
#include <QApplication>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <vector>

#include "console/window/frmMain.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "sim/sim_serial_library.h"
#include "sim/virtual_clock.h"
#include "ui/main_window_view.h"

namespace km36 {
namespace {

constexpr std::size_t kBlock = 1000;
constexpr double kAllowedGrowth = 1.5;
bool g_failed = false;

using Clock = std::chrono::steady_clock;

double TrimmedBlockCost(std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  ns.resize(ns.size() - ns.size() / 100);
  return static_cast<double>(std::accumulate(ns.begin(), ns.end(), int64_t{0}));
}

void BM_MonitorAppend(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  double first = 0;
  double last = 0;
  for (auto _ : state) {
    sim::VirtualClock clock;
    sim::SimSerialLibrary line(clock);
    line.AddPort(1);
    sim::MemorySettingsStore settings;
    sim::RecordingMessageBoxes messages;
    frmMain window({line, clock, clock, clock, settings, messages});
    ui::MainWindowView view(window);
    window.Load();
    view.show();
    if (!QTest::qWaitForWindowExposed(&view)) {
      state.SkipWithError("the window did not show");
      g_failed = true;
      return;
    }

    std::vector<int64_t> ns(entries);
    for (std::size_t i = 0; i < entries; ++i) {
      const Clock::time_point start = Clock::now();
      window.AppendMonitor(i % 2 == 0 ? "发送: \r\n00 03 00 28 00 01 05 D3" : "接收: \r\n00 03 02 00 FD 44 05");
      QCoreApplication::processEvents();
      ns[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }
    first = TrimmedBlockCost({ns.begin(), ns.begin() + kBlock});
    last = TrimmedBlockCost({ns.end() - kBlock, ns.end()});
    view.close();
  }
  state.counters["first_1000_ms"] = first / 1e6;
  state.counters["last_1000_ms"] = last / 1e6;
  state.counters["ratio"] = last / first;
  if (last > kAllowedGrowth * first) {
    g_failed = true;
    state.SkipWithError("the last entries cost more than 1.5 times the first");
  }
}

// The full run, and a short one that the tests run.
BENCHMARK(BM_MonitorAppend)->Arg(100'000)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace km36

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return km36::g_failed ? 1 : 0;
}
