// The cost of opening a port with its checks: before the termios layer takes
// a device it looks at every process's descriptors and at the lock files,
// and once it has the device it writes a lock file. The console opens a port
// when the user clicks "打开", for each port when it fills the port list, and
// for every trial of auto-find, so one open must stay cheap on a busy machine.
//
// The benchmark starts a few hundred sleeping processes first (300 unless
// --processes=N comes first on the command line), each with eight
// descriptors, half of them on device nodes, the kind the look must stat.
// The device is a pseudo-terminal whose master the benchmark holds; lock
// files go to a temporary folder.
//
//   BM_OpenAndClose   sio_open and sio_close of the port, with every check
//   BM_HolderLook     the look before the open alone (/proc and lock files)
//   BM_PlainOpen      the same device opened, set raw and closed without any
//                     check, for comparison
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "serial/posix/port_holders.h"
#include "serial/posix/posix_serial_library.h"
#include "tools/pty_pair.h"

namespace km36 {
namespace {

namespace fs = std::filesystem;

int g_processCount = 300;
bool g_failed = false;  // fails the program: the tests run it

// Sleeping processes that hold descriptors, for as long as the object lives.
class Crowd {
public:
  explicit Crowd(int count) {
    const pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
        if (::getppid() != parent) ::_exit(0);
        for (int d = 0; d < 4; ++d) (void)::open("/dev/null", O_RDONLY);
        int ends[2];
        (void)!::pipe(ends);
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Crowd() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  int Size() const { return static_cast<int>(pids_.size()); }

private:
  std::vector<pid_t> pids_;
};

// A pseudo-terminal to open, and a lock folder of its own.
class Device {
public:
  Device() {
    std::array<char, 64> folder{};
    std::strcpy(folder.data(), "/tmp/km36-open-bench-XXXXXX");
    if (::mkdtemp(folder.data()) != nullptr) lockFolder_ = folder.data();
  }
  ~Device() {
    if (!lockFolder_.empty()) fs::remove_all(lockFolder_);
  }
  bool Ready() const { return pty_.Ready() && !lockFolder_.empty(); }
  const std::string& Path() const { return pty_.Path(); }
  port_holders::Roots Roots() const { return {"/proc", {lockFolder_}}; }

private:
  tools::PtyPair pty_;
  fs::path lockFolder_;
};

int ProcessCount() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

void Fail(benchmark::State& state, const char* why) {
  g_failed = true;
  state.SkipWithError(why);
}

void BM_OpenAndClose(benchmark::State& state) {
  Device device;
  if (!device.Ready()) return Fail(state, "no pseudo-terminal");
  PosixSerialLibrary library(PortMap::FromList({{1, device.Path()}}), device.Roots());
  for (auto _ : state) {
    if (library.sio_open(1) != sio::kOk) return Fail(state, "the free port did not open");
    library.sio_close(1);
  }
  state.counters["processes"] = ProcessCount();
}

void BM_HolderLook(benchmark::State& state) {
  Device device;
  if (!device.Ready()) return Fail(state, "no pseudo-terminal");
  const port_holders::Roots roots = device.Roots();
  for (auto _ : state) {
    if (port_holders::HeldBeforeOpen(device.Path(), roots)) return Fail(state, "the free port looked held");
  }
  state.counters["processes"] = ProcessCount();
}

void BM_PlainOpen(benchmark::State& state) {
  Device device;
  if (!device.Ready()) return Fail(state, "no pseudo-terminal");
  for (auto _ : state) {
    const int fd = ::open(device.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(state, "open failed");
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    ::tcflush(fd, TCIFLUSH);
    ::close(fd);
  }
}

BENCHMARK(BM_OpenAndClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HolderLook)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainOpen)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace km36

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], "--processes=", 12) == 0) {
    km36::g_processCount = std::atoi(argv[1] + 12);
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  benchmark::Initialize(&argc, argv);
  const km36::Crowd crowd(km36::g_processCount);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return km36::g_failed ? 1 : 0;
}
