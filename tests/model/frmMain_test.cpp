// The main window's load, port panel, saved positions, the rule of bt, unload
// and the monitor pane, in virtual time over a scripted serial library.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/model/window_fixture.h"

namespace km36::test {
namespace {

using Icon = MessageBoxes::Icon;

// Returns the list's entries in order, so a test can compare a whole list against a vector in one
// assertion.
std::vector<std::string> Entries(const DropDownList& list) { return list.Items(); }

// Adds access to the fake settings store under the console's application and section names, plus a
// view of the port panel and a way to pick a rate by its text.
class MainWindowTest : public WindowFixture {
protected:
  // A nullopt leaves the key absent, which is how a case stands for a store that never held the
  // value; an engaged value, even an empty string, is written as it stands.
  void Store(const char* key, std::optional<std::string> value) {
    if (value) settings.values[{kAppName, kSettingsSection, key}] = *value;
  }
  // Returns nullopt only when the key is absent, so an absent key and a stored empty string are
  // told apart.
  std::optional<std::string> Stored(const char* key) const {
    const auto it = settings.values.find({kAppName, kSettingsSection, key});
    if (it == settings.values.end()) return std::nullopt;
    return it->second;
  }
  // Port panel as the four flags of ComboPort, cmdOpenPort, cmdClosePort, Command1.
  std::vector<bool> Panel() const {
    // Order matters: each test's expected vectors list the same four controls in this order.
    return {window->ComboPort.Enabled(), window->cmdOpenPort.Enabled(), window->cmdClosePort.Enabled(),
            window->Command1.Enabled()};
  }
  // Selects by matching text rather than by position, so a test names the rate it means; with no
  // match the loop selects nothing and the assertion after it fails the test.
  void SelectRate(const char* rate) {
    for (int32_t i = 0; i < window->Combt.ListCount(); ++i) {
      if (window->Combt.List(i) == rate) {
        ASSERT_TRUE(window->Combt.SetListIndex(i));
      }
    }
    ASSERT_EQ(window->Combt.Text(), rate);
  }
};

// Builds without calling Load, so every value checked here is the constructor's own state.
TEST_F(MainWindowTest, BuiltWithItsControlsTimersAndMonitorText) {
  window = std::make_unique<frmMain>(Platform());

  EXPECT_EQ(window->txtMonitor.Text(), "本软件不支持43000波特率\r\n自动查找功能只能接一个设备\r\n");
  // 43000 is in both rate lists, though the stepping list checked after load leaves it out.
  const std::vector<std::string> rates = {"300",   "600",   "1200",  "2400",  "4800",  "9600",
                                          "19200", "38400", "43000", "56000", "57600", "115200"};
  EXPECT_EQ(Entries(window->Combt), rates);
  EXPECT_EQ(Entries(window->bt), rates);
  // bt starts with nothing selected: position -1 and empty text.
  EXPECT_EQ(window->bt.ListIndex(), -1);
  EXPECT_EQ(window->bt.Text(), "");
  for (const TextBox* box : {&window->just1, &window->just2, &window->just3, &window->just4}) {
    EXPECT_EQ(box->Text(), "0");
  }
  EXPECT_EQ(window->fhGPRSaddr.Text(), "1");
  EXPECT_EQ(window->CH1.Text(), "");
  EXPECT_FALSE(window->Command4.Visible());
  EXPECT_FALSE(window->Command5.Visible());
  EXPECT_TRUE(window->Command23.Visible());
  // Both timers are built disabled with a 300 ms interval.
  EXPECT_FALSE(window->Timer1->Enabled());
  EXPECT_EQ(window->Timer1->Interval(), 300);
  EXPECT_FALSE(window->Timer2->Enabled());
  EXPECT_EQ(window->Timer2->Interval(), 300);
  EXPECT_FALSE(window->timerPCComm->Enabled());
  EXPECT_FALSE(window->AllowMonitor);
  EXPECT_EQ(window->oComm, nullptr);
}

TEST_F(MainWindowTest, LoadWithAnEmptyStoreSelectsTheFirstPortAnd300) {
  serial.existing = {3, 7};
  window = std::make_unique<frmMain>(Platform());
  int portClicks = 0;
  int rateClicks = 0;
  const Connection a = window->ComboPort.Click.Connect([&] { ++portClicks; });
  const Connection b = window->Combt.Click.Connect([&] { ++rateClicks; });
  window->Load();

  // Each entry is "COM" followed by the port number, in the order the scripted library lists the
  // ports.
  EXPECT_EQ(Entries(window->ComboPort), (std::vector<std::string>{"COM3", "COM7"}));
  EXPECT_EQ(window->ComboPort.ListIndex(), 0);
  EXPECT_EQ(window->Combt.Text(), "300");
  EXPECT_EQ(portClicks, 1);  // the program's own choice raises Click like the user's
  EXPECT_EQ(rateClicks, 1);
  EXPECT_TRUE(messages.shown.empty());
  // Load selects the defaults without writing them back to the store.
  EXPECT_EQ(settings.writes, 0);
  EXPECT_TRUE(window->AllowMonitor);
  EXPECT_EQ(window->PendingRequest, NoDecode);
  ASSERT_NE(window->oComm, nullptr);
  EXPECT_NE(window->oAC, nullptr);
  // The twelve rates of the combo minus 43000, which leaves eleven, from 300 up to 115200.
  EXPECT_EQ(window->StepRateList,
            (std::vector<int32_t>{300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200}));
  // Lent to the port object as its receive poll, which waits for an open.
  EXPECT_EQ(window->timerPCComm->Interval(), 50);
  EXPECT_FALSE(window->timerPCComm->Enabled());
  EXPECT_FALSE(window->oComm->PortOpen());
}

// What the store holds, as the console wrote it or as a person edited the
// file by hand, and what load selects of three ports and twelve rates.
struct SavedCase {
  // Names the instantiation, so a failing case reads by its name.
  const char* name;
  // nullopt means the key is absent from the store.
  std::optional<std::string> comPort;
  std::optional<std::string> baudrate;
  // The ListIndex that load is expected to select in ComboPort, with three ports giving positions
  // 0 to 2.
  int32_t portIndex;
  // The expected Combt position, 0 to 11 over the twelve rates.
  int32_t rateIndex;
};

// Lets gtest print a case by its name instead of its raw bytes, some of which are NULs.
void PrintTo(const SavedCase& c, std::ostream* out) { *out << c.name; }

class SavedPositions : public MainWindowTest, public ::testing::WithParamInterface<SavedCase> {};

TEST_P(SavedPositions, SelectTheSavedEntryOrTheFirst) {
  const SavedCase& c = GetParam();
  // Three ports, so the position "3" is one past the last and must fall back to 0.
  serial.existing = {1, 2, 5};
  Store("ComPort", c.comPort);
  Store("Baudrate", c.baudrate);
  CreateAndLoad();

  EXPECT_EQ(window->ComboPort.ListIndex(), c.portIndex);
  EXPECT_EQ(window->Combt.ListIndex(), c.rateIndex);
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(settings.writes, 0);  // load only reads
}

// Only plain decimal digits within range select a saved position: "2" and "11" do, and so do
// "0002" and "011", read as 2 and 11. Any sign, space, fraction, hex, exponent, trailing text,
// overflow, full-width digit or NUL falls back to position 0, as does a value out of range.
INSTANTIATE_TEST_SUITE_P(
    Store, SavedPositions,
    ::testing::Values(SavedCase{"Missing", std::nullopt, std::nullopt, 0, 0},
                      SavedCase{"ThirdPortAndLastRate", "2", "11", 2, 11},
                      SavedCase{"PortPositionAtTheCount", "3", "8", 0, 8},
                      SavedCase{"PositionsFarBeyond", "100", "12", 0, 0},
                      SavedCase{"Negative", "-1", "-1", 0, 0},
                      SavedCase{"NegativeZero", "-0", "-0", 0, 0},
                      SavedCase{"Empty", "", "", 0, 0},
                      SavedCase{"Words", "abc", "COM2", 0, 0},
                      SavedCase{"Fractions", "1.5", "2.0", 0, 0},
                      SavedCase{"SignedAndPadded", "+1", " 2", 0, 0},
                      SavedCase{"HexAndExponent", "0x1", "1e1", 0, 0},
                      SavedCase{"TrailingJunk", "1;", "2 3", 0, 0},
                      SavedCase{"Overflow", "99999999999", "4294967297", 0, 0},
                      SavedCase{"FullWidthDigits", "２", "１", 0, 0},
                      SavedCase{"NulInside", std::string("1\0", 2), std::string("\0", 1), 0, 0},
                      SavedCase{"LeadingZeros", "0002", "011", 2, 11}),
    [](const ::testing::TestParamInfo<SavedCase>& c) { return std::string(c.param.name); });

// No ports are listed here, so load finds none.
TEST_F(MainWindowTest, NoPortShowsTheWarningAndStillRestoresTheRate) {
  Store("ComPort", "1");
  Store("Baudrate", "7");
  CreateAndLoad();

  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].text, "未发现串口!");
  EXPECT_EQ(messages.shown[0].title, "警告");
  EXPECT_EQ(messages.shown[0].icon, Icon::Information);
  EXPECT_EQ(window->ComboPort.ListCount(), 0);
  EXPECT_EQ(window->ComboPort.ListIndex(), -1);
  // The rate position 7 is restored as 38400 even though no port exists.
  EXPECT_EQ(window->Combt.Text(), "38400");

