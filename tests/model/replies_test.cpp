// The reply road: notice, one-shot delay, the frame tests and the decoding,
// with frames put on the line by hand after a real read request.
#include <algorithm>
#include <cstdio>
#include <locale>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "autodetect/cAutoComm.h"
#include "tests/model/line_fixture.h"

namespace km36::test {
namespace {

// The module stays silent: the test puts the answer on the line itself.
class ReplyRoad : public LineFixture {
protected:
  // The port is opened at 9600 bit/s before the fault is set, so OpenPort itself runs against a
  // normal module; every read after this point goes unanswered unless the test injects bytes.
  void SetUp() override {
    OpenPort();
    module.faults().noReply = true;
  }

  // Clicks a read button, then `frame` arrives and is handled.
  void AskAndAnswer(Button frmMain::*button, const Bytes& frame) {
    (window.get()->*button).Press();
    // The request bytes and its "发送" monitor entry are discarded here, so the checks that follow
    // see only what the injected reply caused.
    TakeWritten();
    TakeMonitor();
    // The frame starts at the current virtual time, right after the press, so it arrives while
    // that button's request kind is pending.
    Inject(frame);
    // Two seconds is far beyond the 300 ms between a notice and its handling measured below, so
    // the reply has been decoded or refused by the time this returns.
    Settle();
  }

