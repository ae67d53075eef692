#include "tools/sim_registration.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "serial/posix/port_map.h"
#include "ui/qt_settings.h"

namespace km36::tools {
namespace {

namespace fs = std::filesystem;

std::string NameOf(int32_t port) { return "COM" + std::to_string(port); }

fs::path SettingsFolder(const std::string& app) { return fs::path(ui::SettingsFilePath(app)).parent_path(); }

// The folder this run links in.
fs::path LinkFolder(const std::string& app) {
  return DeviceLink::Folder(std::getenv("XDG_RUNTIME_DIR"), SettingsFolder(app));
}

// The folders a simulator may have linked in: this run's, and the one a run
// without a runtime folder uses.
std::vector<fs::path> LinkFolders(const std::string& app) {
  std::vector<fs::path> folders{LinkFolder(app).lexically_normal()};
  const fs::path fallback = DeviceLink::Folder(nullptr, SettingsFolder(app)).lexically_normal();
  if (fallback != folders.front()) folders.push_back(fallback);
  return folders;
}

// "COM12" -> true; the names a simulator gives its links.
bool IsLinkName(const std::string& name) {
  if (name.size() <= 3 || name.compare(0, 3, "COM") != 0) return false;
  return name.find_first_not_of("0123456789", 3) == std::string::npos;
}

}  // namespace

SimRegistration::~SimRegistration() {
  if (port_ == 0) return;
  // Only while the entry still names our link: the user may have edited it.
  ui::RemovePortEntry(app_, port_, link_.Path().string());
  link_.Remove(device_);
}

bool SimRegistration::Register(std::optional<int32_t> port, const std::string& device, std::string& error) {
  const fs::path folder = LinkFolder(app_);
  std::map<int32_t, std::string> named;
  for (const auto& [n, path] : ui::ReadPortsSection(app_)) named[n] = path;
  // A number is ours to take when the section leaves it free or names its
  // link already (a simulator that serves it now holds the link's claim).
  const auto ours = [&](int32_t n) {
    const auto entry = named.find(n);
    return entry == named.end() || entry->second == (folder / NameOf(n)).string();
  };

  int32_t chosen = 0;
  if (port) {
    if (!ours(*port)) {
      error = NameOf(*port) + " is already named in " + ui::SettingsFilePath(app_) + " (" + named[*port] +
              "): choose another number with --port, or leave --port out";
      return false;
    }
    if (link_.Take(folder, NameOf(*port), error) != DeviceLink::Claim::kClaimed) return false;
    chosen = *port;
  } else {
    for (int32_t n = PortMap::kFirstPort; n <= PortMap::kLastPort && chosen == 0; ++n) {
      if (!ours(n)) continue;
      switch (link_.Take(folder, NameOf(n), error)) {
        case DeviceLink::Claim::kClaimed: chosen = n; break;
        case DeviceLink::Claim::kHeld: break;
        case DeviceLink::Claim::kFailed: return false;
      }
    }
    if (chosen == 0) {
      error = "every port number is taken in " + ui::SettingsFilePath(app_);
      return false;
    }
  }
  if (!link_.Point(device, error)) return false;
  port_ = chosen;
  device_ = device;
  ui::AddPortEntry(app_, port_, link_.Path().string());
  return true;
}

bool SimRegistration::Follow(const std::string& device, std::string& error) {
  if (port_ == 0) return true;
  if (!link_.Point(device, error)) return false;
  device_ = device;
  return true;
}

std::vector<KilledRunEntry> ForgetKilledRuns(const std::string& app) {
  const std::vector<fs::path> folders = LinkFolders(app);
  std::vector<KilledRunEntry> forgotten;
  for (const auto& [port, path] : ui::ReadPortsSection(app)) {
    const fs::path link = fs::path(path).lexically_normal();
    const fs::path folder = link.parent_path();
    const std::string name = link.filename().string();
    if (!IsLinkName(name) || std::find(folders.begin(), folders.end(), folder) == folders.end()) continue;
    // Holding the link's claim keeps a simulator from starting on it while
    // its entry goes; a running one holds it already, and keeps its entry.
    DeviceLink claim;
    std::string ignored;
    if (claim.Take(folder, name, ignored) != DeviceLink::Claim::kClaimed) continue;
    ui::RemovePortEntry(app, port, path);
    claim.Drop();
    forgotten.push_back({port, path});
  }
  return forgotten;
}

}  // namespace km36::tools
