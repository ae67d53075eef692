#include "serial/posix/uucp_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace km36::uucp_lock {
namespace {

// A lock holds a dozen bytes; anything much longer is not a lock.
constexpr std::size_t kMaxLockBytes = 64;

// The file's bytes, or empty when there is no such file (or it cannot be
// read). Non-blocking, so that a FIFO planted under the name cannot stall.
std::optional<std::string> ReadSmallFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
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
  const std::optional<std::string> content = ReadSmallFile(path);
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
  // Twice at most: a stale lock is removed once, and a lock that appears
  // again straight after belongs to a program that was quicker.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::link(aside.c_str(), lock.c_str()) == 0) {
      out = LockFile(lock);
      result = FolderResult::kTaken;
      break;
    }
    if (errno != EEXIST) break;  // a folder that takes no links: go on without
    if (NamesLiveOther(ReadSmallFile(lock))) {
      result = FolderResult::kHeld;
      break;
    }
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) break;  // stale, but not ours to remove
  }
  ::unlink(aside.c_str());
  return result;
}

}  // namespace

Folders SystemFolders() { return {"/run/lock", "/var/lock"}; }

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
    if (NamesLiveOther(ReadSmallFile(folder / FileName(deviceName)))) return true;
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
