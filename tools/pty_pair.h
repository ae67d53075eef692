#pragma once
// A fresh pseudo-terminal, of which this object holds only the master side:
// the device side is left free for whoever opens it by its path, as a serial
// port with nothing else on it. Header only, so that the tests, the
// benchmarks and the tools share it without linking anything.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace km36::tools {

class PtyPair {
public:
  // Opens the pair: non-blocking, not a controlling terminal, closed on exec.
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) {
      Fail("posix_openpt");
      return;
    }
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      Fail("unlockpt");
      return;
    }
    std::array<char, 128> name{};
    if (::ptsname_r(master_, name.data(), name.size()) != 0) {
      Fail("ptsname");
      return;
    }
    path_ = name.data();
  }
  ~PtyPair() { Close(); }
  PtyPair(PtyPair&& other) noexcept
      : master_(std::exchange(other.master_, -1)), path_(std::move(other.path_)), error_(std::move(other.error_)) {}
  PtyPair& operator=(PtyPair&& other) noexcept {
    if (this != &other) {
      Close();
      master_ = std::exchange(other.master_, -1);
      path_ = std::move(other.path_);
      error_ = std::move(other.error_);
    }
    return *this;
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ready() const { return master_ >= 0 && !path_.empty(); }
  // Why the pair could not be opened ("unlockpt: ..."); empty when it was.
  const std::string& Error() const { return error_; }
  int Master() const { return master_; }
  // The device side's path, such as /dev/pts/7.
  const std::string& Path() const { return path_; }

  // The far side goes away: whoever has the device side open sees a hang-up.
  void Close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

private:
  void Fail(const char* what) {
    error_ = std::string(what) + ": " + std::strerror(errno);
    Close();
  }

  int master_ = -1;
  std::string path_;
  std::string error_;
};

}  // namespace km36::tools
