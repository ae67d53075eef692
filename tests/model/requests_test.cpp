// The read buttons and the requests' one exit, against the module model.
#include <ostream>
#include <string>
#include <vector>

#include "tests/model/line_fixture.h"

namespace km36::test {
namespace {

// One read button with the request it must write as hex text and the boxes it fills paired with
// their expected texts; name labels the test instance.
struct ReadCase {
  const char* name;
  Button frmMain::*button;
  RequestKind kind;
  const char* onTheLine;
  std::vector<TextBox frmMain::*> boxes;
  std::vector<std::string> shown;  // in the boxes once the answer is handled
};

// gtest prints a failing parameter by its name instead of dumping the raw struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The module holds: temperatures 25.3, 25, error, -0.5; offsets 0.5, -0.5, 0,
// -204.8; station address 258; baud index 5, its rate as it comes.
const std::vector<ReadCase> kReads = {
    {"Ch1Temp", &frmMain::Command8, ReadCh1Temp, "00 03 00 28 00 01 05 D3", {&frmMain::CH1}, {"25.3"}},
    {"Ch2Temp", &frmMain::Command9, ReadCh2Temp, "00 03 00 29 00 01 54 13", {&frmMain::CH2}, {"25"}},
    {"Ch3Temp", &frmMain::Command10, ReadCh3Temp, "00 03 00 2A 00 01 A4 13", {&frmMain::CH3}, {"错误"}},
    {"Ch4Temp", &frmMain::Command11, ReadCh4Temp, "00 03 00 2B 00 01 F5 D3", {&frmMain::CH4}, {"-0.5"}},
    {"AllTemps", &frmMain::Command12, ReadAllTemps, "00 03 00 28 00 04 C5 D0",
     {&frmMain::CH1, &frmMain::CH2, &frmMain::CH3, &frmMain::CH4}, {"25.3", "25", "错误", "-0.5"}},
    {"Ch1Offset", &frmMain::Command2, ReadCh1Offset, "00 03 01 F5 00 01 94 15", {&frmMain::just1}, {"0.5"}},
    {"Ch2Offset", &frmMain::Command14, ReadCh2Offset, "00 03 01 F6 00 01 64 15", {&frmMain::just2}, {"-0.5"}},
    {"Ch3Offset", &frmMain::Command16, ReadCh3Offset, "00 03 01 F7 00 01 35 D5", {&frmMain::just3}, {"0"}},
    {"Ch4Offset", &frmMain::Command18, ReadCh4Offset, "00 03 01 F8 00 01 05 D6", {&frmMain::just4}, {"-204.8"}},
    {"AllOffsets", &frmMain::Command22, ReadAllOffsets, "00 03 01 F5 00 04 54 16",
     {&frmMain::just1, &frmMain::just2, &frmMain::just3, &frmMain::just4}, {"0.5", "-0.5", "0", "-204.8"}},
    {"StationAddress", &frmMain::Command20, ReadStationAddress, "00 03 00 01 00 01 D4 1B", {&frmMain::fhGPRSaddr},
     {"258"}},
    {"BaudIndex", &frmMain::Command7, ReadBaudIndex, "00 03 00 03 00 01 75 DB", {}, {}},
};

// Each instance runs against a module that answers normally, loaded with the values listed above.
class ReadButtons : public LineFixture, public ::testing::WithParamInterface<ReadCase> {
protected:
  void SetUp() override {
    module.SetTemperature(1, 253);
    module.SetTemperature(2, 250);
    module.SetTemperature(3, sim::Km36Module::kChannelError);
    module.SetTemperature(4, -5);
    module.SetOffset(1, 5);
    module.SetOffset(2, -5);
    module.SetOffset(3, 0);
    // For channel 4 the offset is -2048, so it is shown as "-204.8"; only temperatures turn -2048
    // into "错误".
    module.SetOffset(4, -2048);
    // SetRegister reports whether it accepted the write, and the test stops if it did not.
    ASSERT_TRUE(module.SetRegister(sim::Km36Module::kStationAddressRegister, 258));
    OpenPort();
  }
};

TEST_P(ReadButtons, SendTheirRequestAndShowTheValue300MsAfterTheNotice) {
  const ReadCase& c = GetParam();
  if (c.kind == ReadBaudIndex) {
    window->bt.SetListIndex(0);  // so that the answer visibly moves it
  }
  std::vector<uint64_t> changedAtUs;
  std::vector<Connection> watch;
  for (auto box : c.boxes) {
    watch.push_back((window.get()->*box).Changed.Connect([&, box] {
      if ((window.get()->*box).Text() != " ") changedAtUs.push_back(clock.NowMicros());
    }));
  }
  // Every change of bt is recorded, so the baud-index case gets its timing from the list instead
  // of from a box.
  watch.push_back(window->bt.Changed.Connect([&] { changedAtUs.push_back(clock.NowMicros()); }));
  TakeMonitor();

  (window.get()->*c.button).Press();

  // The press blanks the boxes, sets the pending kind and writes the request immediately, before
  // any virtual time passes.
  for (auto box : c.boxes) EXPECT_EQ((window.get()->*box).Text(), " ");
  if (c.kind == ReadBaudIndex) {
    EXPECT_EQ(window->bt.ListIndex(), 0);  // unchanged until the answer
  }
  EXPECT_EQ(window->PendingRequest, c.kind);
  EXPECT_EQ(TakeWritten(), Hex(c.onTheLine));
  EXPECT_EQ(TakeMonitor(), std::string("发送: \r\n") + c.onTheLine + "\r\n");

  Settle();
  ASSERT_EQ(noticesAtUs.size(), 1u);
  ASSERT_FALSE(changedAtUs.empty());
  // The first non-blank change comes 300 ms after the single notice.
  EXPECT_EQ(changedAtUs.front(), noticesAtUs[0] + 300'000);
  for (std::size_t i = 0; i < c.boxes.size(); ++i) EXPECT_EQ((window.get()->*c.boxes[i]).Text(), c.shown[i]);
  if (c.kind == ReadBaudIndex) {
    EXPECT_EQ(window->bt.Text(), "9600");
  }
  // rfind with position 0 succeeds only at the start, so this checks that the new monitor text
  // begins with the reply header.
  EXPECT_EQ(TakeMonitor().rfind("接收: \r\n", 0), 0u);
  EXPECT_EQ(window->PendingRequest, c.kind);  // a decoded reply does not reset it
  EXPECT_TRUE(messages.shown.empty());
}

// Each instance is named after its case, for example All/ReadButtons.Ch1Temp.
INSTANTIATE_TEST_SUITE_P(All, ReadButtons, ::testing::ValuesIn(kReads),
                         [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

class Requests : public LineFixture {};

// With the port never opened, the press still blanks the boxes and records the kind, but it writes
// nothing and logs nothing; it shows one information box with no title.
TEST_F(Requests, WithThePortClosedTheBoxesAreBlankedButNothingIsSent) {
  const std::string monitorBefore = window->txtMonitor.Text();
  window->Command12.Press();
  for (TextBox* box : {&window->CH1, &window->CH2, &window->CH3, &window->CH4}) EXPECT_EQ(box->Text(), " ");
  EXPECT_EQ(window->PendingRequest, ReadAllTemps);
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].text, "串口未打开!");
  EXPECT_EQ(messages.shown[0].title, "");
  EXPECT_EQ(messages.shown[0].icon, MessageBoxes::Icon::Information);
  EXPECT_TRUE(line.record(kPort).written.empty());
  EXPECT_EQ(window->txtMonitor.Text(), monitorBefore);
  Settle();
  EXPECT_EQ(window->CH1.Text(), " ");
}

// The device went away behind an open port: the write fails, and the monitor
// says so instead of showing the frame as sent. Nothing else differs from a
// read that gets no answer.
TEST_F(Requests, AFrameThatCouldNotBeWrittenIsLoggedAsFailed) {
  module.SetTemperature(1, 253);
  OpenPort();
  // The device vanishes while the port object stays open, so the write that follows fails.
  line.Vanish(kPort);
  TakeMonitor();
  window->Command8.Press();
  EXPECT_EQ(TakeMonitor(), "发送失败: \r\n00 03 00 28 00 01 05 D3\r\n");
  EXPECT_TRUE(TakeWritten().empty());
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(window->PendingRequest, ReadCh1Temp);
  EXPECT_EQ(window->CH1.Text(), " ");
  // The failed write closes nothing: the port object still reports open, and the buttons keep
  // their states.
  EXPECT_TRUE(window->oComm->PortOpen());
  EXPECT_TRUE(window->cmdClosePort.Enabled());
  EXPECT_FALSE(window->cmdOpenPort.Enabled());
  Settle();
  EXPECT_TRUE(noticesAtUs.empty());
  EXPECT_EQ(TakeMonitor(), "");
  EXPECT_EQ(window->CH1.Text(), " ");
}

TEST_F(Requests, WithoutAllowMonitorTheRequestGoesOutUnlogged) {
  module.SetTemperature(1, 7);
  OpenPort();
  window->AllowMonitor = false;
  TakeMonitor();
  window->Command8.Press();
  EXPECT_EQ(TakeWritten(), Hex("00 03 00 28 00 01 05 D3"));
  Settle();
  EXPECT_EQ(window->CH1.Text(), "0.7");
  EXPECT_EQ(TakeMonitor(), "");
}

// The first answer is already in the port object when the second request goes out, and the second
// gets no answer of its own. The single notice is then handled with the kind that is pending by
// then, ReadCh2Temp.
TEST_F(Requests, TheLastButtonClickedDecidesHowTheNextAnswerIsRead) {
  module.SetTemperature(1, 253);
  module.SetTemperature(2, 111);
  OpenPort();
  window->Command8.Press();
  clock.RunForMs(60);  // the answer is in, its notice not yet raised
  ASSERT_TRUE(noticesAtUs.empty());
  module.faults().noReply = true;
  window->Command9.Press();
  EXPECT_EQ(window->PendingRequest, ReadCh2Temp);
  // Both requests were written, one after the other, with no answer read in between.
  EXPECT_EQ(TakeWritten(), Hex("00 03 00 28 00 01 05 D3 00 03 00 29 00 01 54 13"));
  Settle();
  EXPECT_EQ(window->CH1.Text(), " ");
  EXPECT_EQ(window->CH2.Text(), "25.3");  // channel 1's answer, read by the later kind
}

// Pressing a read button replaces the Detecting kind, so the next answer is decoded normally.
TEST_F(Requests, AButtonClickedAfterADetectionTakesTheRoadBack) {
  OpenPort();
  window->PendingRequest = Detecting;
  module.SetTemperature(1, -5);
  window->Command8.Press();
  EXPECT_EQ(window->PendingRequest, ReadCh1Temp);
  Settle();
  EXPECT_EQ(window->CH1.Text(), "-0.5");
}

}  // namespace
}  // namespace km36::test