  // The open button then does nothing at all.
  serial.calls.clear();
  // With no port to open, the press calls nothing in the library, saves nothing and leaves
  // RateStep at 0.
  window->cmdOpenPort.Press();
  EXPECT_TRUE(serial.calls.empty());
  EXPECT_EQ(window->RateStep, 0);
  EXPECT_EQ(settings.writes, 0);
  EXPECT_EQ(Stored("ComPort"), "1");
  EXPECT_TRUE(window->Command1.Enabled());
  EXPECT_EQ(Panel(), (std::vector<bool>{true, true, false, true}));
}

// Ports 1, 12 and 100 check that the whole number after "COM" is read: COM12 must open 12, not 1.
TEST_F(MainWindowTest, TheWholeNumberAfterComIsThePortOpened) {
  serial.existing = {1, 12, 100};
  CreateAndLoad();
  ASSERT_EQ(Entries(window->ComboPort), (std::vector<std::string>{"COM1", "COM12", "COM100"}));

  for (const int32_t index : {1, 2}) {
    // Position 1 holds COM12 and position 2 holds COM100.
    const int32_t port = index == 1 ? 12 : 100;
    window->ComboPort.SetListIndex(index);
    SelectRate("9600");
    window->cmdOpenPort.Press();
    EXPECT_TRUE(serial.IsOpen(port)) << port;
    EXPECT_EQ(window->oComm->Settings().PortNumber, port);
    window->cmdClosePort.Press();
    EXPECT_FALSE(serial.IsOpen(port));
  }
}

