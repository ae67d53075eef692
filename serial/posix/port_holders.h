#pragma once
// Whether another program holds a serial device. A program counts as holding
// it by any of: an open descriptor on the device (as /proc/<pid>/fd shows it,
// for the processes this user may look at), a UUCP lock file naming a live
// process, the exclusive flag (TIOCEXCL), or an flock on the device.
//
// Nothing here changes the line: the look before opening reads /proc and the
// lock folders only, and the look on a descriptor reads a flag.

#include <sys/types.h>

#include <filesystem>
#include <string>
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

// Another process than this one has a descriptor open on the character
// device `rdev`. Processes whose descriptors cannot be read (another user's,
// without the rights) are not counted; nor is this process.
bool OpenElsewhere(const std::filesystem::path& procRoot, dev_t rdev);

// Looked at before the device is opened: a live lock file for it, or another
// process's descriptor on it. `path` is the device as the port map names it.
bool HeldBeforeOpen(const std::string& path, const Roots& roots);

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
