#pragma once
// The per-user settings store over QSettings: one INI file per application
// name under the user's configuration folder ($XDG_CONFIG_HOME, or
// ~/.config), <app>/<app>.ini, sections as INI groups.
//
// The same file may hold a `Ports` section naming the device of each port,
// key COM<N>, value a device path; when it is there it alone defines the
// ports, otherwise the system's serial devices are numbered as they come.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/settings_store.h"
#include "serial/posix/port_source.h"

namespace km36::ui {

inline constexpr const char* kPortsSection = "Ports";

class QtSettingsStore final : public SettingsStore {
public:
  // A value that is not one text (a hand-edited list, say) reads as empty.
  std::string GetSetting(const std::string& app, const std::string& section, const std::string& key,
                         const std::string& fallback) override;
  // Written to the file at once; a file that cannot be written is left alone.
  void SaveSetting(const std::string& app, const std::string& section, const std::string& key,
                   const std::string& value) override;
};

// The settings file of the application.
std::string SettingsFilePath(const std::string& app);

// The pairs of the `Ports` section, keys COM<N> with N in decimal; other keys
// are left out. Empty when the section is missing or names no port.
std::vector<PortMap::Pair> ReadPortsSection(const std::string& app);

// The ports the console runs with: the `Ports` section when it names a port,
// otherwise the system's serial devices, looked at again at every open.
PortSource BuildPortSource(const std::string& app);

// Adds COM<port> = path to the `Ports` section.
void AddPortEntry(const std::string& app, int32_t port, const std::string& path);
// Removes COM<port> when it still names `path`; an emptied section goes.
void RemovePortEntry(const std::string& app, int32_t port, const std::string& path);

}  // namespace km36::ui