// Ports 2, 4 and 6: position 2 is COM6 and 115200 is rate position 11.
TEST_F(MainWindowTest, OpenSavesBothPositionsAndStartsThePoll) {
  serial.existing = {2, 4, 6};
  CreateAndLoad();
  window->ComboPort.SetListIndex(2);
  SelectRate("115200");
  window->cmdOpenPort.Press();

  EXPECT_TRUE(serial.IsOpen(6));
  // The store keeps list positions, not the port number 6 or the rate 115200.
  EXPECT_EQ(Stored("ComPort"), "2");
  EXPECT_EQ(Stored("Baudrate"), "11");
  EXPECT_EQ(window->RateStep, 5);
  EXPECT_TRUE(window->timerPCComm->Enabled());
  EXPECT_TRUE(messages.shown.empty());
  // A fresh load picks the saved positions up again.
  window->Unload();
  CreateAndLoad();
  EXPECT_EQ(window->ComboPort.Text(), "COM6");
  EXPECT_EQ(window->Combt.Text(), "115200");
}

// Rates of the list that the port class cannot open: refused before the
// library is asked, with no message, and remembered all the same.
class RateNotInTheTable : public MainWindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RateNotInTheTable, StaysClosedSilentlyAndSavesBothPositions) {
  serial.existing = {1, 2};
  CreateAndLoad();
  window->ComboPort.SetListIndex(1);
  SelectRate(GetParam());
  const int32_t ratePosition = window->Combt.ListIndex();
  // Checks first that the port class itself refuses the rate; the calls are cleared afterwards, so
  // the sio_open count below covers only the press.
  EXPECT_EQ(window->oComm->OpenComm(2, std::stoi(GetParam())), cComm::kRateNotInTable);
  serial.calls.clear();

  window->cmdOpenPort.Press();
  EXPECT_EQ(serial.Count("sio_open"), 0);
  EXPECT_FALSE(window->oComm->PortOpen());
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(Stored("ComPort"), "1");
  EXPECT_EQ(Stored("Baudrate"), std::to_string(ratePosition));
  // Command1 goes off after this refused open just as after a failed one, while the port and open
  // buttons stay on for another try.
  EXPECT_EQ(Panel(), (std::vector<bool>{true, true, false, false}));
  EXPECT_TRUE(window->Combt.Enabled());
}

// The two rates of the list that the port class cannot open.
INSTANTIATE_TEST_SUITE_P(Rates, RateNotInTheTable, ::testing::Values("43000", "56000"));

