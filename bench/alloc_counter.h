#pragma once
// Counts heap allocations made by the benchmark program (operator new is
// replaced in alloc_counter.cpp), so a benchmark can show that a hot path
// allocates nothing.
#include <cstdint>

namespace km36::bench {
uint64_t AllocationCount();
}
