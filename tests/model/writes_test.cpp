// The write buttons: the frames they put on the line, what the module makes
// of them, and the texts they refuse.
#include <string>
#include <vector>

#include "tests/model/line_fixture.h"

namespace km36::test {
namespace {

// Each test starts with the port open and PendingRequest set to ReadCh2Temp. A button that sends,
// or that finds the port closed, sets it to NoDecode, and one that refuses its input leaves it
// alone, so tests can tell the two apart.
class Writes : public LineFixture {
protected:
  void SetUp() override {
    OpenPort();
    window->PendingRequest = ReadCh2Temp;
  }

  // Clicks the button; the frame that went out.
  Bytes Click(Button frmMain::*button) {
    // Draining both logs before the press means the returned bytes, and the next TakeMonitor, hold
    // only what this press caused. An empty result means nothing went out.
    TakeWritten();
    TakeMonitor();
    (window.get()->*button).Press();
    return TakeWritten();
  }
};

// Offsets are typed in units and sent in tenths, as 16-bit two's complement. For example, "-1.5"
// is -15, which gives FF F1. Halves round to even: "0.25" is 2.5 and gives 2, "0.75" is 7.5 and
// gives 8, "1.25" is 12.5 and gives 12. "-0.04" is -0.4 and gives 0, and "3276.74" is 32767.4 and
// gives 32767, the int16 maximum.
TEST_F(Writes, AnOffsetGoesOutInTenthsHalvesToTheEvenNeighbour) {
  struct Case {
    const char* typed;
    const char* value;  // the two value bytes
    int16_t stored;
  };
  const Case cases[] = {
      {"0", "00 00", 0},          {"-1.5", "FF F1", -15},       {"12.7", "00 7F", 127},
      {"-12.8", "FF 80", -128},   {"0.5", "00 05", 5},          {"0.25", "00 02", 2},
      {"0.75", "00 08", 8},       {"1.25", "00 0C", 12},        {"-0.25", "FF FE", -2},
      {"20", "00 C8", 200},       {"3276.7", "7F FF", 32767},   {"-3276.8", "80 00", -32768},
      {" 1.5 ", "00 0F", 15},     {"+2", "00 14", 20},          {"-0.04", "00 00", 0},
      {"3276.74", "7F FF", 32767}, {".5", "00 05", 5},          {"007", "00 46", 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    window->just1.SetText(c.typed);
    const Bytes sent = Click(&frmMain::Command3);
    // Station 00 with function 06 writes the single register 0x01F5, which is channel 1's offset.
    EXPECT_EQ(sent, WithCrc(Hex(std::string("00 06 01 F5 ") + c.value)));
    Settle();
    EXPECT_EQ(module.Offset(1), c.stored);
    // The module echoes a single write; the echo is only shown.
    EXPECT_EQ(TakeMonitor(), "发送: \r\n" + GetHexText(sent) + "\r\n接收: \r\n" + GetHexText(sent) + "\r\n");
    // The box keeps the text exactly as typed, such as "007" or " 1.5 ", not a reformatted value.
    EXPECT_EQ(window->just1.Text(), c.typed);
    EXPECT_EQ(window->PendingRequest, NoDecode);
  }
}

// These frames spell out their CRC bytes instead of using WithCrc, so a change in the CRC or its
// byte order fails here.
TEST_F(Writes, FramesAsTheConsoleHasAlwaysSentThem) {
  struct Case {
    const char* what;
    Button frmMain::*button;
    TextBox frmMain::*box;
    const char* typed;
    const char* onTheLine;
  };
  const Case cases[] = {
      {"offset 1", &frmMain::Command3, &frmMain::just1, "0", "00 06 01 F5 00 00 99 D5"},
      {"offset 1 negative", &frmMain::Command3, &frmMain::just1, "-1.5", "00 06 01 F5 FF F1 19 A1"},
      {"address", &frmMain::Command21, &frmMain::fhGPRSaddr, "1", "00 06 00 01 00 01 18 1B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (window.get()->*c.box).SetText(c.typed);
    EXPECT_EQ(Click(c.button), Hex(c.onTheLine));
  }
}

// The boxes are not reset between cases, so after channel N's case every channel up to N holds
// N*10+1 tenths and the rest hold 0. For example, after channel 3 ("3.1" is 31, 0x1F) the offsets
// read 11, 21, 31, 0.
TEST_F(Writes, EachOffsetButtonWritesItsOwnChannel) {
  struct Case {
    Button frmMain::*button;
    TextBox frmMain::*box;
    int channel;
    const char* prefix;
  };
  const Case cases[] = {
      {&frmMain::Command3, &frmMain::just1, 1, "00 06 01 F5"},
      {&frmMain::Command13, &frmMain::just2, 2, "00 06 01 F6"},
      {&frmMain::Command15, &frmMain::just3, 3, "00 06 01 F7"},
      {&frmMain::Command17, &frmMain::just4, 4, "00 06 01 F8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    (window.get()->*c.box).SetText(std::to_string(c.channel) + ".1");
    // Every value here is below 256, so the high byte is always 00.
    EXPECT_EQ(Click(c.button), WithCrc(Hex(std::string(c.prefix) + " 00 " + GetHexText(Bytes{uint8_t(c.channel * 10 + 1)}))));
    Settle();
    for (int ch = 1; ch <= 4; ++ch) EXPECT_EQ(module.Offset(ch), ch <= c.channel ? ch * 10 + 1 : 0) << ch;
  }
}

TEST_F(Writes, SetAllWritesTheFourOffsetsInOneFrame) {
  window->just1.SetText("1");
  window->just2.SetText("-1");
  window->just3.SetText("0.5");
  window->just4.SetText("12.7");
  const Bytes sent = Click(&frmMain::Command19);
  // Function 0x10 writes 4 registers (00 04) from 0x01F5 with 8 data bytes (08): 1 gives 00 0A, -1
  // gives FF F6, 0.5 gives 00 05 and 12.7 gives 00 7F, followed by the CRC.
  EXPECT_EQ(sent, Hex("00 10 01 F5 00 04 08 00 0A FF F6 00 05 00 7F 1D 0D"));
  EXPECT_EQ(window->PendingRequest, NoDecode);
  Settle();
  EXPECT_EQ(module.Offset(1), 10);
  EXPECT_EQ(module.Offset(2), -10);
  EXPECT_EQ(module.Offset(3), 5);
  EXPECT_EQ(module.Offset(4), 127);
  // A multiple write is answered with the request's first six bytes and a fresh CRC, not with an
  // echo.
  EXPECT_EQ(TakeMonitor(), "发送: \r\n" + GetHexText(sent) + "\r\n接收: \r\n" +
                               GetHexText(WithCrc(Hex("00 10 01 F5 00 04"))) + "\r\n");
}

// The address is rounded half to even as well: "1.5" and "2.5" both give 2 and "65534.5" gives
// 65534. "-0.4" rounds to 0 and is accepted.
TEST_F(Writes, TheStationAddressGoesOutAsItsTwoBytes) {
  struct Case {
    const char* typed;
    const char* value;
    uint16_t stored;
  };
  const Case cases[] = {
      {"1", "00 01", 1},        {"247", "00 F7", 247},     {"300", "01 2C", 300},   {"1.5", "00 02", 2},
      {"2.5", "00 02", 2},      {"0", "00 00", 0},         {"65535", "FF FF", 65535}, {"65534.5", "FF FE", 65534},
      {"-0.4", "00 00", 0},     {" 258 ", "01 02", 258},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    window->fhGPRSaddr.SetText(c.typed);
    // Register 0x0001 holds the station address.
    EXPECT_EQ(Click(&frmMain::Command21), WithCrc(Hex(std::string("00 06 00 01 ") + c.value)));
    EXPECT_EQ(window->PendingRequest, NoDecode);
    Settle();
    EXPECT_EQ(module.StationAddress(), c.stored);
  }
}

TEST_F(Writes, TheBaudIndexIsTheSelectedPosition) {
  window->bt.SetListIndex(5);
  // The written value is the list position (5), not a rate.
  EXPECT_EQ(Click(&frmMain::Command6), Hex("00 06 00 03 00 05 B8 18"));
  EXPECT_EQ(window->PendingRequest, NoDecode);
  Settle();
  EXPECT_EQ(module.BaudIndex(), 5);

  window->bt.SetListIndex(8);  // "43000" is never written: the list turns it into "9600"
  // Position 8 therefore writes 5, the same value as before.
  EXPECT_EQ(Click(&frmMain::Command6), WithCrc(Hex("00 06 00 03 00 05")));
  Settle();

  window->bt.SetListIndex(11);
  // Position 11 is index 0x0B, which the module takes as 115200 bit/s.
  EXPECT_EQ(Click(&frmMain::Command6), WithCrc(Hex("00 06 00 03 00 0B")));
  Settle();
  EXPECT_EQ(module.BaudIndex(), 11);
  EXPECT_EQ(module.LineRate(), 115200);
}

TEST_F(Writes, TheBaudIndexNeedsASelection) {
  // SetUp selects nothing, so the list starts at -1.
  ASSERT_EQ(window->bt.ListIndex(), -1);
  EXPECT_TRUE(Click(&frmMain::Command6).empty());
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].text, "请先选择\r\n");
  EXPECT_EQ(messages.shown[0].title, "");
  EXPECT_EQ(messages.shown[0].icon, MessageBoxes::Icon::None);
  EXPECT_EQ(TakeMonitor(), "");
  // A missing selection refuses the press before any send, so the pending kind stays.
  EXPECT_EQ(window->PendingRequest, ReadCh2Temp);
}

TEST_F(Writes, ResetOnlyClearsTheOffsetBoxes) {
  for (TextBox* box : {&window->just1, &window->just2, &window->just3, &window->just4}) box->SetText(" ");
  // Command24 sends nothing. It only sets the four offset boxes to "0", even when they were blank.
  EXPECT_TRUE(Click(&frmMain::Command24).empty());
  for (TextBox* box : {&window->just1, &window->just2, &window->just3, &window->just4}) EXPECT_EQ(box->Text(), "0");
  EXPECT_EQ(window->PendingRequest, ReadCh2Temp);
  EXPECT_EQ(TakeMonitor(), "");
  EXPECT_TRUE(messages.shown.empty());
}

// A box that holds no usable number: nothing goes out, the user is told what
// was typed, and the pending kind stays.
TEST_F(Writes, BadTextsSendNothingAndNameTheValue) {
  struct Case {
    Button frmMain::*button;
    TextBox frmMain::*box;
    std::string typed;
  };
  // Some of these parse but fall out of range. "3276.8" is 32768 tenths, one past int16. "1"
  // followed by 400 zeros overflows. For the address, "65535.5" rounds to the even 65536 and
  // "-0.6" rounds to -1.
  const Case cases[] = {
      {&frmMain::Command3, &frmMain::just1, ""},
      {&frmMain::Command13, &frmMain::just2, " "},  // what a read leaves until its answer
      {&frmMain::Command15, &frmMain::just3, "abc"},
      {&frmMain::Command17, &frmMain::just4, "1.2.3"},
      {&frmMain::Command3, &frmMain::just1, "1e3"},
      {&frmMain::Command3, &frmMain::just1, "1,5"},
      {&frmMain::Command3, &frmMain::just1, "--1"},
      {&frmMain::Command3, &frmMain::just1, "3276.8"},    // 32768 tenths
      {&frmMain::Command3, &frmMain::just1, "3276.75"},   // 32767.5, to the even 32768
      {&frmMain::Command3, &frmMain::just1, "-3276.9"},
      {&frmMain::Command3, &frmMain::just1, "1" + std::string(400, '0')},
      {&frmMain::Command21, &frmMain::fhGPRSaddr, " "},
      {&frmMain::Command21, &frmMain::fhGPRSaddr, "65536"},
      {&frmMain::Command21, &frmMain::fhGPRSaddr, "65535.5"},
      {&frmMain::Command21, &frmMain::fhGPRSaddr, "-1"},
      {&frmMain::Command21, &frmMain::fhGPRSaddr, "-0.6"},
      {&frmMain::Command21, &frmMain::fhGPRSaddr, "99999999999"},
      {&frmMain::Command21, &frmMain::fhGPRSaddr, "0x10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Clearing first lets each case count its own single message box.
    messages.shown.clear();
    (window.get()->*c.box).SetText(c.typed);
    EXPECT_TRUE(Click(c.button).empty());
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "输入值无效: “" + c.typed + "”");
    EXPECT_EQ(messages.shown[0].title, "");
    EXPECT_EQ(messages.shown[0].icon, MessageBoxes::Icon::Information);
    EXPECT_EQ(TakeMonitor(), "");
    EXPECT_EQ(window->PendingRequest, ReadCh2Temp);
    (window.get()->*c.box).SetText("0");
  }
}

TEST_F(Writes, SetAllSendsNothingWhenAnyBoxIsBadAndNamesTheFirst) {
  for (int bad = 0; bad < 4; ++bad) {
    SCOPED_TRACE(bad);
    messages.shown.clear();
    TextBox* boxes[] = {&window->just1, &window->just2, &window->just3, &window->just4};
    // For a given bad index, the boxes before it hold "1", the box itself holds "x" plus the
    // index, and the boxes after it hold "?". The later boxes are bad too, so the message must
    // name the first bad box, not every one.
    for (int i = 0; i < 4; ++i) boxes[i]->SetText(i < bad ? "1" : i == bad ? "x" + std::to_string(i) : "?");
    EXPECT_TRUE(Click(&frmMain::Command19).empty());
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "输入值无效: “x" + std::to_string(bad) + "”");
    EXPECT_EQ(window->PendingRequest, ReadCh2Temp);
  }
  // Offset 1 still reads 0, which shows that no case wrote anything.
  EXPECT_EQ(module.Offset(1), 0);
}

TEST_F(Writes, WithThePortClosedEveryWriteTellsTheUserAndStillClearsTheKind) {
  window->cmdClosePort.Press();
  // Selecting position 5 makes Command6 get past its selection check and reach the port check.
  window->bt.SetListIndex(5);
  for (auto button : {&frmMain::Command3, &frmMain::Command13, &frmMain::Command15, &frmMain::Command17,
                      &frmMain::Command19, &frmMain::Command21, &frmMain::Command6}) {
    messages.shown.clear();
    // The kind is reset to ReadCh2Temp before each press, so each button must clear it on its own.
    window->PendingRequest = ReadCh2Temp;
    EXPECT_TRUE(Click(button).empty());
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "串口未打开!");
    EXPECT_EQ(window->PendingRequest, NoDecode);
    EXPECT_EQ(TakeMonitor(), "");
  }
}

TEST_F(Writes, AnOffsetWrittenCanBeReadBack) {
  window->just2.SetText("-3.4");
  Click(&frmMain::Command13);
  Settle();
  window->Command14.Press();
  // Command14 reads channel 2. The box shows " " until the answer arrives, then shows -34 tenths
  // as "-3.4".
  EXPECT_EQ(window->just2.Text(), " ");
  Settle();
  EXPECT_EQ(window->just2.Text(), "-3.4");
}

}  // namespace
}  // namespace km36::test