// The port panel at each moment of the table, Combt enabled throughout.
TEST_F(MainWindowTest, PortPanelFollowsLoadOpenFailedOpenAndClose) {
  serial.existing = {1};
  CreateAndLoad();
  SelectRate("9600");
  // Command1 is on after load and after a close that follows a successful open; any failed open
  // turns it off until then.
  const std::vector<bool> afterLoad{true, true, false, true};
  const std::vector<bool> afterOpen{false, false, true, false};
  const std::vector<bool> afterFailedOpen{true, true, false, false};
  const std::vector<bool> afterClose{true, true, false, true};

  EXPECT_EQ(Panel(), afterLoad);
  window->cmdOpenPort.Press();
  EXPECT_EQ(Panel(), afterOpen);
  EXPECT_TRUE(window->Combt.Enabled());
  window->cmdClosePort.Press();
  EXPECT_EQ(Panel(), afterClose);

  // The library refuses a setting: the open fails and auto-find stays off,
  // also across further failed opens, until an open succeeds and is closed.
  serial.failAt = "sio_ioctl";
  window->cmdOpenPort.Press();
  EXPECT_FALSE(serial.IsOpen(1));
  EXPECT_EQ(Panel(), afterFailedOpen);
  // 9600 is rate position 5, saved even though the open failed.
  EXPECT_EQ(Stored("Baudrate"), "5");
  window->cmdOpenPort.Press();
  EXPECT_EQ(Panel(), afterFailedOpen);
  EXPECT_TRUE(window->Combt.Enabled());
  serial.failAt.clear();
  window->cmdOpenPort.Press();
  EXPECT_EQ(Panel(), afterOpen);
  window->cmdClosePort.Press();
  EXPECT_EQ(Panel(), afterClose);
}

// Pressing a disabled button does nothing, which the library's call record shows.
TEST_F(MainWindowTest, DisabledButtonsTakeNoClick) {
  serial.existing = {1};
  CreateAndLoad();
  SelectRate("9600");
  window->cmdOpenPort.Press();
  ASSERT_TRUE(window->oComm->PortOpen());
  serial.calls.clear();
  window->cmdOpenPort.Press();  // disabled while the port is open
  EXPECT_TRUE(serial.calls.empty());
  window->cmdClosePort.Press();
  window->cmdClosePort.Press();  // disabled again: closes once
  EXPECT_EQ(serial.Count("sio_close"), 1);
}

// The rule turns position 8 (43000) into position 5 (9600) whether the user or the program sets
// it.
TEST_F(MainWindowTest, BtTurns43000Into9600WhoeverSetsIt) {
  serial.existing = {1};
  CreateAndLoad();
  std::vector<int32_t> clicks;
  const Connection seen = window->bt.Click.Connect([&] { clicks.push_back(window->bt.ListIndex()); });

  ASSERT_TRUE(window->bt.SetListIndex(8));
  EXPECT_EQ(window->bt.ListIndex(), 5);
  EXPECT_EQ(window->bt.Text(), "9600");
  // The rule's own setting raises Click once more, which finds 5. The rule
  // connected first, so it ran before this listener saw either click.
  EXPECT_EQ(clicks, (std::vector<int32_t>{5, 5}));

  // Every other position from -1, meaning no selection, up to 11 is kept as set.
  for (int32_t i = -1; i < 12; ++i) {
    if (i == 8) continue;
    ASSERT_TRUE(window->bt.SetListIndex(i));
    EXPECT_EQ(window->bt.ListIndex(), i);
  }
  // Positions outside the list are refused and the selection stays.
  window->bt.SetListIndex(3);
  EXPECT_FALSE(window->bt.SetListIndex(12));
  EXPECT_FALSE(window->bt.SetListIndex(-2));
  EXPECT_FALSE(window->bt.SetListIndex(255));
  EXPECT_EQ(window->bt.ListIndex(), 3);

  // Combt has no such rule.
  ASSERT_TRUE(window->Combt.SetListIndex(8));
  EXPECT_EQ(window->Combt.Text(), "43000");
}

// The weak pointer watches the detector without keeping it alive, so expired() proves nothing
// still shares it after Unload.
TEST_F(MainWindowTest, UnloadWithThePortOpenClosesItAndReleasesBothObjects) {
  serial.existing = {1};
  CreateAndLoad();
  SelectRate("9600");
  window->cmdOpenPort.Press();
  ASSERT_TRUE(serial.IsOpen(1));
  std::weak_ptr<cAutoComm> detector = window->oAC;
  // Lets the 50 ms receive poll tick four times before the window unloads.
  clock.RunForMs(200);

  window->Unload();
  EXPECT_FALSE(serial.IsOpen(1));
  EXPECT_EQ(window->oComm, nullptr);
  EXPECT_TRUE(detector.expired());
  EXPECT_FALSE(window->timerPCComm->Enabled());
  const int closes = serial.Count("sio_close");
  // Nothing ticks any more, and destroying the window closes nothing again.
  clock.RunForMs(1000);
  window.reset();
  EXPECT_EQ(serial.Count("sio_close"), closes);
}

