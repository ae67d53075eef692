// The cost of opening a port with its checks: the termios layer takes the
// device, looks at every other process's descriptors and at the lock files,
// and writes a lock file of its own. The console opens a port when the user
// clicks "打开", for each port when it fills the port list, and for a port's
// first trial in an auto-find run, so one open must stay cheap on a busy
// machine.
//
// The benchmark starts a crowd of sleeping processes first (see crowd.h):
//
//   open_checks_bench [--processes=N] [--descriptors=D] [benchmark flags]
//
// N processes (300 unless given) with D descriptors each (8 unless given);
// 2,000 with 25 each make the crowd of a busy desktop, 50,000 descriptors.
// The device is a pseudo-terminal whose master the benchmark holds; lock
// files go to a temporary folder.
//
//   BM_OpenAndClose         sio_open and sio_close of the port, with every
//                           check
//   BM_HolderLook           the look at other processes alone, as the open
//                           takes it (look_threads: with how many threads)
//   BM_HolderLookThreads/T  the same look with T threads, for comparison
//   BM_PlainOpen            the same device opened, set raw and closed
//                           without any check, for comparison
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/crowd.h"
#include "serial/posix/port_holders.h"
#include "serial/posix/posix_serial_library.h"
#include "tools/pty_pair.h"

namespace km36 {
namespace {

namespace fs = std::filesystem;

int g_processCount = 300;
int g_descriptorCount = 8;
bench::ProcTally g_tally;  // what the crowd made of /proc
bool g_failed = false;     // fails the program: the tests run it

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

// The same counters on every run: the CSV report wants each in each row.
// `threads`: those of the look (0: as many as it takes by itself, -1: none).
void CountTheCrowd(benchmark::State& state, int threads) {
  state.counters["processes"] = double(g_tally.processes);
  state.counters["descriptors"] = double(g_tally.descriptors);
  state.counters["look_threads"] =
      threads != 0 ? std::max(threads, 0) : int(port_holders::LookThreads(std::size_t(g_tally.processes)));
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
  CountTheCrowd(state, 0);
}

// The look at other processes as an open takes it, with `threads` threads
// (0: as many as the look takes by itself).
void Look(benchmark::State& state, unsigned threads) {
  Device device;
  if (!device.Ready()) return Fail(state, "no pseudo-terminal");
  struct stat st {};
  if (::stat(device.Path().c_str(), &st) != 0) return Fail(state, "no device node");
  for (auto _ : state) {
    if (port_holders::OpenElsewhere("/proc", st.st_rdev, threads)) return Fail(state, "the free port looked held");
  }
  CountTheCrowd(state, int(threads));
}

void BM_HolderLook(benchmark::State& state) { Look(state, 0); }
void BM_HolderLookThreads(benchmark::State& state) { Look(state, static_cast<unsigned>(state.range(0))); }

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
  CountTheCrowd(state, -1);
}

BENCHMARK(BM_OpenAndClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HolderLook)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HolderLookThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainOpen)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace km36

// Takes "--name=N" off the front of the command line.
static bool TakeCount(int& argc, char**& argv, const char* name, int& out) {
  const std::size_t length = std::strlen(name);
  if (argc < 2 || std::strncmp(argv[1], name, length) != 0) return false;
  out = std::atoi(argv[1] + length);
  argv[1] = argv[0];
  --argc;
  ++argv;
  return true;
}

int main(int argc, char** argv) {
  while (TakeCount(argc, argv, "--processes=", km36::g_processCount) ||
         TakeCount(argc, argv, "--descriptors=", km36::g_descriptorCount)) {
  }
  benchmark::Initialize(&argc, argv);
  const km36::bench::Crowd crowd(km36::g_processCount, km36::g_descriptorCount);
  km36::g_tally = km36::bench::CountProc();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return km36::g_failed ? 1 : 0;
}