  // The entry a handled frame leaves in the monitor is the "接收" header, CRLF, the hex text and
  // CRLF; for 00 03 02 00 FD 44 05 that is "接收: \r\n00 03 02 00 FD 44 05\r\n".
  std::string ReceivedEntry(const Bytes& frame) { return "接收: \r\n" + GetHexText(frame) + "\r\n"; }
};

// One decoding case: a read button, the answer given to it as hex text, and the boxes it fills
// with the text expected in each, paired by position.
struct Decoded {
  Button frmMain::*button;
  const char* frame;
  std::vector<TextBox frmMain::*> boxes;
  std::vector<std::string> shown;
};

// Data words are signed 16-bit tenths: 00 FD is 253 and shows "25.3", FF FB is -5 and shows
// "-0.5", and 00 FA is 250 and shows "25" with no ".0". F8 00 is -2048, which shows "错误" for a
// temperature but "-204.8" for an offset. Address reads show the word unsigned: 01 02 is 258 and
// FF FF is 65535.
TEST_F(ReplyRoad, AnswersOfTheRightShapeAreDecodedByTheirKind) {
  const Decoded cases[] = {
      {&frmMain::Command8, "00 03 02 00 FD 44 05", {&frmMain::CH1}, {"25.3"}},
      {&frmMain::Command9, "00 03 02 00 FD 44 05", {&frmMain::CH2}, {"25.3"}},
      {&frmMain::Command10, "00 03 02 00 FD 44 05", {&frmMain::CH3}, {"25.3"}},
      {&frmMain::Command11, "00 03 02 00 FD 44 05", {&frmMain::CH4}, {"25.3"}},
      {&frmMain::Command8, "00 03 02 F8 00 C6 44", {&frmMain::CH1}, {"错误"}},
      {&frmMain::Command2, "00 03 02 F8 00 C6 44", {&frmMain::just1}, {"-204.8"}},
      {&frmMain::Command8, "00 03 02 FF FB 85 F7", {&frmMain::CH1}, {"-0.5"}},
      {&frmMain::Command8, "00 03 02 00 05 45 87", {&frmMain::CH1}, {"0.5"}},
      {&frmMain::Command8, "00 03 02 00 FA 05 C7", {&frmMain::CH1}, {"25"}},
      {&frmMain::Command8, "00 03 02 00 00 85 84", {&frmMain::CH1}, {"0"}},
      {&frmMain::Command8, "00 03 02 7F FF E5 F4", {&frmMain::CH1}, {"3276.7"}},
      {&frmMain::Command8, "00 03 02 80 00 E4 44", {&frmMain::CH1}, {"-3276.8"}},
      {&frmMain::Command18, "00 03 02 80 00 E4 44", {&frmMain::just4}, {"-3276.8"}},
      {&frmMain::Command12, "00 03 08 00 FD 00 FA F8 00 FF FB 54 E3",
       {&frmMain::CH1, &frmMain::CH2, &frmMain::CH3, &frmMain::CH4}, {"25.3", "25", "错误", "-0.5"}},
      {&frmMain::Command22, "00 03 08 00 05 FF FB 00 00 F8 00 76 30",
       {&frmMain::just1, &frmMain::just2, &frmMain::just3, &frmMain::just4}, {"0.5", "-0.5", "0", "-204.8"}},
      {&frmMain::Command20, "00 03 02 01 02 05 D5", {&frmMain::fhGPRSaddr}, {"258"}},
      {&frmMain::Command20, "00 03 02 FF FF 84 34", {&frmMain::fhGPRSaddr}, {"65535"}},
      {&frmMain::Command20, "00 03 02 00 01 44 44", {&frmMain::fhGPRSaddr}, {"1"}},
  };
  // Every case presses its button again, which puts a single space back into its boxes, so each
  // expected value must come from this case's frame alone.
  for (const Decoded& c : cases) {
    SCOPED_TRACE(c.frame);
    AskAndAnswer(c.button, Hex(c.frame));
    for (std::size_t i = 0; i < c.boxes.size(); ++i) EXPECT_EQ((window.get()->*c.boxes[i]).Text(), c.shown[i]);
    EXPECT_EQ(TakeMonitor(), ReceivedEntry(Hex(c.frame)));
    // ReplyFrame holds exactly the bytes the road took for this reply, here the whole injected
    // frame.
    EXPECT_EQ(window->ReplyFrame, Hex(c.frame));
  }
  // ReplyCrcOk is checked once, after the loop, so it speaks for the last frame only.
  EXPECT_TRUE(window->ReplyCrcOk);
}

// The baud index is taken from the data's low byte: 0B selects entry 11, 08 lands on entry 5, 0C
// lies past the list and is refused, and 01 05 selects 5 because its high byte is ignored.
TEST_F(ReplyRoad, ABaudIndexSelectsItsEntryThroughTheListsRule) {
  struct Case {
    const char* frame;
    int32_t selected;
  };
  const Case cases[] = {
      {"00 03 02 00 0B C4 43", 11},  // "115200"
      {"00 03 02 00 08 84 42", 5},   // "43000" becomes "9600"
      {"00 03 02 00 0C 85 81", 2},   // past the list: refused
      {"00 03 02 01 05 44 17", 5},   // the high byte plays no part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    // Resetting to entry 2 before every case makes a refused index visible: the selection simply
    // stays at 2.
    window->bt.SetListIndex(2);
    AskAndAnswer(&frmMain::Command7, Hex(c.frame));
    EXPECT_EQ(window->bt.ListIndex(), c.selected);
    EXPECT_EQ(TakeMonitor(), ReceivedEntry(Hex(c.frame)));
  }
}

// A frame that passes the CRC test but is no answer to the pending read
// changes nothing: the boxes keep the single space the button put there. Its
// monitor entry is written all the same.
TEST_F(ReplyRoad, FramesOfAnotherShapeLeaveTheBoxesBlank) {
  // These box lists are shared by the cases that read all four channels.
  const std::vector<TextBox frmMain::*> temps = {&frmMain::CH1, &frmMain::CH2, &frmMain::CH3, &frmMain::CH4};
  const std::vector<TextBox frmMain::*> offsets = {&frmMain::just1, &frmMain::just2, &frmMain::just3,
                                                   &frmMain::just4};
  struct Case {
    const char* what;
    Button frmMain::*button;
    std::vector<TextBox frmMain::*> boxes;
    Bytes frame;
  };
  // Frames built with WithCrc get a CRC that passes, so only their shape is under test; "00 83 02
  // 91 31" carries function byte 83 in place of 03.
  const Case cases[] = {
      {"three bytes", &frmMain::Command8, {&frmMain::CH1}, Hex("00 BF 40")},
      {"one register for four", &frmMain::Command12, temps, Hex("00 03 02 00 FD 44 05")},
      {"one register for four offsets", &frmMain::Command22, offsets, Hex("00 03 02 00 FD 44 05")},
      {"four registers for one", &frmMain::Command8, {&frmMain::CH1}, Hex("00 03 08 00 FD 00 FA F8 00 FF FB 54 E3")},
      {"exception for a temperature", &frmMain::Command8, {&frmMain::CH1}, Hex("00 83 02 91 31")},
      {"exception for the address", &frmMain::Command20, {&frmMain::fhGPRSaddr}, Hex("00 83 02 91 31")},
      {"exception for all offsets", &frmMain::Command22, offsets, Hex("00 83 02 91 31")},
      {"byte count too large", &frmMain::Command8, {&frmMain::CH1}, WithCrc(Hex("00 03 04 00 FD"))},
      {"byte count too small", &frmMain::Command12, temps, WithCrc(Hex("00 03 06 00 FD 00 FA F8 00 FF FB"))},
      {"one byte too many", &frmMain::Command11, {&frmMain::CH4}, WithCrc(Hex("00 03 02 00 FD 00"))},
      {"one byte too few", &frmMain::Command20, {&frmMain::fhGPRSaddr}, WithCrc(Hex("00 03 02 01"))},
      {"another function", &frmMain::Command2, {&frmMain::just1}, WithCrc(Hex("00 04 02 00 FD"))},
      {"an echo of the request", &frmMain::Command20, {&frmMain::fhGPRSaddr}, Hex("00 03 00 01 00 01 D4 1B")},
      {"a write's answer", &frmMain::Command2, {&frmMain::just1}, Hex("00 06 01 F5 00 05 59 D6")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AskAndAnswer(c.button, c.frame);
    // A single space is what the press left, so it proves that nothing was written into the box
    // afterwards.
    for (auto box : c.boxes) EXPECT_EQ((window.get()->*box).Text(), " ");
    EXPECT_EQ(TakeMonitor(), ReceivedEntry(c.frame));
  }
  // The last case's frame passed the CRC test, so its refusal came from its shape, not its
  // checksum.
  EXPECT_TRUE(window->ReplyCrcOk);

  // A baud-index read also refuses an exception reply, an answer with one data byte, and one with
  // four data bytes; the selection stays at 3 each time.
  for (const Bytes& frame : {Hex("00 83 02 91 31"), WithCrc(Hex("00 03 02 00")), WithCrc(Hex("00 03 04 00 0B 00 00"))}) {
    window->bt.SetListIndex(3);
    AskAndAnswer(&frmMain::Command7, frame);
    EXPECT_EQ(window->bt.ListIndex(), 3) << GetHexText(frame);
  }
}

// The cases are a correct frame with its two CRC bytes swapped, frames one and two bytes long, and
// a frame missing its last byte.
TEST_F(ReplyRoad, FramesThatFailTheCrcTestLeaveNoTrace) {
  const Bytes cases[] = {
      Hex("00 03 02 00 FD 05 44"),  // CRC bytes swapped
      Hex("00"),
      Hex("00 03"),
      Hex("00 03 02 00 FD 44"),  // cut short
  };
  for (const Bytes& frame : cases) {
    SCOPED_TRACE(GetHexText(frame));
    AskAndAnswer(&frmMain::Command8, frame);
    EXPECT_EQ(window->CH1.Text(), " ");
    // A failed CRC test writes no monitor entry at all, unlike a refused shape.
    EXPECT_EQ(TakeMonitor(), "");
    // ReplyFrame still shows what was collected, even though nothing was decoded from it.
    EXPECT_EQ(window->ReplyFrame, frame);
    EXPECT_EQ(window->oComm->DataLen(), 0);  // consumed all the same
  }
  // The flag is false after the last frame, which failed the CRC test.
  EXPECT_FALSE(window->ReplyCrcOk);

  // A notice with nothing collected: the stale byte is dropped too.
  window->oComm_OnComm();
  // Calling the notice handler directly starts the same 300 ms delay a real notice does;
  // afterwards ReplyFrame is one byte long and the monitor stays empty.
  clock.RunForMs(300);
  EXPECT_EQ(window->ReplyFrame.size(), 1u);
  EXPECT_EQ(TakeMonitor(), "");
}

// The kind is set directly, without a button press, so the boxes keep their loaded texts and any
// change to them would come from the reply.
TEST_F(ReplyRoad, AWriteAnswerIsOnlyShown) {
  window->PendingRequest = NoDecode;
  // The three box texts are joined into one snapshot, so a change to any of them shows up in a
  // single comparison.
  const std::string before = window->just1.Text() + window->CH1.Text() + window->fhGPRSaddr.Text();
  TakeMonitor();
  Inject(Hex("00 06 01 F5 00 05 59 D6"));
  Settle();
  EXPECT_EQ(window->just1.Text() + window->CH1.Text() + window->fhGPRSaddr.Text(), before);
  EXPECT_EQ(TakeMonitor(), "接收: \r\n00 06 01 F5 00 05 59 D6\r\n");
}

// A decoded reply leaves the pending kind in place, so a second frame that nobody asked for is
// decoded into CH1 as well and replaces the typed text.
TEST_F(ReplyRoad, ASecondGoodFrameIsDecodedAgain) {
  AskAndAnswer(&frmMain::Command8, Hex("00 03 02 00 FD 44 05"));
  EXPECT_EQ(window->CH1.Text(), "25.3");
  window->CH1.SetText("typed");
  Inject(Hex("00 03 02 00 05 45 87"));
  Settle();
  EXPECT_EQ(window->CH1.Text(), "0.5");
  EXPECT_EQ(window->PendingRequest, ReadCh1Temp);
}

// The road takes what the port object collected whether the port is still
// open or not: an answer read before "关闭" is shown all the same.
TEST_F(ReplyRoad, AnAnswerReadBeforeTheCloseIsDecodedAfterIt) {
  // Because noReply is set, this request goes unanswered and the injected frame is the only reply.
  window->Command8.Press();
  Inject(Hex("00 03 02 00 FD 44 05"));
  clock.RunForMs(60);  // read by the poll, not yet noticed
  // At 60 ms the frame has been polled into the port object, but no notice has been raised yet.
  ASSERT_TRUE(noticesAtUs.empty());
  window->cmdClosePort.Press();
  ASSERT_FALSE(window->oComm->PortOpen());
  TakeMonitor();
  // The notice and the 300 ms delay both run after the close, and the frame collected before it is
  // decoded all the same.
  Settle();
  EXPECT_EQ(window->CH1.Text(), "25.3");
  EXPECT_EQ(TakeMonitor(), ReceivedEntry(Hex("00 03 02 00 FD 44 05")));
}

// Polls run every 50 ms, counted from the moment the port was opened. For example, if 20 ms have
// passed since the last poll, the first piece starts 31 ms from now, 1 ms after the next poll. The
// second piece comes 200 ms later, a whole number of periods, so it is read at the same phase.
TEST_F(ReplyRoad, AReplyInTwoPiecesIsHandledOnce300MsAfterTheSecondNotice) {
  window->Command8.Press();
  // Just after a poll, so that both pieces are read at the same phase.
  const uint64_t sincePolls = (clock.NowMicros() - openedAtUs) % 50'000;
  const uint64_t first = clock.NowMicros() + (50'000 - sincePolls) + 1'000;
  InjectAt(first, Hex("00 03 02"));
  InjectAt(first + 200'000, Hex("00 FD 44 05"));
  std::vector<uint64_t> changed;
  // The watch is connected after the press, so the press's own blanking of CH1 is not counted.
  auto watch = window->CH1.Changed.Connect([&] { changed.push_back(clock.NowMicros()); });
  TakeMonitor();
  Settle();
  // Each piece raises its own notice, but only one change follows. It comes 300 ms after the
  // second notice, so the first notice never led to a handling of its own.
  ASSERT_EQ(noticesAtUs.size(), 2u);
  EXPECT_EQ(noticesAtUs[1] - noticesAtUs[0], 200'000u);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], noticesAtUs[1] + 300'000);
  EXPECT_EQ(window->CH1.Text(), "25.3");
  EXPECT_EQ(TakeMonitor(), "接收: \r\n00 03 02 00 FD 44 05\r\n");
}

// While a detection owns the port, the notice is raised but the window neither starts its timer
// nor reads the collected bytes.
TEST_F(ReplyRoad, StandsStillWhileADetectionOwnsThePort) {
  window->CH1.SetText("kept");
  window->PendingRequest = Detecting;
  TakeMonitor();
  Inject(Hex("00 03 02 00 FD 44 05"));
  Settle();
  ASSERT_EQ(noticesAtUs.size(), 1u);
  EXPECT_FALSE(window->Timer1->Enabled());
  EXPECT_EQ(window->oComm->DataLen(), 7);  // left for the detector

  // The detector drives the timer; its ticks leave the setting alone and
  // take nothing.
  window->Timer1->SetInterval(10);
  // Three ticks at 10 ms fit into 35 ms; after them the timer is still on, still at 10 ms, and the
  // seven bytes are still in the port object.
  window->Timer1->SetEnabled(true);
  clock.RunForMs(35);
  EXPECT_TRUE(window->Timer1->Enabled());
  EXPECT_EQ(window->Timer1->Interval(), 10);
  EXPECT_EQ(window->oComm->DataLen(), 7);
  EXPECT_EQ(window->CH1.Text(), "kept");
  EXPECT_EQ(TakeMonitor(), "");
}

class AfterDetection : public LineFixture {};

// A run over ports 1 to 16 that hears nothing leaves Timer1 off at 10 ms; the
// road keeps that interval afterwards. The run reaching its end also shows
// that the window's tick handler leaves the detector's setting in place.
TEST_F(AfterDetection, RepliesAreHandledTheIntervalTheDetectorLeftAfterTheirNotice) {
  // With no replies at all, the detector tries each port without hearing anything.
  module.faults().noReply = true;
  window->PendingRequest = Detecting;
  // The detector runs on the test's virtual clock, so the whole run below takes no real time.
  auto detector = std::make_shared<cAutoComm>(clock);
  bool done = false;
  auto allOk = detector->AllOK.Connect([&] { done = true; });
  // The detector drives the window's own port object and Timer1 and sends a read request, with its
  // CRC appended, as its probe.
  detector->InitComm(*window->oComm, *window->Timer1, WithCrc(Hex("00 03 00 00 00 05")));
  detector->StartAutoDetect();
  while (!done && clock.NowMs() < 3'600'000) clock.RunForMs(100);
  ASSERT_TRUE(done) << "the detection stalled";
  // After a run over ports 1 to 16 that hears nothing, the port number has moved on to 17.
  EXPECT_EQ(detector->ComPort(), 17);
  detector->Release();
  EXPECT_FALSE(window->Timer1->Enabled());
  EXPECT_EQ(window->Timer1->Interval(), 10);

  // From here on the module answers again, holding 253 for channel 1, which is shown as "25.3".
  module.faults().noReply = false;
  module.SetTemperature(1, 253);
  OpenPort();
  std::vector<uint64_t> changed;
  // Only non-blank texts are recorded, so the blanking done by the press does not count.
  auto watch = window->CH1.Changed.Connect([&] {
    if (window->CH1.Text() != " ") changed.push_back(clock.NowMicros());
  });
  // Notices raised during the detection are dropped, so that only the read's own notice is
  // counted.
  noticesAtUs.clear();
  window->Command8.Press();
  Settle();
  ASSERT_EQ(noticesAtUs.size(), 1u);
  ASSERT_EQ(changed.size(), 1u);
  // The answer is handled 10 ms after its notice, the interval the detector left behind, not the
  // 300 ms seen after a fresh load.
  EXPECT_EQ(changed[0], noticesAtUs[0] + 10'000);
  EXPECT_EQ(window->CH1.Text(), "25.3");
}

// Thousands of reads and some writes on a line where the module mixes noise,
// echoes, exception replies, truncated, split and late answers in between good
// ones. A box shows either the single space of its read or the value the
// module holds; no other box moves.
class HostileLine : public LineFixture {};

TEST_F(HostileLine, NoBoxEverShowsAValueTheModuleDidNotHold) {
  // Selects how the expected text is derived from a register value.
  enum class Shown { Temperature, Offset, Address, BaudIndex };
  struct Read {
    Button frmMain::*button;
    std::vector<TextBox frmMain::*> boxes;
    uint16_t firstRegister;
    Shown shown;
  };
  // A read's box i is filled from register firstRegister + i; for example, the four-temperature
  // read fills CH3 from 0x28 + 2 = 0x2A. The baud-index read fills no box and is judged through
  // bt.
  const std::vector<Read> reads = {
      {&frmMain::Command8, {&frmMain::CH1}, 0x28, Shown::Temperature},
      {&frmMain::Command9, {&frmMain::CH2}, 0x29, Shown::Temperature},
      {&frmMain::Command10, {&frmMain::CH3}, 0x2A, Shown::Temperature},
      {&frmMain::Command11, {&frmMain::CH4}, 0x2B, Shown::Temperature},
      {&frmMain::Command12, {&frmMain::CH1, &frmMain::CH2, &frmMain::CH3, &frmMain::CH4}, 0x28, Shown::Temperature},
      {&frmMain::Command2, {&frmMain::just1}, 0x1F5, Shown::Offset},
      {&frmMain::Command14, {&frmMain::just2}, 0x1F6, Shown::Offset},
      {&frmMain::Command16, {&frmMain::just3}, 0x1F7, Shown::Offset},
      {&frmMain::Command18, {&frmMain::just4}, 0x1F8, Shown::Offset},
      {&frmMain::Command22, {&frmMain::just1, &frmMain::just2, &frmMain::just3, &frmMain::just4}, 0x1F5,
       Shown::Offset},
      {&frmMain::Command20, {&frmMain::fhGPRSaddr}, 0x01, Shown::Address},
      {&frmMain::Command7, {}, 0x03, Shown::BaudIndex},
  };
  const std::vector<TextBox frmMain::*> allBoxes = {&frmMain::CH1,   &frmMain::CH2,   &frmMain::CH3,
                                                    &frmMain::CH4,   &frmMain::just1, &frmMain::just2,
                                                    &frmMain::just3, &frmMain::just4, &frmMain::fhGPRSaddr};
  // The expected text is computed from what the module holds right now. A temperature of -2048
  // shows "错误", other temperatures and all offsets show signed tenths, and the address shows the
  // raw unsigned word.
  const auto textOf = [&](uint16_t reg, Shown shown) {
    const uint16_t raw = module.Register(reg).value();
    const auto value = static_cast<int16_t>(raw);
    switch (shown) {
      case Shown::Temperature: return value == -2048 ? std::string("错误") : TenthsText(value);
      case Shown::Offset: return TenthsText(value);
      default: return std::to_string(raw);
    }
  };

  // Every change of a box is judged the moment it happens: a wrong value
  // that a later good answer overwrites counts as well.
  const Read* current = nullptr;
  bool typing = false;  // the test's own changes
  std::vector<std::string> wrong;
  std::vector<Connection> watches;
  for (auto box : allBoxes) {
    // Changes made by the test itself are ignored. Any other change must happen while a read is
    // pending and to one of that read's boxes, and it must be either the blank space or the text
    // of the matching register.
    watches.push_back((window.get()->*box).Changed.Connect([&, box] {
      if (typing) return;
      const std::string& now = (window.get()->*box).Text();
      if (current == nullptr) {
        wrong.push_back("no read pending, yet a box moved to " + now);
        return;
      }
      const auto at = std::find(current->boxes.begin(), current->boxes.end(), box);
      if (at == current->boxes.end()) {
        wrong.push_back("a box the read does not fill moved to " + now);
      } else if (now != " ") {
        const auto reg = static_cast<uint16_t>(current->firstRegister + (at - current->boxes.begin()));
        if (now != textOf(reg, current->shown)) wrong.push_back(now + " instead of " + textOf(reg, current->shown));
      }
    }));
  }
  // The baud list may move only onto the index the module actually holds.
  watches.push_back(window->bt.Changed.Connect([&] {
    if (!typing && window->bt.ListIndex() != module.BaudIndex()) wrong.push_back("bt moved");
  }));

  OpenPort();
  // A fixed seed makes every run repeat the same rounds, so a failing round number points to the
  // same situation each time.
  std::mt19937 random(0x4B4D3336);
  // Returns a value from 0 to n - 1.
  const auto below = [&](uint32_t n) { return static_cast<int32_t>(random() % n); };
  int decoded = 0;
  int blank = 0;
  constexpr int kRounds = 4000;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int ch = 1; ch <= 4; ++ch) {
      // About one value in eight is the channel-error value, so the "错误" path is exercised
      // regularly.
      module.SetTemperature(ch, below(8) == 0 ? int16_t(-2048) : static_cast<int16_t>(random()));
      module.SetOffset(ch, static_cast<int16_t>(random()));
    }
    module.SetRegister(sim::Km36Module::kStationAddressRegister, static_cast<uint16_t>(random()));

    sim::Km36Module::Faults faults;
    // There are nine outcomes: a clean answer, an echo, noise before the reply, an exception, a
    // truncated reply, a split reply, silence, a flood, and a late answer. The flood sets no fault
    // flag and comes from the module at a random moment.
    switch (below(9)) {
      case 0: break;
      case 1:
        faults.echoRequest = true;
        faults.extraDelayUs = static_cast<uint64_t>(below(800'000));
        break;
      case 2:
        faults.randomNoiseBeforeReply = 1 + below(40);
        faults.noiseGapUs = static_cast<uint64_t>(below(800'000));
        break;
      case 3: faults.exceptionCode = static_cast<uint8_t>(1 + below(4)); break;
      case 4: faults.truncateReplyTo = below(14); break;
      case 5:
        faults.splitReplyAfter = 1 + below(12);
        faults.splitGapUs = static_cast<uint64_t>(below(800'000));
        break;
      case 6: faults.noReply = true; break;
      case 7: module.FloodAt(clock.NowMicros() + static_cast<uint64_t>(below(600'000)), 1 + below(60)); break;
      default: faults.extraDelayUs = static_cast<uint64_t>(below(400'000)); break;
    }
    module.SetFaults(faults);

    typing = true;
    window->bt.SetListIndex(below(8));  // anything but the index the module holds
    // About one round in ten is a write instead of a read; its answer must move no box.
    if (below(10) == 0) {
      // A write: its answer is never decoded, so no box moves.
      for (auto box : {&frmMain::just1, &frmMain::just2, &frmMain::just3, &frmMain::just4}) {
        (window.get()->*box).SetText(TenthsText(static_cast<int16_t>(random())));
      }
      typing = false;
      window->Command19.Press();
      Settle();
      ASSERT_TRUE(wrong.empty()) << wrong.front();
      continue;
    }
    typing = false;

    const Read& read = reads[static_cast<std::size_t>(below(uint32_t(reads.size())))];
    // The pending read is published before the press, so the watches know which boxes may change
    // while it runs.
    current = &read;
    (window.get()->*read.button).Press();
    Settle();
    // Clearing it means any change arriving between rounds is recorded as wrong.
    current = nullptr;
    ASSERT_TRUE(wrong.empty()) << wrong.front();
    // Each box of the read counts once, either as blank or as decoded.
    for (auto box : read.boxes) ++((window.get()->*box).Text() == " " ? blank : decoded);
  }
  // Both outcomes occurred often, so the checks above were not idle.
  EXPECT_GT(decoded, kRounds / 4);
  EXPECT_GT(blank, kRounds / 4);
  // More than 1000 blank and decoded boxes, and more than 2000 answers, show that both faults and
  // good replies really occurred.
  EXPECT_GT(module.counters().answered, uint32_t(kRounds / 2));
}

// Every signed 16-bit value is compared with printf's "%.1f" of a tenth of it, with a trailing
// ".0" dropped; for example, 250 gives "25.0", which becomes "25", and -5 gives "-0.5".
TEST(TenthsText, MatchesTheGeneralNumberFormForEveryRegisterValue) {
  for (int32_t v = -32768; v <= 32767; ++v) {
    char reference[32];
    std::snprintf(reference, sizeof reference, "%.1f", v / 10.0);
    std::string expected = reference;
    if (expected.ends_with(".0")) expected.resize(expected.size() - 2);
    if (expected == "-0") expected = "0";
    ASSERT_EQ(TenthsText(static_cast<float>(v)), expected) << v;
  }
}

// The global locale uses a comma as the decimal point and groups digits by three with dots, so a
// formatter that followed it would give "3.276,7". The previous locale is restored before the
// comparison, so a failure cannot leave it in place.
TEST(TenthsText, KeepsThePointUnderALocaleThatUsesAComma) {
  struct Comma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  // std::locale takes ownership of the new facet, so it is not deleted here.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
  const std::string text = TenthsText(32767);
  std::locale::global(previous);
  EXPECT_EQ(text, "3276.7");
}

}  // namespace
}  // namespace km36::test