// Sends a request and delivers a scripted reply, so that Timer1 is running towards the reply's
// tick when Unload comes.
TEST_F(MainWindowTest, UnloadWhileAReplyWaitsForItsTickStopsTheWindowsTimers) {
  serial.existing = {1};
  CreateAndLoad();
  SelectRate("9600");
  window->cmdOpenPort.Press();
  window->Command8.Press();
  serial.Deliver({0x00, 0x03, 0x02, 0x00, 0xFD, 0x44, 0x05});
  clock.RunForMs(200);  // noticed: Timer1 runs towards the reply's tick
  ASSERT_TRUE(window->Timer1->Enabled());
  // Enabled by hand, so the test sees Unload stop Timer2 as well.
  window->Timer2->SetEnabled(true);
  window->Unload();
  EXPECT_FALSE(window->Timer1->Enabled());
  EXPECT_FALSE(window->Timer2->Enabled());
  clock.RunForMs(1000);  // no tick reaches the port object that is gone
  // CH1 is left as it stood, so no tick reached the released port object.
  EXPECT_EQ(window->CH1.Text(), " ");
}

// Resets the window without calling Unload: destroying a loaded window closes its open port.
TEST_F(MainWindowTest, DestroyingALoadedWindowUnloadsIt) {
  serial.existing = {1};
  CreateAndLoad();
  SelectRate("9600");
  window->cmdOpenPort.Press();
  window.reset();
  EXPECT_FALSE(serial.IsOpen(1));
}

// ---- monitor pane

class MonitorPaneTest : public MainWindowTest {
protected:
  // Records every append's text and caret flag after load, keeping the connection in a member so
  // that it lasts as long as the fixture.
  void SetUp() override {
    serial.existing = {1};
    CreateAndLoad();
    appended = window->txtMonitor.Appended.Connect([this](std::string_view text, bool caretToEnd) {
      appends.emplace_back(text);
      caretMoves.push_back(caretToEnd);
    });
  }
  // The text the constructor puts in the monitor, the same as checked in the first test.
  std::string Greeting() const { return "本软件不支持43000波特率\r\n自动查找功能只能接一个设备\r\n"; }

  std::vector<std::string> appends;
  std::vector<bool> caretMoves;
  Connection appended;
};

TEST_F(MonitorPaneTest, EveryEntryEndsWithCrLfAndMovesTheCaret) {
  // Each entry gets "\r\n" added, so an empty entry becomes a lone line break.
  window->AppendMonitor("发送: \r\n00 03 00 28 00 01 05 D3");
  window->AppendMonitor("");
  EXPECT_EQ(window->txtMonitor.Text(), Greeting() + "发送: \r\n00 03 00 28 00 01 05 D3\r\n\r\n");
  // Reported as appends, so that a view adds them without rewriting the pane.
  EXPECT_EQ(appends, (std::vector<std::string>{"发送: \r\n00 03 00 28 00 01 05 D3\r\n", "\r\n"}));
  EXPECT_EQ(caretMoves, (std::vector<bool>{true, true}));
}

// The clear button leaves a single space, and the next entry follows it with no separator.
TEST_F(MonitorPaneTest, ClrLeavesOneSpaceAheadOfTheNextEntry) {
  window->Command23.Press();
  EXPECT_EQ(window->txtMonitor.Text(), " ");
  window->AppendMonitor("检测完成!");
  EXPECT_EQ(window->txtMonitor.Text(), " 检测完成!\r\n");
}

// Text the user typed without a line break is kept, and the entry follows it on the same line.
TEST_F(MonitorPaneTest, TypedTextStaysAheadOfTheNextEntry) {
  window->txtMonitor.SetTextFromUser(Greeting() + "note");
  window->AppendMonitor("接收: ");
  EXPECT_EQ(window->txtMonitor.Text(), Greeting() + "note接收: \r\n");
}

// No trimming: 10,000 entries of 1,000 characters add 10,000 × 1,002 = 10,020,000 characters after
// the greeting.
TEST_F(MonitorPaneTest, KeepsEveryEntryWithoutBound) {
  const std::string entry(1000, 'x');
  for (int i = 0; i < 10'000; ++i) window->AppendMonitor(entry);
  EXPECT_EQ(window->txtMonitor.Text().size(), Greeting().size() + 10'000 * (entry.size() + 2));
}

}  // namespace
}  // namespace km36::test
