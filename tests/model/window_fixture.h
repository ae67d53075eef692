#pragma once
// The main window's logic over a scripted serial library, in virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/window/frmMain.h"
#include "platform/desktop.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "sim/virtual_clock.h"
#include "tests/fakes/scripted_serial_library.h"

namespace km36::test {

// A desktop that records what it was asked to open.
class RecordingDesktop final : public Desktop {
public:
  bool works = true;
  std::vector<std::string> opened;

  bool OpenAddress(const std::string& address) override {
    opened.push_back(address);
    return works;
  }
};

class WindowFixture : public ::testing::Test {
protected:
  WindowPlatform Platform() { return {serial, clock, clock, clock, settings, messages, &desktop}; }
  void CreateAndLoad() {
    window = std::make_unique<frmMain>(Platform());
    window->Load();
  }

  sim::VirtualClock clock;
  ScriptedSerialLibrary serial;
  sim::MemorySettingsStore settings;
  sim::RecordingMessageBoxes messages;
  RecordingDesktop desktop;
  std::unique_ptr<frmMain> window;
};

}  // namespace km36::test
