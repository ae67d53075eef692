// The auto-find button against modules on a simulated line, in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "autodetect/cAutoComm.h"
#include "console/window/frmMain.h"
#include "sim/km36_module.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "sim/sim_serial_library.h"
#include "sim/virtual_clock.h"

namespace km36::test {
namespace {

class AutoFindTest : public ::testing::Test {
protected:
  // Ports that exist when the window loads.
  void Load(const std::vector<int32_t>& ports) {
    for (int32_t p : ports) line.AddPort(p);
    window = std::make_unique<frmMain>(WindowPlatform{line, clock, clock, clock, settings, messages});
    window->Load();
    monitorStart = window->txtMonitor.Text().size();
  }

  // A module at `rate` on `port`, which may have appeared after the load.
  sim::Km36Module& AddModule(int32_t port, int32_t rate) {
    sim::Km36Module::Config config;
    for (uint16_t i = 0; i < kRateEntries.size(); ++i) {
      if (std::to_string(rate) == kRateEntries[i]) config.baudIndex = i;
    }
    modules.push_back(std::make_unique<sim::Km36Module>(config));
    line.AddPort(port);
    line.AttachModule(port, *modules.back());
    return *modules.back();
  }

  // Clicks auto-find and runs until the button is enabled again.
  void RunAutoFind() {
    window->Command1.Press();
    for (int i = 0; i < 100'000 && !window->Command1.Enabled(); ++i) clock.RunForMs(10);
    ASSERT_TRUE(window->Command1.Enabled());
  }

  std::vector<std::string> MonitorLines() const {
    std::vector<std::string> lines;
    const std::string text = window->txtMonitor.Text().substr(monitorStart);
    std::size_t start = 0;
    for (std::size_t cut; (cut = text.find("\r\n", start)) != std::string::npos; start = cut + 2) {
      lines.push_back(text.substr(start, cut - start));
    }
    return lines;
  }

  sim::VirtualClock clock;
  std::vector<std::unique_ptr<sim::Km36Module>> modules;  // outlive the line they are attached to
  sim::SimSerialLibrary line{clock};
  sim::MemorySettingsStore settings;
  sim::RecordingMessageBoxes messages;
  std::unique_ptr<frmMain> window;
  std::size_t monitorStart = 0;
};

class AutoFindAtRate : public AutoFindTest, public ::testing::WithParamInterface<int32_t> {};

// The module's answer to the probe: its registers 0x0000 to 0x0004.
std::string ProbeAnswerText(const sim::Km36Module& module) {
  FrameBytes frame{0x00, 0x03, 0x0A};
  for (uint16_t reg = 0; reg < 5; ++reg) {
    const uint16_t value = module.Register(reg).value();
    frame.push_back(static_cast<uint8_t>(value >> 8));
    frame.push_back(static_cast<uint8_t>(value & 0xFF));
  }
  frame.resize(frame.size() + 2);
  GetFrameCRC(frame, 13, frame[13], frame[14]);
  return GetHexText(frame);
}

TEST_P(AutoFindAtRate, SelectsTheModulesPortAndRate) {
  const sim::Km36Module& module = AddModule(3, GetParam());
  Load({1});
  ASSERT_EQ(window->ComboPort.Items(), (std::vector<std::string>{"COM1", "COM3"}));
  RunAutoFind();
  EXPECT_EQ(window->ComboPort.ListIndex(), 1);
  EXPECT_EQ(window->Combt.Text(), std::to_string(GetParam()));
  const auto lines = MonitorLines();
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> last(lines.end() - 4, lines.end());
  EXPECT_EQ(last[0], "收到: ");
  EXPECT_EQ(last[1], "    " + ProbeAnswerText(module));
  EXPECT_EQ(last[2], "完成检测: COM-3, 波特率 = " + std::to_string(GetParam()) + ", 通讯正常");
  EXPECT_EQ(last[3], "检测完成!");
  EXPECT_FALSE(window->oComm->PortOpen());
  EXPECT_EQ(window->oAC, nullptr);
  EXPECT_EQ(window->PendingRequest, Detecting);
}

INSTANTIATE_TEST_SUITE_P(Rates, AutoFindAtRate, ::testing::Values(300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200));

TEST_F(AutoFindTest, ModuleOnAPortWithoutAnEntryStillSelectsTheRate) {
  Load({1, 2});
  window->ComboPort.SetListIndex(1);
  AddModule(5, 4800);  // plugged in after the window listed its ports
  RunAutoFind();
  EXPECT_EQ(window->ComboPort.ListIndex(), 1);
  EXPECT_EQ(window->Combt.Text(), "4800");
}

TEST_F(AutoFindTest, RunWithoutAnswerWritesATrialPairEachAndChangesNoList) {
  Load({1});
  window->Combt.SetListIndex(6);
  RunAutoFind();
  std::vector<std::string> expected;
  const auto trial = [&](int port, int rate) {
    const std::string where = "COM-" + std::to_string(port) + ", 波特率 = " + std::to_string(rate);
    expected.push_back("开始检测: " + where);
    expected.push_back("完成检测: " + where + ", 通讯超时");
  };
  for (int rate : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200}) trial(1, rate);
  for (int port = 2; port <= 16; ++port) trial(port, 300);
  expected.push_back("检测完成!");
  EXPECT_EQ(MonitorLines(), expected);
  EXPECT_EQ(window->ComboPort.ListIndex(), 0);
  EXPECT_EQ(window->Combt.ListIndex(), 6);
  EXPECT_TRUE(window->Command1.Enabled());
  EXPECT_EQ(window->Timer1->Interval(), 10);
}

TEST_F(AutoFindTest, EveryRunBlanksTheBoxesAndSendsTheSameProbe) {
  Load({1});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    window->CH1.SetText("25.3");
    window->just1.SetText("1.5");
    window->fhGPRSaddr.SetText("7");
    window->bt.SetListIndex(5);
    const std::size_t before = line.record(1).written.size();
    RunAutoFind();
    EXPECT_EQ(window->CH1.Text(), " ");
    EXPECT_EQ(window->just1.Text(), " ");
    EXPECT_EQ(window->fhGPRSaddr.Text(), " ");
    EXPECT_EQ(window->bt.Text(), "300");
    const FrameBytes& written = line.record(1).written;
    ASSERT_GE(written.size(), before + 8);
    EXPECT_EQ(GetHexText(std::span(written).subspan(before, 8)), "00 03 00 00 00 05 84 18");
  }
}

TEST_F(AutoFindTest, EchoOrNoiseIsNotTakenForTheModule) {
  sim::Km36Module& talker = AddModule(1, 9600);
  talker.faults().noReply = true;
  talker.faults().echoRequest = true;  // hears itself: the probe comes back
  sim::Km36Module& noisy = AddModule(2, 9600);
  noisy.faults().truncateReplyTo = 0;  // the noise alone
  noisy.faults().randomNoiseBeforeReply = 9;
  // A good frame of the probe answer's length, but of another function.
  sim::Km36Module& stranger = AddModule(3, 9600);
  FrameBytes otherFunction = {0x00, 0x04, 0x0A, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0};
  GetFrameCRC(otherFunction, 13, otherFunction[13], otherFunction[14]);
  stranger.faults().truncateReplyTo = 0;
  stranger.faults().noiseBeforeReply = otherFunction;
  // The probe answer's shape, function 0x03 and ten bytes of registers, with
  // a CRC that does not match: a corrupted answer.
  sim::Km36Module& corrupted = AddModule(4, 9600);
  FrameBytes badCrc = {0x00, 0x03, 0x0A, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0};
  GetFrameCRC(badCrc, 13, badCrc[13], badCrc[14]);
  badCrc[14] ^= 0x01;
  corrupted.faults().truncateReplyTo = 0;
  corrupted.faults().noiseBeforeReply = badCrc;
  AddModule(5, 19200);
  Load({});
  RunAutoFind();
  EXPECT_EQ(window->ComboPort.Text(), "COM5");
  EXPECT_EQ(window->Combt.Text(), "19200");
  const auto lines = MonitorLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "    00 03 00 00 00 05 84 18"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "    " + GetHexText(otherFunction)), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "    " + GetHexText(badCrc)), lines.end());
  for (int port : {1, 2, 3, 4}) {
    const std::string heard = "完成检测: COM-" + std::to_string(port) + ", 波特率 = 9600, 通讯正常";
    EXPECT_NE(std::find(lines.begin(), lines.end(), heard), lines.end()) << port;
  }
}

