#include "tools/sim_registration.h"

#include <cstdlib>
#include <map>

#include "serial/posix/port_map.h"
#include "ui/qt_settings.h"

namespace km36::tools {

SimRegistration::~SimRegistration() {
  if (port_ == 0) return;
  ui::RemovePortEntry(app_, port_, link_.Path().string());
  link_.Remove(device_);
}

bool SimRegistration::Register(std::optional<int32_t> port, const std::string& device, std::string& error) {
  const std::filesystem::path settingsFolder = std::filesystem::path(ui::SettingsFilePath(app_)).parent_path();
  const std::filesystem::path folder = DeviceLink::Folder(std::getenv("XDG_RUNTIME_DIR"), settingsFolder);
  std::map<int32_t, std::string> named;
  for (const auto& [n, path] : ui::ReadPortsSection(app_)) named[n] = path;

  const auto name = [](int32_t n) { return "COM" + std::to_string(n); };
  int32_t chosen = 0;
  if (port) {
    if (link_.Take(folder, name(*port), error) != DeviceLink::Claim::kClaimed) return false;
    chosen = *port;
  } else {
    for (int32_t n = PortMap::kFirstPort; n <= PortMap::kLastPort && chosen == 0; ++n) {
      const auto entry = named.find(n);
      if (entry != named.end() && entry->second != (folder / name(n)).string()) continue;
      switch (link_.Take(folder, name(n), error)) {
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

}  // namespace km36::tools
