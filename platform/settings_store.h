#pragma once
// The per-user settings store: text values by application name, section and key.

#include <string>

namespace km36 {

class SettingsStore {
public:
  virtual ~SettingsStore() = default;
  // The stored text, or `fallback` when there is none.
  virtual std::string GetSetting(const std::string& app, const std::string& section, const std::string& key,
                                 const std::string& fallback) = 0;
  virtual void SaveSetting(const std::string& app, const std::string& section, const std::string& key,
                           const std::string& value) = 0;
};

}  // namespace km36
