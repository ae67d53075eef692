// Timing fidelity over a pseudo-terminal: from the last byte of the module's
// answer to its value in the box. The console side is the main window's logic
// on the real Qt timers and the termios layer; on the far side a thread
// answers each read with the module model's bytes, one character time apart
// at 9600 bit/s, and notes when it wrote the last one. The console is built
// as the app builds it, with the pseudo-terminal as its COM1.
//
// The console's rule puts the text at least 400 ms after the last byte: more
// than 100 ms of silence, then Timer1's 300 ms. The program splits what comes
// on top of that floor by where it arises:
//   poll phase    last byte -> the 50 ms poll that reads it (0 to 50 ms)
//   notice        that poll -> the notice of the frame: the poll 100 ms
//                 later when the millisecond counter already shows 101 ms,
//                 else the one 150 ms later; counted, and its lateness on
//                 the poll's grid
//   Timer1 late   the notice -> the text, less 300 ms
//
//   reply_timing [samples]     (default 120)
//
// Prints "key median p99 max" lines in milliseconds for scripts/bench.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/assembled_console.h"
#include "console/window/frmMain.h"
#include "sim/km36_module.h"
#include "tools/pty_pair.h"
#include "ui/console_assembly.h"
#include "ui/qt_settings.h"

namespace {

using km36::sim::Km36Module;

// Generous: a bound for a stalled start, not a figure.
constexpr int kPatienceMs = 20'000;

int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntilNs(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The far side of the line: the module model hears each request and its
// answer goes out byte by byte at the line's pace.
class Responder {
public:
  bool Open() {
    if (!pty_.Ready()) return false;
    master_ = pty_.Master();
    holder_ = ::open(pty_.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return holder_ >= 0 && ::pipe(stop_) == 0;
  }
  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    if (thread_.joinable()) {
      const char byte = 1;
      (void)!::write(stop_[1], &byte, 1);
      thread_.join();
    }
    for (int fd : {holder_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  const std::string& Path() const { return pty_.Path(); }
  int64_t LastByteNs() const { return lastByteNs_.load(); }

private:
  static constexpr int32_t kRate = 9600;

  void Serve() {
    std::vector<uint8_t> heard;
    uint64_t moduleUs = 0;  // the model's own clock: its requests one second apart
    for (;;) {
      std::array<pollfd, 2> fds{{{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}}};
      if (::poll(fds.data(), 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      std::array<uint8_t, 256> chunk{};
      const ssize_t n = ::read(master_, chunk.data(), chunk.size());
      if (n <= 0) continue;
      const int64_t heardNs = MonotonicNs();
      heard.insert(heard.end(), chunk.begin(), chunk.begin() + n);
      if (heard.size() < 8) continue;  // a read request is 8 bytes

      moduleUs += 1'000'000;
      for (std::size_t i = 0; i < heard.size(); ++i) {
        module_.Receive(heard[i], kRate, moduleUs + km36::sim::WireTimeUs(i + 1, kRate));
      }
      heard.clear();
      std::vector<uint8_t> answer;
      for (const auto& t : module_.Poll(moduleUs + 100'000)) answer.insert(answer.end(), t.bytes.begin(), t.bytes.end());
      // The module's gap and turnaround, then a byte every character time.
      const int64_t startNs = heardNs + 8'000'000;
      for (std::size_t i = 0; i < answer.size(); ++i) {
        SleepUntilNs(startNs + static_cast<int64_t>(km36::sim::WireTimeUs(i + 1, kRate)) * 1000);
        (void)!::write(master_, &answer[i], 1);
      }
      if (!answer.empty()) lastByteNs_.store(MonotonicNs());
    }
  }

  Km36Module module_;
  km36::tools::PtyPair pty_;
  int master_ = -1;  // the pair's
  int holder_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int64_t> lastByteNs_{0};
};

struct Sample {
  double totalMs, pollPhaseMs, silenceMs, delayMs;
};

void Report(const char* key, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double median = v[v.size() / 2];
  const double p99 = v[std::min(v.size() - 1, static_cast<std::size_t>(double(v.size()) * 0.99))];
  std::printf("%s %.2f %.2f %.2f\n", key, median, p99, v.back());
}

}  // namespace

int main(int argc, char** argv) {
  km36::bench::OwnSettingsFolder folder;
  if (!folder.Made()) {
    std::fprintf(stderr, "reply_timing: no settings folder\n");
    return 1;
  }
  const km36::test::OwnLockFolder locks;
  if (locks.Path().empty()) {
    std::fprintf(stderr, "reply_timing: no lock folder\n");
    return 1;
  }
  QApplication app(argc, argv);
  km36::ui::ConfigureConsoleApplication();
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;

  Responder far;
  if (!far.Open()) {
    std::fprintf(stderr, "reply_timing: no pseudo-terminal\n");
    return 1;
  }
  far.Start();

  km36::ui::AddPortEntry(km36::kAppName, 1, far.Path());
  km36::ui::ConsoleAssembly console(app, {locks.Path()});
  km36::frmMain* mainWindow = km36::bench::ShowMainWindow(console, kPatienceMs);
  if (mainWindow == nullptr) {
    std::fprintf(stderr, "reply_timing: no main window\n");
    return 1;
  }
  km36::frmMain& window = *mainWindow;
  window.Combt.SetListIndex(5);
  window.cmdOpenPort.Press();
  if (!window.oComm->PortOpen()) {
    std::fprintf(stderr, "reply_timing: the port did not open\n");
    return 1;
  }

  int64_t readPollNs = 0;
  int64_t noticeNs = 0;
  int32_t collected = 0;
  QEventLoop loop;
  // After the window's own listeners: the poll has read, the notice is out.
  const km36::Connection polls = window.timerPCComm->Tick.Connect([&] {
    if (window.oComm->DataLen() > collected) readPollNs = MonotonicNs();
    collected = window.oComm->DataLen();
  });
  const km36::Connection notices = window.oComm->OnComm.Connect([&] { noticeNs = MonotonicNs(); });
  int64_t decodedNs = 0;
  const km36::Connection shown = window.CH1.Changed.Connect([&] {
    if (window.CH1.Text() != " " && decodedNs == 0) {
      decodedNs = MonotonicNs();
      loop.quit();
    }
  });

  std::mt19937 random(36);
  std::vector<Sample> results;
  int lost = 0;
  QTimer patience;
  patience.setSingleShot(true);
  QObject::connect(&patience, &QTimer::timeout, &loop, &QEventLoop::quit);
  for (int i = 0; i < samples; ++i) {
    // A pause of any length against the poll's 50 ms, so that its phase varies.
    QTimer::singleShot(static_cast<int>(random() % 60), &loop, &QEventLoop::quit);
    loop.exec();
    decodedNs = 0;
    collected = 0;
    window.Command8.Press();  // reads CH1
    patience.start(5000);     // a bound for a lost answer; never reached on a sound line
    loop.exec();
    patience.stop();
    if (decodedNs == 0) {
      ++lost;
      continue;
    }
    const int64_t lastNs = far.LastByteNs();
    results.push_back({double(decodedNs - lastNs) / 1e6, double(readPollNs - lastNs) / 1e6,
                       double(noticeNs - readPollNs) / 1e6 - 100, double(decodedNs - noticeNs) / 1e6 - 300});
  }
  if (results.empty()) {
    std::fprintf(stderr, "reply_timing: no answer was shown\n");
    return 1;
  }
  std::vector<double> excess, phase, noticeLate, delay;
  int secondPoll = 0;
  for (const Sample& s : results) {
    excess.push_back(s.totalMs - 400);
    phase.push_back(s.pollPhaseMs);
    const bool second = s.silenceMs < 25;
    secondPoll += second ? 1 : 0;
    noticeLate.push_back(second ? s.silenceMs : s.silenceMs - 50);
    delay.push_back(s.delayMs);
  }
  std::printf("samples %zu lost %d\n", results.size(), lost);
  std::printf("notice_at_second_poll %d\n", secondPoll);
  Report("excess_ms", excess);
  Report("poll_phase_ms", phase);
  Report("notice_late_ms", noticeLate);
  Report("timer1_late_ms", delay);
  return 0;
}
