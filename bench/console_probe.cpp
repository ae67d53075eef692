// The console as app/main.cpp builds it, with probes for its figures. Two
// uses, both on whatever Qt platform is set (scripts/bench uses offscreen):
//
//   console_probe startup [runs]
//     Starts the console `runs` times (default 10), each as a fresh process,
//     and prints the time from the process start (just before fork) until the
//     splash is first painted and until the main window is first painted, and
//     the process's peak resident memory (VmHWM) once the splash has closed.
//     Lines "startup_splash_ms <median> <max>", "startup_main_ms ...",
//     "peak_rss_kib <median> <max>".
//
//   console_probe idle
//     The console with COM1 opened at 9600 bit/s once the main window is
//     shown, as a technician would; prints "open" when the port is open and
//     then runs until it is stopped. The caller measures its CPU time.
//
// Its lock files go where the app's go: scripts/bench points KM36_LOCK_DIR
// at a folder of its own.
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "ui/console_assembly.h"

namespace {

constexpr const char* kChildFlag = "--as-console";
// From the main window shown to the peak memory read: past the splash's close
// at its twentieth tick, half a second after the main window's fifteenth.
constexpr int kSettleMs = 1000;
constexpr int kPatienceMs = 20'000;

int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

long PeakResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Notes the first paint of the splash and of the main window.
class FirstPaints final : public QObject {
public:
  explicit FirstPaints(km36::ui::ConsoleWindows& windows) : windows_(windows) {}
  int64_t splashNs = 0;
  int64_t mainNs = 0;
  std::function<void()> onMainShown;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      if (splashNs == 0 && watched == &windows_.Splash()) splashNs = MonotonicNs();
      if (mainNs == 0 && windows_.MainWindow() != nullptr && watched == windows_.MainWindow()) {
        mainNs = MonotonicNs();
        if (onMainShown) QTimer::singleShot(0, onMainShown);
      }
    }
    return false;
  }

private:
  km36::ui::ConsoleWindows& windows_;
};

// The console itself, built as app/main.cpp builds it.
int RunConsole(int argc, char** argv, const std::string& mode) {
  QApplication app(argc, argv);
  km36::ui::ConfigureConsoleApplication();
  km36::ui::ConsoleAssembly assembly(app, km36::ui::AppLockFolders());
  km36::ConsoleApp& console = assembly.Console();
  km36::ui::ConsoleWindows& windows = assembly.Windows();

  FirstPaints paints(windows);
  app.installEventFilter(&paints);
  if (mode == "startup") {
    paints.onMainShown = [&] {
      QTimer::singleShot(kSettleMs, [&] {
        std::printf("splash %lld\nmain %lld\nhwm %ld\n", static_cast<long long>(paints.splashNs),
                    static_cast<long long>(paints.mainNs), PeakResidentKib());
        std::fflush(stdout);
        QCoreApplication::quit();
      });
    };
  } else {
    paints.onMainShown = [&] {
      km36::frmMain* window = console.MainWindow();
      window->Combt.SetListIndex(5);  // "9600"
      window->cmdOpenPort.Press();
      std::printf(window->oComm->PortOpen() ? "open\n" : "not open\n");
      std::fflush(stdout);
    };
  }
  // A message box or a stall would keep the caller waiting for ever.
  QTimer::singleShot(kPatienceMs, [&paints] {
    if (paints.mainNs != 0) return;
    std::fprintf(stderr, "console_probe: no main window within %d ms\n", kPatienceMs);
    std::_Exit(1);
  });
  windows.Start();
  return QApplication::exec();
}

struct Run {
  double splashMs;
  double mainMs;
  long hwmKib;
};

// One start of the console as a fresh process, timed from just before fork.
bool StartOnce(const char* self, Run& run) {
  int out[2];
  if (::pipe(out) != 0) return false;
  const int64_t startNs = MonotonicNs();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(self, self, kChildFlag, "startup", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  long long splashNs = 0;
  long long mainNs = 0;
  long hwm = 0;
  if (std::sscanf(text.c_str(), "splash %lld\nmain %lld\nhwm %ld", &splashNs, &mainNs, &hwm) != 3) return false;
  run = {double(splashNs - startNs) / 1e6, double(mainNs - startNs) / 1e6, hwm};
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == kChildFlag && argc > 2) return RunConsole(1, argv, argv[2]);
  if (first == "idle") {
    argv[1] = const_cast<char*>(kChildFlag);
    return RunConsole(1, argv, "idle");
  }
  if (first != "startup") {
    std::fprintf(stderr, "usage: console_probe startup [runs] | console_probe idle\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  std::vector<double> splash;
  std::vector<double> main;
  std::vector<long> hwm;
  for (int i = 0; i < runs; ++i) {
    Run run{};
    if (!StartOnce("/proc/self/exe", run)) {
      std::fprintf(stderr, "console_probe: start %d failed\n", i + 1);
      return 1;
    }
    splash.push_back(run.splashMs);
    main.push_back(run.mainMs);
    hwm.push_back(run.hwmKib);
  }
  std::printf("startup_splash_ms %.1f %.1f\n", Median(splash), *std::max_element(splash.begin(), splash.end()));
  std::printf("startup_main_ms %.1f %.1f\n", Median(main), *std::max_element(main.begin(), main.end()));
  std::printf("peak_rss_kib %ld %ld\n", Median(hwm), *std::max_element(hwm.begin(), hwm.end()));
  return 0;
}