TEST_F(AutoFindTest, ClosingTheWindowDuringARunEndsIt) {
  Load({1});
  window->Command1.Press();
  clock.RunForMs(700);  // inside the first trial's wait
  ASSERT_TRUE(line.IsOpen(1));
  window->Unload();
  EXPECT_FALSE(line.IsOpen(1));
  const auto opens = line.record(1).opens;
  clock.RunForMs(60'000);
  EXPECT_EQ(line.record(1).opens, opens);
}

TEST_F(AutoFindTest, AfterARunTheFoundPortOpensAndReadsAsUsual) {
  sim::Km36Module& module = AddModule(2, 38400);
  module.SetTemperature(1, 253);
  Load({1});
  RunAutoFind();
  window->cmdOpenPort.Press();
  ASSERT_TRUE(window->oComm->PortOpen());
  EXPECT_EQ(line.RateOf(2), 38400);
  window->Command8.Press();
  EXPECT_EQ(window->PendingRequest, ReadCh1Temp);
  clock.RunForMs(1000);
  EXPECT_EQ(window->CH1.Text(), "25.3");
}

// A click during a run, at a moment inside the module's own trial: in the
// event pump between the trial's close and its open, in the pump just after
// its probe went out, or while it waits for the answer. The detector owns the
// port until its run ends: the click sends nothing, opens nothing and leaves
// the panel showing the closed port the run leaves behind.
struct ClickDuringRun {
  const char* name;
  Button frmMain::*button;
  bool toldPortClosed;  // a request is refused as with the port closed
};
enum class Moment { PumpBeforeOpen, PumpAfterProbe, Wait };
void PrintTo(const ClickDuringRun& c, std::ostream* os) { *os << c.name; }
void PrintTo(Moment m, std::ostream* os) {
  constexpr const char* kNames[] = {"PumpBeforeOpen", "PumpAfterProbe", "Wait"};
  *os << kNames[static_cast<std::size_t>(m)];
}

class ClicksInTheModulesTrial
    : public AutoFindTest,
      public ::testing::WithParamInterface<std::tuple<ClickDuringRun, Moment>> {};

TEST_P(ClicksInTheModulesTrial, LeaveTheRunItsModuleAndThePanelTheClosedPort) {
  const auto& [click, moment] = GetParam();
  constexpr int32_t kPort = 3;
  constexpr int32_t kRate = 19200;
  sim::Km36Module& module = AddModule(kPort, kRate);
  module.SetTemperature(1, 253);
  Load({1});
  const int settingsWrites = settings.writes;

  // The user takes a while to close a box; events run meanwhile.
  messages.whileOpen = [&] { clock.RunForMs(1500); };
  window->Command1.Press();
  bool inTrial = false;
  int clicks = 0;
  const auto press = [&] {
    ++clicks;
    (window.get()->*click.button).Press();
  };
  Connection atStart = window->oAC->StartDetect.Connect([&](int32_t port, int32_t rate) {
    if (port != kPort || rate != kRate) return;
    inTrial = true;
    if (moment == Moment::PumpBeforeOpen) clock.Post(press);
    if (moment == Moment::Wait) clock.ScheduleAt(clock.NowMicros() + 20'000, press);
  });
  Connection atProbe = window->oComm->OnSend.Connect([&](const cComm::Bytes&) {
    if (moment == Moment::PumpAfterProbe && std::exchange(inTrial, false)) clock.Post(press);
  });
  for (int i = 0; i < 100'000 && !window->Command1.Enabled(); ++i) clock.RunForMs(10);
  ASSERT_TRUE(window->Command1.Enabled());
  ASSERT_EQ(clicks, 1);

  EXPECT_EQ(window->ComboPort.Text(), "COM3");
  EXPECT_EQ(window->Combt.Text(), "19200");
  const auto lines = MonitorLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "完成检测: COM-3, 波特率 = 19200, 通讯正常");
  EXPECT_EQ(lines.back(), "检测完成!");
  for (const std::string& entry : lines) EXPECT_NE(entry.rfind("发送", 0), 0u) << entry;
  // Nothing but probes went out, on either port.
  for (int32_t port : {1, kPort}) {
    const FrameBytes& written = line.record(port).written;
    ASSERT_EQ(written.size() % 8, 0u) << port;
    for (std::size_t at = 0; at < written.size(); at += 8) {
      EXPECT_EQ(GetHexText(std::span(written).subspan(at, 8)), "00 03 00 00 00 05 84 18") << port;
    }
  }
  EXPECT_EQ(module.BaudIndex(), 6);  // still at 19200: no write reached it
  if (click.toldPortClosed) {
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "串口未打开!");
  } else {
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(settings.writes, settingsWrites);
  }
  // The port is closed, and the panel says so.
  EXPECT_FALSE(window->oComm->PortOpen());
  EXPECT_FALSE(line.IsOpen(1));
  EXPECT_FALSE(line.IsOpen(kPort));
  EXPECT_TRUE(window->ComboPort.Enabled());
  EXPECT_TRUE(window->cmdOpenPort.Enabled());
  EXPECT_FALSE(window->cmdClosePort.Enabled());

  window->cmdOpenPort.Press();
  ASSERT_TRUE(window->oComm->PortOpen());
  EXPECT_EQ(line.RateOf(kPort), kRate);
  window->Command8.Press();
  clock.RunForMs(1000);
  EXPECT_EQ(window->CH1.Text(), "25.3");
}

std::string ClickName(const ::testing::TestParamInfo<std::tuple<ClickDuringRun, Moment>>& p) {
  static constexpr std::array<const char*, 3> kMoments = {"InThePumpBeforeTheOpen", "InThePumpAfterTheProbe",
                                                          "InTheWait"};
  return std::string(std::get<0>(p.param).name) + kMoments[static_cast<std::size_t>(std::get<1>(p.param))];
}

INSTANTIATE_TEST_SUITE_P(
    ReadWriteOpen, ClicksInTheModulesTrial,
    ::testing::Combine(::testing::Values(ClickDuringRun{"Read", &frmMain::Command8, true},
                                         ClickDuringRun{"WriteBaudIndex", &frmMain::Command6, true},
                                         ClickDuringRun{"Open", &frmMain::cmdOpenPort, false}),
                       ::testing::Values(Moment::PumpBeforeOpen, Moment::PumpAfterProbe, Moment::Wait)),
    ClickName);

}  // namespace
}  // namespace km36::test
