#pragma once
// One pseudo-terminal, held by its master side only: the far end of a line.
// What the test writes here reaches whoever opened the device side; what
// they send is read here. Holding only the master leaves the device side
// free, as an unplugged-in line would be, for the console to open.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/pty_pair.h"

namespace km36::test {

class PtyMaster {
public:
  using Bytes = std::vector<uint8_t>;
  // Generous: the bound only stops a broken test from hanging.
  static constexpr auto kPatience = std::chrono::seconds(5);

  bool Ready() const { return pair_.Ready(); }
  // The device side, as a port map names it.
  const std::string& Path() const { return pair_.Path(); }
  std::string Name() const { return std::filesystem::path(Path()).filename().string(); }

  // The far side goes away: the device side hangs up.
  void CloseMaster() { pair_.Close(); }

  // Every byte, waiting for room where the line is full.
  bool Write(const Bytes& bytes) {
    std::size_t done = 0;
    const auto deadline = Clock::now() + kPatience;
    while (done < bytes.size() && Clock::now() < deadline) {
      const ssize_t n = ::write(pair_.Master(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{pair_.Master(), POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
    return done == bytes.size();
  }

  // Up to `count` bytes: fewer only when patience ran out.
  Bytes Read(std::size_t count) {
    Bytes got;
    std::array<uint8_t, 4096> chunk{};
    const auto deadline = Clock::now() + kPatience;
    while (got.size() < count && Clock::now() < deadline) {
      pollfd p{pair_.Master(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::read(pair_.Master(), chunk.data(), std::min(chunk.size(), count - got.size()));
      if (n > 0) got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    return got;
  }

private:
  using Clock = std::chrono::steady_clock;
  tools::PtyPair pair_;
};

}  // namespace km36::test
