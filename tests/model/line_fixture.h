#pragma once
// The main window's logic on a simulated line with a KM36 module on COM1, in
// virtual time. The window is loaded; OpenPort opens COM1 at 9600 bit/s, the
// module's own rate as it comes.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/frame_codec.h"
#include "console/window/frmMain.h"
#include "sim/km36_module.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "sim/sim_serial_library.h"
#include "sim/virtual_clock.h"

namespace km36::test {

using Bytes = std::vector<uint8_t>;

// The bytes of a frame given as hex text ("00 03 02 00 FD 44 05").
inline Bytes Hex(std::string_view text) { return GetBytesFromHexText(text, " ").value(); }

// A frame with its CRC-16 appended, low byte first.
inline Bytes WithCrc(Bytes frame) {
  const auto n = static_cast<int16_t>(frame.size());
  frame.resize(frame.size() + 2);
  GetFrameCRC(frame, n, frame[frame.size() - 2], frame[frame.size() - 1]);
  return frame;
}

class LineFixture : public ::testing::Test {
protected:
  static constexpr int32_t kPort = 1;
  static constexpr int32_t kRate = 9600;
  static constexpr int32_t kRateListPosition = 5;  // "9600" in Combt and bt

  LineFixture() {
    line.AddPort(kPort);
    line.AttachModule(kPort, module);
    window = std::make_unique<frmMain>(WindowPlatform{line, clock, clock, clock, settings, messages});
    window->Load();
    notices = window->oComm->OnComm.Connect([this] { noticesAtUs.push_back(clock.NowMicros()); });
  }

  void OpenPort() {
    window->Combt.SetListIndex(kRateListPosition);
    window->cmdOpenPort.Press();
    ASSERT_TRUE(window->oComm->PortOpen());
    openedAtUs = clock.NowMicros();
  }

  // Everything the console wrote to the line since the last call.
  Bytes TakeWritten() {
    const Bytes& all = line.record(kPort).written;
    Bytes fresh(all.begin() + static_cast<std::ptrdiff_t>(writtenSeen), all.end());
    writtenSeen = all.size();
    return fresh;
  }

  // The monitor text added since the last call.
  std::string TakeMonitor() {
    const std::string& all = window->txtMonitor.Text();
    std::string fresh = all.substr(std::min(monitorSeen, all.size()));
    monitorSeen = all.size();
    return fresh;
  }

  // Bytes from the module's side, the first start bit at `startUs`.
  void InjectAt(uint64_t startUs, const Bytes& bytes) { line.InjectAt(kPort, startUs, bytes, kRate); }
  void Inject(const Bytes& bytes) { InjectAt(clock.NowMicros(), bytes); }

  // Long enough for any answer to be collected, noticed and handled.
  void Settle() { clock.RunForMs(2000); }

  sim::VirtualClock clock;
  sim::Km36Module module;
  sim::SimSerialLibrary line{clock};
  sim::MemorySettingsStore settings;
  sim::RecordingMessageBoxes messages;
  std::unique_ptr<frmMain> window;
  std::vector<uint64_t> noticesAtUs;  // every OnComm of the port object
  uint64_t openedAtUs = 0;

private:
  Connection notices;
  std::size_t writtenSeen = 0;
  std::size_t monitorSeen = 0;
};

}  // namespace km36::test
