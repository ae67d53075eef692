#pragma once
// A settings store in memory, for tests; a test may put any text in it, as a
// person editing the settings file by hand might.

#include <map>
#include <string>
#include <tuple>

#include "platform/settings_store.h"

namespace km36::sim {

class MemorySettingsStore final : public SettingsStore {
public:
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::string> values;
  int writes = 0;

  std::string GetSetting(const std::string& app, const std::string& section, const std::string& key,
                         const std::string& fallback) override {
    auto it = values.find({app, section, key});
    return it == values.end() ? fallback : it->second;
  }
  void SaveSetting(const std::string& app, const std::string& section, const std::string& key,
                   const std::string& value) override {
    values[{app, section, key}] = value;
    ++writes;
  }
};

}  // namespace km36::sim
