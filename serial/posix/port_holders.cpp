#include "serial/posix/port_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace km36::port_holders {
namespace {

// Pseudo-terminal device sides: majors 136 to 143, numbered on from 136:0.
constexpr unsigned kPtyDeviceFirstMajor = 136;
constexpr unsigned kPtyDeviceMajors = 8;
// The master multiplexer, /dev/ptmx; every open of it is one master.
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

// Below this many processes for each thread, a thread's start costs more
// than it saves.
constexpr std::size_t kProcessesPerThread = 100;

// The device the look is after, and what tells its far end.
struct Target {
  dev_t rdev = 0;
  std::optional<uint32_t> ptyIndex;  // set for a pseudo-terminal's device side
  std::array<dev_t, 2> masters{};    // what an open master's descriptor shows
};

bool IsProcessId(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

std::optional<uint32_t> PtyIndexOf(dev_t rdev) {
  const unsigned major = ::major(rdev);
  if (major < kPtyDeviceFirstMajor || major >= kPtyDeviceFirstMajor + kPtyDeviceMajors) return std::nullopt;
  return static_cast<uint32_t>((major - kPtyDeviceFirstMajor) * 256U + ::minor(rdev));
}

Target TargetOf(dev_t rdev) {
  Target target;
  target.rdev = rdev;
  target.ptyIndex = PtyIndexOf(rdev);
  target.masters.fill(::makedev(kPtmxMajor, kPtmxMinor));
  // The devpts file system's own multiplexer, where /dev/ptmx leads to it.
  struct stat st {};
  if (target.ptyIndex && ::stat("/dev/pts/ptmx", &st) == 0 && S_ISCHR(st.st_mode)) target.masters[1] = st.st_rdev;
  return target;
}

// The "tty-index:" line of a master descriptor's fdinfo: the pseudo-terminal
// it is the master of.
std::optional<uint32_t> MasterIndex(int procFd, const std::string& pid, const char* fd) {
  const std::string file = pid + "/fdinfo/" + fd;
  const int info = ::openat(procFd, file.c_str(), O_RDONLY | O_CLOEXEC);
  if (info < 0) return std::nullopt;
  std::array<char, 1024> text{};
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(info, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(info);

  constexpr std::string_view kKey = "tty-index:";
  const std::string_view all(text.data(), got);
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    std::string_view line = all.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t value = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9'; ++digits) {
      value = value * 10 + static_cast<uint64_t>(line[digits] - '0');
    }
    if (digits == 0 || digits < line.size() || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
  }
  return std::nullopt;
}

// One process's descriptors, read through its fd folder: one on the device
// makes it a holder, unless it also holds the device's master.
bool ProcessHolds(int procFd, const std::string& pid, const Target& target) {
  const std::string folder = pid + "/fd";
  const int fdFolder = ::openat(procFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdFolder < 0) return false;  // gone, or not ours to look at
  DIR* entries = ::fdopendir(fdFolder);
  if (entries == nullptr) {
    ::close(fdFolder);
    return false;
  }
  bool onDevice = false;
  std::vector<std::string> masters;
  while (const dirent* e = ::readdir(entries)) {
    if (e->d_name[0] == '.') continue;
    // What the system has at hand, never a question to a network or
    // user-space file system that might not answer.
    struct statx sx {};
    if (::statx(fdFolder, e->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0 || !S_ISCHR(sx.stx_mode)) continue;
    const dev_t rdev = ::makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    if (rdev == target.rdev) {
      onDevice = true;
      if (!target.ptyIndex) break;  // no far end to find
    } else if (target.ptyIndex &&
               std::find(target.masters.begin(), target.masters.end(), rdev) != target.masters.end()) {
      masters.emplace_back(e->d_name);
    }
  }
  bool holds = onDevice;
  // Only a process on the device has its masters read: a terminal window
  // holds many.
  for (std::size_t i = 0; holds && i < masters.size(); ++i) {
    holds = MasterIndex(procFd, pid, masters[i].c_str()) != target.ptyIndex;
  }
  ::closedir(entries);
  return holds;
}

// The processes' folder names, this process's left out.
std::vector<std::string> OtherProcesses(DIR* processes) {
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> pids;
  while (const dirent* e = ::readdir(processes)) {
    if (IsProcessId(e->d_name) && self != e->d_name) pids.emplace_back(e->d_name);
  }
  return pids;
}

}  // namespace

std::vector<std::string> LockNames(const std::string& path) {
  std::vector<std::string> names;
  const auto add = [&names](std::string name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  std::array<char, PATH_MAX> resolved{};
  if (::realpath(path.c_str(), resolved.data()) != nullptr) {
    add(uucp_lock::DeviceName(resolved.data()));
    add(std::filesystem::path(resolved.data()).filename().string());  // "1" for /dev/pts/1, as consoles wrote it
  }
  add(std::filesystem::path(path).filename().string());
  return names;
}

bool LockedElsewhere(const std::string& path, const uucp_lock::Folders& folders) {
  for (const std::string& name : LockNames(path)) {
    if (uucp_lock::HeldByLiveProcess(folders, name)) return true;
  }
  return false;
}

unsigned LookThreads(std::size_t processes, unsigned hardware) {
  const std::size_t wanted = processes / kProcessesPerThread + 1;
  return static_cast<unsigned>(std::min(wanted, std::size_t{std::max(1U, hardware)}));
}

bool OpenElsewhere(const std::filesystem::path& procRoot, dev_t rdev, unsigned threads) {
  DIR* processes = ::opendir(procRoot.c_str());
  if (processes == nullptr) return false;
  const std::vector<std::string> pids = OtherProcesses(processes);
  const int procFd = ::dirfd(processes);
  const Target target = TargetOf(rdev);

  // Each thread takes the next process until one is found holding the
  // device or none is left; they share the list, the target and two
  // counters, nothing else.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> held{false};
  const auto look = [&] {
    while (!held.load(std::memory_order_relaxed)) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= pids.size()) return;
      if (ProcessHolds(procFd, pids[i], target)) held.store(true, std::memory_order_relaxed);
    }
  };
  const std::size_t asked = threads == 0 ? LookThreads(pids.size()) : threads;
  const auto wanted = static_cast<unsigned>(std::max<std::size_t>(1, std::min(asked, pids.size())));
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(wanted - 1);
    for (unsigned i = 1; i < wanted; ++i) helpers.emplace_back(look);
  } catch (const std::exception&) {
    // No more threads to be had: those that started and this one do it all.
  }
  look();
  for (std::thread& helper : helpers) helper.join();
  ::closedir(processes);
  return held.load();
}

bool ExclusiveFlagSet(int fd) {
  int exclusive = 0;
  return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

FlockResult TakeFlock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FlockResult::kTaken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? FlockResult::kHeld : FlockResult::kFailed;
  }
}

}  // namespace km36::port_holders
