#pragma once
// UUCP lock files: the old agreement between serial programs on Unix. A
// program that takes /dev/ttyUSB0 writes its process id into LCK..ttyUSB0 in
// the lock folder (/run/lock, or /var/lock where that is a folder of its own)
// and removes the file when it lets go. The id is written as ten ASCII digits
// padded with spaces and a line end, or by older programs as four binary
// bytes. A file whose process is gone, or that holds no id, is stale: it
// stands for nobody.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km36::uucp_lock {

using Folders = std::vector<std::filesystem::path>;

// Where serial programs look for and leave their locks, in order.
Folders SystemFolders();

// The name serial programs lock the device at `devicePath` by (a path with
// no links in it): its path under /dev with "/" as "_" ("/dev/ttyUSB0" is
// "ttyUSB0", "/dev/pts/1" is "pts_1"); elsewhere, its file name.
std::string DeviceName(std::string_view devicePath);

// "LCK..ttyUSB0" for the device named "ttyUSB0".
std::string FileName(std::string_view deviceName);

// The process id a lock file's bytes name; empty for anything else.
std::optional<pid_t> ParsePid(std::string_view content);

// The process exists, whether or not it is ours to signal.
bool ProcessAlive(pid_t pid);

// A lock file in one of the folders names a live process other than this one
// for the device. Only a regular file is read, never through a link: a link,
// folder, device or FIFO under the lock name holds no process id. A lock that names this process is not counted: either this
// process wrote it, or it was left by a program that ran under the same id
// earlier.
bool HeldByLiveProcess(const Folders& folders, std::string_view deviceName);

// A lock file that this process wrote; removed when the object goes, or
// earlier with Remove(). Removal leaves a file alone that no longer names
// this process.
class LockFile {
public:
  LockFile() = default;
  explicit LockFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~LockFile() { Remove(); }
  LockFile(LockFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  void Remove();
  bool Held() const { return !path_.empty(); }
  const std::filesystem::path& Path() const { return path_; }

private:
  std::filesystem::path path_;
};

enum class TakeResult {
  kTaken,       // our lock file is written
  kHeld,        // a live process holds a lock for the device
  kNotWritten,  // no folder took a file (not writable, or a stale lock that cannot be removed)
};

// Writes this process's lock for the device in the first folder that takes
// it, replacing a stale lock found there. The file appears with its content
// complete (written aside, then linked into place), so another program never
// reads a half-written lock. Of two programs of ours that find the same stale
// lock, exactly one takes the device: a stale lock is removed only under an
// flock on its folder, once it is seen again to be the same file and still
// stale. A folder whose flock another program sits on is passed over.
TakeResult Take(const Folders& folders, std::string_view deviceName, LockFile& out);

}  // namespace km36::uucp_lock
