#include "platform/posix/system_password_database.h"

#include <cerrno>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace km36 {

std::string SystemPasswordDatabase::UserHome() const {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  // An entry too large for the buffer asks for a larger one; a megabyte is
  // more than any sane entry holds.
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr) return {};
    return entry.pw_dir;
  }
}

}  // namespace km36
