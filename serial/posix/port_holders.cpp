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
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace km36::port_holders {
namespace {

bool IsProcessId(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// One process's descriptors, read through its fd folder.
bool ProcessHolds(int procFd, const char* pid, dev_t rdev) {
  const std::string folder = std::string(pid) + "/fd";
  const int fdFolder = ::openat(procFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdFolder < 0) return false;  // gone, or not ours to look at
  DIR* entries = ::fdopendir(fdFolder);
  if (entries == nullptr) {
    ::close(fdFolder);
    return false;
  }
  bool holds = false;
  while (const dirent* e = ::readdir(entries)) {
    if (e->d_name[0] == '.') continue;
    // What the system has at hand, never a question to a network or
    // user-space file system that might not answer.
    struct statx sx {};
    if (::statx(fdFolder, e->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &sx) == 0 && S_ISCHR(sx.stx_mode) &&
        makedev(sx.stx_rdev_major, sx.stx_rdev_minor) == rdev) {
      holds = true;
      break;
    }
  }
  ::closedir(entries);
  return holds;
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

bool OpenElsewhere(const std::filesystem::path& procRoot, dev_t rdev) {
  DIR* processes = ::opendir(procRoot.c_str());
  if (processes == nullptr) return false;
  const std::string self = std::to_string(::getpid());
  bool held = false;
  while (const dirent* e = ::readdir(processes)) {
    if (!IsProcessId(e->d_name) || self == e->d_name) continue;
    if (ProcessHolds(::dirfd(processes), e->d_name, rdev)) {
      held = true;
      break;
    }
  }
  ::closedir(processes);
  return held;
}

bool HeldBeforeOpen(const std::string& path, const Roots& roots) {
  for (const std::string& name : LockNames(path)) {
    if (uucp_lock::HeldByLiveProcess(roots.lockFolders, name)) return true;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return OpenElsewhere(roots.proc, st.st_rdev);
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
