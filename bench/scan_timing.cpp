// A full auto-find scan against the sum of its waits: ports 1 to 16, one of
// them a pseudo-terminal with nothing behind it, so that every rate of the
// list is tried there and every other port is passed over at once.
//
// The sum of the waits is the scan in simulated time: the same window logic
// on a virtual clock and a simulated line with the one silent port, where
// each wait and step takes exactly its planned milliseconds (the detector's
// tests hold it to the plan). The real scan is the console as the app builds
// it, with the pseudo-terminal as its only port, timed from the click to
// "检测完成!".
//
// While the real scan runs, a 1 ms timer on the window's thread notes the
// longest gap between two of its ticks: the window's longest stall, such as
// an open that looks through many processes' descriptors. A crowd of
// sleeping processes holding descriptors (see crowd.h) makes the machine as
// busy as a desktop with a browser and an editor.
//
//   scan_timing [runs] [--processes=N] [--descriptors=D]
//
// runs: 3 unless given; N processes in the crowd (none unless given) with D
// descriptors each (25 unless given). Prints "scan_planned_ms <ms>",
// "scan_real_ms <median> <max>", "scan_longest_stall_ms <median> <max>" and
// "crowd <processes> <descriptors>" (what /proc shows, the crowd's and all
// others).
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "bench/assembled_console.h"
#include "bench/crowd.h"
#include "console/window/frmMain.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "sim/sim_serial_library.h"
#include "sim/virtual_clock.h"
#include "tools/pty_pair.h"
#include "ui/console_assembly.h"
#include "ui/qt_settings.h"

namespace {

constexpr int32_t kSilentPort = 9;
constexpr std::string_view kScanDone = "检测完成!";
// Generous: a bound for a stalled start, not a figure.
constexpr int kPatienceMs = 20'000;

int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool IsScanDone(std::string_view entry) { return entry.substr(0, kScanDone.size()) == kScanDone; }

double PlannedMs() {
  km36::sim::VirtualClock clock;
  km36::sim::SimSerialLibrary line(clock);
  line.AddPort(kSilentPort);
  km36::sim::MemorySettingsStore settings;
  km36::sim::RecordingMessageBoxes messages;
  km36::frmMain window({line, clock, clock, clock, settings, messages});
  window.Load();
  bool done = false;
  const km36::Connection watch =
      window.txtMonitor.Appended.Connect([&](std::string_view text, bool) { done = done || IsScanDone(text); });
  const uint64_t startUs = clock.NowMicros();
  window.Command1.Press();
  while (!done && clock.RunNext()) {
  }
  return done ? double(clock.NowMicros() - startUs) / 1000 : -1;
}

struct RealScan {
  double ms = -1;
  double longestStallMs = -1;
};

// One scan in a console of its own, from its start-up on.
RealScan Real(QApplication& app, const std::filesystem::path& lockFolder) {
  km36::ui::ConsoleAssembly console(app, {lockFolder});
  km36::frmMain* mainWindow = km36::bench::ShowMainWindow(console, kPatienceMs);
  if (mainWindow == nullptr) return {};
  km36::frmMain& window = *mainWindow;
  QEventLoop loop;
  int64_t doneNs = 0;
  const km36::Connection watch = window.txtMonitor.Appended.Connect([&](std::string_view text, bool) {
    if (doneNs == 0 && IsScanDone(text)) {
      doneNs = MonotonicNs();
      loop.quit();
    }
  });
  QTimer::singleShot(60'000, &loop, &QEventLoop::quit);  // a bound for a stalled scan
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(1);
  int64_t lastTickNs = 0;
  int64_t longestGapNs = 0;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const int64_t now = MonotonicNs();
    longestGapNs = std::max(longestGapNs, now - lastTickNs);
    lastTickNs = now;
  });
  const int64_t startNs = MonotonicNs();
  lastTickNs = startNs;
  ticker.start();
  window.Command1.Press();
  loop.exec();
  ticker.stop();
  if (doneNs == 0) return {};
  return {double(doneNs - startNs) / 1e6, double(longestGapNs) / 1e6};
}

// Takes "--name=N" off the command line, wherever it stands.
int TakeCount(int& argc, char** argv, const char* name, int fallback) {
  const std::size_t length = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, length) != 0) continue;
    const int value = std::atoi(argv[i] + length);
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return value;
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: the crowd's processes are forks of this one.
  const int crowdProcesses = TakeCount(argc, argv, "--processes=", 0);
  const int crowdDescriptors = TakeCount(argc, argv, "--descriptors=", 25);
  const km36::bench::Crowd crowd(crowdProcesses, crowdDescriptors);
  const km36::bench::ProcTally tally = km36::bench::CountProc();
  km36::bench::OwnSettingsFolder folder;
  if (!folder.Made()) {
    std::fprintf(stderr, "scan_timing: no settings folder\n");
    return 1;
  }
  const km36::test::OwnLockFolder locks;
  if (locks.Path().empty()) {
    std::fprintf(stderr, "scan_timing: no lock folder\n");
    return 1;
  }
  QApplication app(argc, argv);
  km36::ui::ConfigureConsoleApplication();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const double planned = PlannedMs();
  if (planned <= 0) {
    std::fprintf(stderr, "scan_timing: the simulated scan did not end\n");
    return 1;
  }
  // A pseudo-terminal whose far end is held open and never answers.
  km36::tools::PtyPair silent;
  if (silent.Path().empty()) {
    std::fprintf(stderr, "scan_timing: no pseudo-terminal\n");
    return 1;
  }
  km36::ui::AddPortEntry(km36::kAppName, kSilentPort, silent.Path());
  std::vector<double> real;
  std::vector<double> stalls;
  for (int i = 0; i < runs; ++i) {
    const RealScan scan = Real(app, locks.Path());
    if (scan.ms <= 0) {
      std::fprintf(stderr, "scan_timing: the real scan did not end\n");
      return 1;
    }
    real.push_back(scan.ms);
    stalls.push_back(scan.longestStallMs);
  }
  std::sort(real.begin(), real.end());
  std::sort(stalls.begin(), stalls.end());
  std::printf("scan_planned_ms %.1f\n", planned);
  std::printf("scan_real_ms %.1f %.1f\n", real[real.size() / 2], real.back());
  std::printf("scan_longest_stall_ms %.1f %.1f\n", stalls[stalls.size() / 2], stalls.back());
  std::printf("crowd %lld %lld\n", static_cast<long long>(tally.processes), static_cast<long long>(tally.descriptors));
  return 0;
}
