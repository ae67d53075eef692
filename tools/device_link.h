#pragma once
// The simulator's stable name for its pseudo-terminal: a symbolic link such
// as $XDG_RUNTIME_DIR/km36-module-sim/COM1 that names the device it serves
// now. Like a USB adapter's link under /dev/serial/by-id/, the path stays
// the same from run to run, so a console that has it in its settings reaches
// a restarted simulator by closing and opening the port.
//
// The folder is private to the user. A simulator claims a name by holding a
// lock beside it for as long as it runs, so two simulators never serve one
// name, and one that was killed leaves its name free for the next run.

#include <filesystem>
#include <string>

namespace km36::tools {

class DeviceLink {
public:
  // The folder of the links: under $XDG_RUNTIME_DIR when that is an absolute
  // path, else under `fallback` (the console's settings folder).
  static std::filesystem::path Folder(const char* runtimeDir, const std::filesystem::path& fallback);

  DeviceLink() = default;
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  enum class Claim { kClaimed, kHeld, kFailed };
  // Claims `name` in `folder`, which is made when missing. kHeld: another
  // simulator serves that name now. kFailed, with the reason: the folder is
  // not one only the user can write to, or cannot be made.
  Claim Take(const std::filesystem::path& folder, const std::string& name, std::string& error);

  // Points the claimed link at `target`, in one step for whoever follows it:
  // a new link is renamed over the old one. Anything there that is not a
  // symbolic link is left alone, and the call fails.
  bool Point(const std::string& target, std::string& error);

  // Removes the link when it still names `target`.
  void Remove(const std::string& target);
  // Removes the claimed link whatever it names (a killed run's); anything
  // there that is not a symbolic link is left alone.
  void Drop();

  const std::filesystem::path& Path() const { return path_; }

private:
  std::filesystem::path path_;
  int lock_ = -1;
};

}  // namespace km36::tools
