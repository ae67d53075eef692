#pragma once
// Whether another program holds a serial device. A program counts as holding
// it by any of: an open descriptor on the device (as /proc/<pid>/fd shows it,
// for the processes this user may look at), a UUCP lock file naming a live
// process, the exclusive flag (TIOCEXCL), or an flock on the device.
//
// A process that holds the master side of a pseudo-terminal is the line's
// far end, not another user of it: its own descriptors on that
// pseudo-terminal's device side do not count (a virtual serial pair holds
// both sides of each of its pseudo-terminals).
//
// Nothing here changes the line: the looks read /proc and the lock folders
// only, and the look on a descriptor reads a flag.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "serial/posix/uucp_lock.h"

namespace km36::port_holders {

// Where the system shows its processes and keeps its lock files; tests put
// trees of their own here.
struct Roots {
  std::filesystem::path proc = "/proc";
  uucp_lock::Folders lockFolders = uucp_lock::SystemFolders();
};

// The names a lock file for the device at `path` may carry, the one to write
// first: the device's own, as terminal programs name it ("pts_1" for
// /dev/pts/1; a link such as /dev/serial/by-id/... followed to its end), the
// device's file name alone ("1"), and the link's own name where a program
// locked it by that.
std::vector<std::string> LockNames(const std::string& path);

// A live lock file of another process for the device at `path`, under any
// of its lock names.
bool LockedElsewhere(const std::string& path, const uucp_lock::Folders& folders);

// How many threads look through `processes` processes when the caller leaves
// it to the look: one for a quiet machine, more (up to `hardware`, the
// machine's own count by default; 0 when unknown) where there are enough
// processes to be worth a thread's start.
unsigned LookThreads(std::size_t processes, unsigned hardware = std::thread::hardware_concurrency());

// Another process than this one has a descriptor open on the character
// device `rdev`. Processes whose descriptors cannot be read (another user's,
// without the rights) are not counted; nor is this process, nor the holder of
// the master side where `rdev` is a pseudo-terminal's device side. `threads`:
// how many look at once (the caller's own among them); 0 leaves it to
// LookThreads. All of them have ended when this returns.
bool OpenElsewhere(const std::filesystem::path& procRoot, dev_t rdev, unsigned threads = 0);

// On a descriptor of our own: someone set the exclusive flag. (Where they
// did, an unprivileged open already fails with EBUSY; a privileged one gets
// through and reads the flag here.)
bool ExclusiveFlagSet(int fd);

enum class FlockResult { kTaken, kHeld, kFailed };

// Takes an flock on a descriptor of our own, or finds another holder's. The
// lock belongs to the open file: it keeps out a second open from this
// process as well, and goes with the descriptor's close.
FlockResult TakeFlock(int fd);

}  // namespace km36::port_holders
