// The monitor pane keeps every entry for as long as the console runs: an
// entry must cost the same when the pane holds a hundred thousand as when it
// holds none. Runs the real window's pane on the offscreen platform, the
// window shown, with the window's events handled after each entry as the
// running console does.
//
// A run of N entries compares the first 1,000 with the last 1,000. So that
// both blocks meet the same conditions on a busy machine, they are timed side
// by side: one window takes the first 1,000 entries of its life while a second
// one, which already holds N - 1,000, takes its last 1,000, one entry each in
// turn. Each entry is timed in CPU time of the thread, and a block's cost is
// the sum of its entries less the slowest 1 %; a cost that grows with the text
// grows in every entry and still shows. The program fails when the last block
// costs more than 1.5 times the first.
//
// What the full pane holds is reported too: the growth of the resident size
// and of the live heap while the second window took its entries.
#include <QApplication>
#include <QTest>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <numeric>
#include <vector>

#include "bench/resident_memory.h"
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

// The thread's own CPU time: what an entry costs, not how long the machine
// let it wait for a processor.
int64_t ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

const char* Entry(std::size_t i) {
  return i % 2 == 0 ? "发送: \r\n00 03 00 28 00 01 05 D3" : "接收: \r\n00 03 02 00 FD 44 05";
}

// One loaded main window, shown.
class Console {
public:
  Console() : line_(clock_), window_({line_, clock_, clock_, clock_, settings_, messages_}), view_(window_) {
    line_.AddPort(1);
    window_.Load();
    view_.show();
  }
  bool Shown() { return QTest::qWaitForWindowExposed(&view_); }
  // Appends one entry and lets the window handle what follows; its CPU time.
  int64_t Append(std::size_t i) {
    const int64_t start = ThreadCpuNs();
    window_.AppendMonitor(Entry(i));
    QCoreApplication::processEvents();
    return ThreadCpuNs() - start;
  }
  void Fill(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      window_.AppendMonitor(Entry(i));
      if (i % 100 == 0) QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
  }

private:
  sim::VirtualClock clock_;
  sim::SimSerialLibrary line_;
  sim::MemorySettingsStore settings_;
  sim::RecordingMessageBoxes messages_;
  frmMain window_;
  ui::MainWindowView view_;
};

double TrimmedBlockCost(std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  ns.resize(ns.size() - ns.size() / 100);
  return static_cast<double>(std::accumulate(ns.begin(), ns.end(), int64_t{0}));
}

void BM_MonitorAppend(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  double first = 0;
  double last = 0;
  double residentMib = 0;
  double heapMib = 0;
  for (auto _ : state) {
    auto fresh = std::make_unique<Console>();
    auto full = std::make_unique<Console>();
    if (!fresh->Shown() || !full->Shown()) {
      state.SkipWithError("the window did not show");
      g_failed = true;
      return;
    }
    const uint64_t residentBefore = bench::ResidentBytes();
    const std::size_t heapBefore = mallinfo2().uordblks;
    full->Fill(entries - kBlock);
    residentMib = (double(bench::ResidentBytes()) - double(residentBefore)) / (1 << 20);
    heapMib = (double(mallinfo2().uordblks) - double(heapBefore)) / (1 << 20);
    std::vector<int64_t> firstNs(kBlock);
    std::vector<int64_t> lastNs(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
      firstNs[i] = fresh->Append(i);
      lastNs[i] = full->Append(entries - kBlock + i);
    }
    first = TrimmedBlockCost(firstNs);
    last = TrimmedBlockCost(lastNs);
  }
  state.counters["first_1000_ms"] = first / 1e6;
  state.counters["last_1000_ms"] = last / 1e6;
  state.counters["ratio"] = last / first;
  state.counters["fill_rss_mib"] = residentMib;
  state.counters["fill_heap_mib"] = heapMib;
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
