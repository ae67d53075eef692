#include "serial/posix/uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace km36::uucp_lock {
namespace {

// A lock holds a dozen bytes; anything much longer is not a lock.
constexpr std::size_t kMaxLockBytes = 64;

// The bytes of a lock file, read only when it is a regular file and never
// through a link; empty for anything else or when it cannot be read. The
// look before the open keeps a device under the lock name from being opened
// (a device put in its place between the two needs a privileged program);
// non-blocking, so that a FIFO slipped in between cannot stall.
std::optional<std::string> ReadLock(const std::filesystem::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino) {
    ::close(fd);
    return std::nullopt;
  }
  std::array<char, kMaxLockBytes + 1> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string(buffer.data(), got);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<pid_t> ParseAscii(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  int64_t value = 0;
  std::size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (s[i] - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (!IsBlank(s[i])) return std::nullopt;
  }
  if (value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Another live process's lock; a lock naming us or nobody is stale.
bool NamesLiveOther(const std::optional<std::string>& content) {
  if (!content) return false;
  const std::optional<pid_t> pid = ParsePid(*content);
  return pid && *pid != ::getpid() && ProcessAlive(*pid);
}

bool NamesUs(const std::filesystem::path& path) {
  const std::optional<std::string> content = ReadLock(path);
  if (!content) return false;
  const std::optional<pid_t> pid = ParsePid(*content);
  return pid && *pid == ::getpid();
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// An flock on a lock folder, held while a stale lock in it is replaced.
// Another program may sit on it: the wait is short, then the folder is
// passed over.
class FolderFlock {
public:
  explicit FolderFlock(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    constexpr int kTries = 100;
    const timespec pause{0, 1'000'000};  // 1 ms: a holder of ours keeps it for microseconds
    for (int i = 0; i < kTries; ++i) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      ::nanosleep(&pause, nullptr);
    }
  }
  ~FolderFlock() {
    if (fd_ >= 0) ::close(fd_);  // lets go of the flock
  }
  FolderFlock(const FolderFlock&) = delete;
  FolderFlock& operator=(const FolderFlock&) = delete;
  bool Held() const { return held_; }

private:
  int fd_;
  bool held_ = false;
};

bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class Removal { kRemoved, kChanged, kCannot };

// Removes the entry `seen` that stands under the lock name and was found
// stale. Under the folder's flock: whoever else found it waits, and then
// finds it gone or replaced. A lock that changed meanwhile, or now names a
// live process, is looked at afresh.
Removal RemoveStale(const std::filesystem::path& folder, const std::filesystem::path& lock, const struct stat& seen) {
  const FolderFlock guard(folder);
  if (!guard.Held()) return Removal::kCannot;
  struct stat now {};
  if (::lstat(lock.c_str(), &now) != 0) return errno == ENOENT ? Removal::kChanged : Removal::kCannot;
  if (!SameEntry(now, seen) || NamesLiveOther(ReadLock(lock))) return Removal::kChanged;
  if (::unlink(lock.c_str()) == 0 || errno == ENOENT) return Removal::kRemoved;
  return Removal::kCannot;  // stale, but not ours to remove
}

enum class FolderResult { kTaken, kHeld, kNotHere };

FolderResult TakeIn(const std::filesystem::path& folder, std::string_view deviceName, LockFile& out) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderResult::kNotHere;
  const std::filesystem::path lock = folder / FileName(deviceName);
  const std::filesystem::path aside =
      folder / (".tmp." + FileName(deviceName) + "." + std::to_string(::getpid()));

  // HDB style: the id in ten characters and a line end; readable by all.
  std::array<char, 16> text{};
  const int length = std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(::getpid()));
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return FolderResult::kNotHere;
  ::fchmod(fd, 0644);  // whatever the umask
  const bool written = WriteAll(fd, text.data(), static_cast<std::size_t>(length));
  ::close(fd);
  if (!written) {
    ::unlink(aside.c_str());
    return FolderResult::kNotHere;
  }

  FolderResult result = FolderResult::kNotHere;
  // A few rounds at most: each ends in a lock that is ours, a live holder, or
  // a stale lock removed (by us or by a program that was quicker).
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (::link(aside.c_str(), lock.c_str()) == 0) {
      out = LockFile(lock);
      result = FolderResult::kTaken;
      break;
    }
    if (errno != EEXIST) break;  // a folder that takes no links: go on without
    struct stat seen {};
    if (::lstat(lock.c_str(), &seen) != 0) continue;  // gone meanwhile
    if (NamesLiveOther(ReadLock(lock))) {
      result = FolderResult::kHeld;
      break;
    }
    if (RemoveStale(folder, lock, seen) == Removal::kCannot) break;
  }
  ::unlink(aside.c_str());
  return result;
}

}  // namespace

Folders SystemFolders() { return {"/run/lock", "/var/lock"}; }

std::string DeviceName(std::string_view devicePath) {
  constexpr std::string_view kDev = "/dev/";
  if (devicePath.size() > kDev.size() && devicePath.substr(0, kDev.size()) == kDev) {
    std::string name(devicePath.substr(kDev.size()));
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    return name;
  }
  return std::filesystem::path(devicePath).filename().string();
}

std::string FileName(std::string_view deviceName) { return "LCK.." + std::string(deviceName); }

std::optional<pid_t> ParsePid(std::string_view content) {
  if (const auto pid = ParseAscii(content)) return pid;
  // Binary: the id as the machine's own 32-bit integer.
  if (content.size() == sizeof(int32_t)) {
    int32_t value = 0;
    std::memcpy(&value, content.data(), sizeof value);
    if (value > 0) return static_cast<pid_t>(value);
  }
  return std::nullopt;
}

bool ProcessAlive(pid_t pid) {
  // kill(0) and negative ids address process groups: never a lock's owner.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool HeldByLiveProcess(const Folders& folders, std::string_view deviceName) {
  if (deviceName.empty()) return false;
  for (const std::filesystem::path& folder : folders) {
    if (NamesLiveOther(ReadLock(folder / FileName(deviceName)))) return true;
  }
  return false;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void LockFile::Remove() {
  if (path_.empty()) return;
  if (NamesUs(path_)) ::unlink(path_.c_str());
  path_.clear();
}

TakeResult Take(const Folders& folders, std::string_view deviceName, LockFile& out) {
  if (deviceName.empty()) return TakeResult::kNotWritten;
  for (const std::filesystem::path& folder : folders) {
    switch (TakeIn(folder, deviceName, out)) {
      case FolderResult::kTaken:
        return TakeResult::kTaken;
      case FolderResult::kHeld:
        return TakeResult::kHeld;
      case FolderResult::kNotHere:
        break;
    }
  }
  return TakeResult::kNotWritten;
}

}  // namespace km36::uucp_lock
