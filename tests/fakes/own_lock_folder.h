#pragma once
// A lock folder of the test's own, removed with the object: a test that
// opens real devices leaves its lock files here, never where other programs
// look for them (where a test that is killed would leave them behind).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "serial/posix/port_holders.h"

namespace km36::test {

class OwnLockFolder {
public:
  OwnLockFolder() {
    std::string folder = (std::filesystem::temp_directory_path() / "km36-lock-XXXXXX").string();
    if (::mkdtemp(folder.data()) != nullptr) path_ = folder;
  }
  ~OwnLockFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  OwnLockFolder(const OwnLockFolder&) = delete;
  OwnLockFolder& operator=(const OwnLockFolder&) = delete;

  // Empty when no folder could be made.
  const std::filesystem::path& Path() const { return path_; }
  // The system's processes, and this folder for the lock files (none, and so
  // no lock files, when it could not be made).
  port_holders::Roots Roots() const {
    return {"/proc", path_.empty() ? uucp_lock::Folders{} : uucp_lock::Folders{path_}};
  }

private:
  std::filesystem::path path_;
};

}  // namespace km36::test
