#pragma once
// The process's resident size, for the programs that watch what the console
// keeps in memory (the monitor benchmark, the soak test).

#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace km36::bench {

// Bytes of this process in memory now; 0 when /proc cannot tell.
inline uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace km36::bench
