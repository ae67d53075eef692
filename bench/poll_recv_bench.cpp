// The receive poll runs every 50 ms for as long as the console runs: it must
// cost next to nothing when the line is idle and allocate nothing ever.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/alloc_counter.h"
#include "serial/cComm.h"

namespace km36 {
namespace {

bool g_allocated = false;  // fails the program: the tests run it

// A line that always has `ready` bytes waiting and never allocates.
class SteadyLine final : public SerialLibrary {
public:
  explicit SteadyLine(int32_t readyBytes) : ready(readyBytes) {}
  int32_t ready;
  int32_t sio_open(int32_t) override { return sio::kOk; }
  int32_t sio_close(int32_t) override { return sio::kOk; }
  int32_t sio_ioctl(int32_t, int32_t, int32_t) override { return sio::kOk; }
  int32_t sio_flowctrl(int32_t, int32_t) override { return sio::kOk; }
  int32_t sio_DTR(int32_t, int32_t) override { return sio::kOk; }
  int32_t sio_RTS(int32_t, int32_t) override { return sio::kOk; }
  int32_t sio_read(int32_t, uint8_t* buffer, int32_t length) override {
    const int32_t n = ready < length ? ready : length;
    std::memset(buffer, 0x5A, static_cast<std::size_t>(n));
    return n;
  }
  int32_t sio_write(int32_t, const uint8_t*, int32_t length) override { return length; }
  int32_t sio_getbaud(int32_t) override { return 9600; }
  int32_t sio_GetWriteTimeouts(int32_t, int32_t* t) override { *t = 100; return sio::kOk; }
  int32_t sio_SetWriteTimeouts(int32_t, int32_t) override { return sio::kOk; }
};

class FixedTicks final : public TickCounter {
public:
  uint32_t now = 0;
  uint32_t GetTickCount() const override { return now; }
};

void RunPolls(benchmark::State& state, int32_t readyBytes) {
  SteadyLine line(readyBytes);
  FixedTicks ticks;
  cComm comm(line, ticks);
  comm.OpenComm(1, 9600);
  uint64_t allocations = 0;
  int64_t polls = 0;
  for (auto _ : state) {
    const uint64_t before = bench::AllocationCount();
    comm.PollRecv();
    allocations += bench::AllocationCount() - before;
    ticks.now += 50;
    if (++polls % 16 == 0 && readyBytes > 0) {
      state.PauseTiming();
      benchmark::DoNotOptimize(comm.GetData());  // keep the buffer from filling up
      state.ResumeTiming();
    }
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  if (allocations != 0) {
    g_allocated = true;
    state.SkipWithError("PollRecv allocated");
  }
}

void BM_PollRecvIdle(benchmark::State& state) { RunPolls(state, 0); }
void BM_PollRecv1024Waiting(benchmark::State& state) { RunPolls(state, 1024); }

BENCHMARK(BM_PollRecvIdle);
BENCHMARK(BM_PollRecv1024Waiting);

}  // namespace
}  // namespace km36

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return km36::g_allocated ? 1 : 0;
}
