#include "tools/device_link.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace km36::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderName = "km36-module-sim";

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// A folder, not a link to one, owned by the user and writable by nobody
// else: nobody else can plant or swap a file in it.
bool PrivateFolder(const fs::path& folder, std::string& error) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = Reason("cannot make " + folder.string());
    return false;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    error = Reason(folder.string());
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = folder.string() + " is not a folder that only you can write to";
    return false;
  }
  return true;
}

}  // namespace

fs::path DeviceLink::Folder(const char* runtimeDir, const fs::path& fallback) {
  if (runtimeDir != nullptr && fs::path(runtimeDir).is_absolute()) return fs::path(runtimeDir) / kFolderName;
  return fallback / kFolderName;
}

DeviceLink::~DeviceLink() {
  if (lock_ >= 0) ::close(lock_);
}

DeviceLink::Claim DeviceLink::Take(const fs::path& folder, const std::string& name, std::string& error) {
  std::error_code ignored;
  fs::create_directories(folder.parent_path(), ignored);
  if (!PrivateFolder(folder, error)) return Claim::kFailed;
  const fs::path lockPath = folder / (name + ".lock");
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = Reason("cannot open " + lockPath.string());
    return Claim::kFailed;
  }
  // Held for as long as this process runs; the kernel lets go when it ends,
  // however it ends.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    error = held ? "another simulator serves " + name : Reason("cannot lock " + lockPath.string());
    ::close(fd);
    return held ? Claim::kHeld : Claim::kFailed;
  }
  if (lock_ >= 0) ::close(lock_);
  lock_ = fd;
  path_ = folder / name;
  return Claim::kClaimed;
}

bool DeviceLink::Point(const std::string& target, std::string& error) {
  if (path_.empty()) {
    error = "no link claimed";
    return false;
  }
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    error = path_.string() + " is there and is not a symbolic link: left alone";
    return false;
  }
  // The claim keeps other simulators away from this name, so the new link's
  // own name is ours too; one left by a killed run goes first.
  fs::path fresh = path_;
  fresh.replace_filename("." + path_.filename().string() + ".new");
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) {
    error = Reason("cannot remove " + fresh.string());
    return false;
  }
  if (::symlink(target.c_str(), fresh.c_str()) != 0) {
    error = Reason("cannot make " + fresh.string());
    return false;
  }
  if (::rename(fresh.c_str(), path_.c_str()) != 0) {
    error = Reason("cannot replace " + path_.string());
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

void DeviceLink::Remove(const std::string& target) {
  if (path_.empty()) return;
  std::array<char, PATH_MAX> named{};
  const ssize_t n = ::readlink(path_.c_str(), named.data(), named.size());
  if (n < 0 || static_cast<std::size_t>(n) >= named.size()) return;
  if (std::string(named.data(), static_cast<std::size_t>(n)) == target) ::unlink(path_.c_str());
}

void DeviceLink::Drop() {
  if (path_.empty()) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path_.c_str());
}

}  // namespace km36::tools
