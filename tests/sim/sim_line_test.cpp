// The simulated line: bytes at their wire times, the port's lifecycle and
// refusals, and whole conversations between the port class and the module.

#include "sim/sim_serial_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "codec/frame_codec.h"
#include "serial/cComm.h"
#include "sim/km36_module.h"
#include "sim/virtual_clock.h"

namespace km36::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using Op = SimSerialLibrary::Op;

// Builds a frame from space-separated hex text and appends its two CRC bytes. The length is taken
// before the resize, so GetFrameCRC covers only the parsed bytes and writes its result into the
// last two slots. The length is passed as int16_t, so frames must stay under 32768 bytes.
Bytes WithCrc(std::string_view text) {
  Bytes frame = GetBytesFromHexText(text, " ").value();
  const auto n = static_cast<int16_t>(frame.size());
  frame.resize(frame.size() + 2);
  GetFrameCRC(frame, n, frame[frame.size() - 2], frame[frame.size() - 1]);
  return frame;
}

// Reads at most 64 bytes and appends only what was actually read. A zero or negative result is
// handed back untouched, so a test can tell "nothing yet" apart from a refusal.
int32_t Read(SimSerialLibrary& line, int32_t port, Bytes& into) {
  std::array<uint8_t, 64> chunk{};
  const int32_t n = line.sio_read(port, chunk.data(), static_cast<int32_t>(chunk.size()));
  if (n > 0) into.insert(into.end(), chunk.begin(), chunk.begin() + n);
  return n;
}

// One line rate under test: the ioctl code that selects it, the rate the tap should report, and
// when each of four bytes has fully arrived.
struct RateCase {
  int32_t code;  // the serial library's rate code
  int32_t rate;
  std::array<uint64_t, 4> arrivals;  // of bytes 1 to 4, from the start of the transmission
};
// The arrival times fit n × 10,000,000 / rate, rounded up to whole microseconds. At 9600 one byte
// is 1041.67, so 1042, and three bytes are exactly 3125. At 300 one byte is 33333.3, so 33334.
const RateCase kRateCases[] = {
    {12, 9600, {1042, 2084, 3125, 4167}},
    {5, 300, {33334, 66667, 100000, 133334}},
};

// The second write is issued while the first three bytes are still going out. Its byte is heard at
// 4167 µs after the start at 9600, not at 1042, because bytes go out back to back in write order.
TEST(SimLine, WrittenBytesReachTheFarEndAtTheirWireTimesAndQueueBehindEachOther) {
  for (const RateCase& c : kRateCases) {
    SCOPED_TRACE(c.rate);
    VirtualClock clock;
    SimSerialLibrary line(clock);
    line.AddPort(1);
    std::vector<uint64_t> heard;
    // The tap fires once per byte, when that byte finishes arriving, with the clock already at
    // that moment; that is why atUs must equal NowMicros.
    line.SetWireTap([&](int32_t port, uint8_t, int32_t rate, uint64_t atUs) {
      EXPECT_EQ(port, 1);
      EXPECT_EQ(rate, c.rate);
      heard.push_back(atUs);
      EXPECT_EQ(clock.NowMicros(), atUs);
    });
    ASSERT_EQ(line.sio_open(1), sio::kOk);
    ASSERT_EQ(line.sio_ioctl(1, c.code, 3), sio::kOk);
    // Starting at 1000 µs rather than 0 shows that arrivals are counted from the write, not from
    // clock zero.
    clock.RunUntil(1000);
    const Bytes first{0x01, 0x02, 0x03};
    EXPECT_EQ(line.sio_write(1, first.data(), 3), 3);
    EXPECT_EQ(clock.NowMicros(), 1000u);  // a write takes no virtual time
    const uint8_t second = 0x04;
    EXPECT_EQ(line.sio_write(1, &second, 1), 1);
    clock.RunForMs(1000);
    std::vector<uint64_t> expected;
    for (uint64_t a : c.arrivals) expected.push_back(1000 + a);
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(line.record(1).written, (Bytes{0x01, 0x02, 0x03, 0x04}));
  }
}

TEST(SimLine, ReceivedBytesCanBeReadFromTheMicrosecondTheyHaveFullyArrived) {
  for (const RateCase& c : kRateCases) {
    SCOPED_TRACE(c.rate);
    VirtualClock clock;
    SimSerialLibrary line(clock);
    line.AddPort(1);
    ASSERT_EQ(line.sio_open(1), sio::kOk);
    ASSERT_EQ(line.sio_ioctl(1, c.code, 3), sio::kOk);
    const Bytes sent{0x10, 0x20, 0x30, 0x40};
    // The four bytes start arriving at 500 µs at the port's rate. One microsecond before each
    // arrival time nothing can be read, and at that exact time one byte can.
    line.InjectAt(1, 500, sent, c.rate);
    Bytes got;
    for (uint64_t a : c.arrivals) {
      clock.RunUntil(500 + a - 1);
      EXPECT_EQ(Read(line, 1, got), 0) << "before " << a;
      clock.RunUntil(500 + a);
      EXPECT_EQ(Read(line, 1, got), 1) << "at " << a;
    }
    EXPECT_EQ(got, sent);
  }
}

// With five bytes in, a read of 2 returns the first two in order. The next read returns the
// remaining three, starting at byte 3. A third read finds the queue empty and returns 0, not an
// error.
TEST(SimLine, ReadTakesAtMostWhatIsAskedAndLeavesTheRestQueued) {
  VirtualClock clock;
  SimSerialLibrary line(clock);
  line.AddPort(2);
  ASSERT_EQ(line.sio_open(2), sio::kOk);
  line.InjectAt(2, 0, Bytes{1, 2, 3, 4, 5}, 9600);
  clock.RunForMs(10);
  std::array<uint8_t, 8> buf{};
  EXPECT_EQ(line.sio_read(2, buf.data(), 2), 2);
  EXPECT_EQ(buf[1], 2);
  EXPECT_EQ(line.sio_read(2, buf.data(), 8), 3);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(line.sio_read(2, buf.data(), 8), 0);
}

// lostBytes counts both kinds of loss: the three bytes that came while the port was closed and the
// two still unread when it was closed, so 3 + 2 = 5.
TEST(SimLine, BytesArrivingWhileClosedAreLostAndUnreadOnesGoWithTheClose) {
  VirtualClock clock;
  SimSerialLibrary line(clock);
  line.AddPort(2);
  int tapped = 0;
  line.SetWireTap([&](int32_t, uint8_t, int32_t, uint64_t) { ++tapped; });
  std::array<uint8_t, 8> buf{};

  line.InjectAt(2, 0, Bytes{1, 2, 3}, 9600);
  clock.RunForMs(10);
  // EXPECT_LE, since a closed port may report either nothing or an error.
  EXPECT_LE(line.sio_read(2, buf.data(), 8), 0);  // not open
  ASSERT_EQ(line.sio_open(2), sio::kOk);
  // Opening does not bring back bytes that arrived while the port was shut.
  EXPECT_EQ(line.sio_read(2, buf.data(), 8), 0);

  line.InjectAt(2, clock.NowMicros(), Bytes{4, 5}, 9600);
  clock.RunForMs(10);
  EXPECT_EQ(line.sio_close(2), sio::kOk);
  EXPECT_EQ(line.sio_close(2), sio::kOk);  // closing twice does no harm
  ASSERT_EQ(line.sio_open(2), sio::kOk);
  EXPECT_EQ(line.sio_read(2, buf.data(), 8), 0);
  EXPECT_EQ(line.record(2).lostBytes, 5u);

  // A write on a closed port is refused with a negative result and puts nothing on the wire, so
  // the tap count stays at zero.
  line.sio_close(2);
  const uint8_t byte = 0x42;
  EXPECT_LT(line.sio_write(2, &byte, 1), 0);
  clock.RunForMs(10);
  EXPECT_EQ(tapped, 0);
}

// Codes 16 and 0 give 115200 and 50. Code 20, code -1 and mode 0x40 are refused with kBadArgument
// and leave the rate at 50. Yet lastBaudCode shows 12 from the refused call, so the record keeps
// the last code asked for, not the one in effect. Ports never added, including 0, 7 and 101, give
// kNoSuchPort.
TEST(SimLine, TheRateIsTheOneTheLastIoctlSet) {
  VirtualClock clock;
  SimSerialLibrary line(clock);
  line.AddPort(1);
  // Before open there is no rate, so getbaud is negative; an open without any ioctl runs at 9600.
  EXPECT_LT(line.sio_getbaud(1), 0);
  ASSERT_EQ(line.sio_open(1), sio::kOk);
  EXPECT_EQ(line.sio_getbaud(1), 9600);
  EXPECT_EQ(line.sio_ioctl(1, 16, 3), sio::kOk);
  EXPECT_EQ(line.sio_getbaud(1), 115200);
  EXPECT_EQ(line.sio_ioctl(1, 0, 3), sio::kOk);
  EXPECT_EQ(line.sio_getbaud(1), 50);
  EXPECT_EQ(line.sio_ioctl(1, 20, 3), sio::kBadArgument);
  EXPECT_EQ(line.sio_ioctl(1, -1, 3), sio::kBadArgument);
  EXPECT_EQ(line.sio_ioctl(1, 12, 0x40), sio::kBadArgument);
  EXPECT_EQ(line.sio_getbaud(1), 50);
  EXPECT_EQ(line.record(1).lastBaudCode, 12);
  EXPECT_EQ(line.sio_ioctl(7, 12, 3), sio::kNoSuchPort);
  EXPECT_EQ(line.sio_ioctl(0, 12, 3), sio::kNoSuchPort);
  EXPECT_EQ(line.sio_ioctl(101, 12, 3), sio::kNoSuchPort);
}

// Vanish makes every call on the open handle fail. Reappear does not revive that handle, and
// because the port still counts as open, a new open gets kBusy. Only after a close does open
// follow the device: kNoSuchPort while it is away, kOk once it is back, with an empty receive
// queue.
TEST(SimLine, AVanishedDeviceFailsItsHandleUntilClosedAndOpensAgainOnceBack) {
  VirtualClock clock;
  SimSerialLibrary line(clock);
  line.AddPort(4);
  std::array<uint8_t, 8> buf{};
  ASSERT_EQ(line.sio_open(4), sio::kOk);
  line.InjectAt(4, 0, Bytes{1, 2}, 9600);
  clock.RunForMs(10);

  line.Vanish(4);
  EXPECT_LT(line.sio_read(4, buf.data(), 8), 0);
  EXPECT_LT(line.sio_write(4, buf.data(), 1), 0);
  EXPECT_LT(line.sio_getbaud(4), 0);
  line.Reappear(4);
  EXPECT_LT(line.sio_read(4, buf.data(), 8), 0);  // the old handle stays dead
  EXPECT_EQ(line.sio_open(4), sio::kBusy);

  line.sio_close(4);
  line.Vanish(4);
  EXPECT_EQ(line.sio_open(4), sio::kNoSuchPort);
  line.Reappear(4);
  ASSERT_EQ(line.sio_open(4), sio::kOk);
  EXPECT_EQ(line.sio_read(4, buf.data(), 8), 0);  // what came before is gone
  line.InjectAt(4, clock.NowMicros(), Bytes{3}, 9600);
  clock.RunForMs(10);
  EXPECT_EQ(line.sio_read(4, buf.data(), 8), 1);
}

// --- Through the port class ---

// The console's side: the port class on a timer of the virtual clock.
class Conversation : public ::testing::Test {
protected:
  static constexpr int32_t kPort = 3;

  // Members are built in declaration order and destroyed in reverse. So the clock outlives
  // everything that schedules on it, and the module outlives the line. The body runs after all are
  // built: it attaches the module, gives the port class its timer and records the millisecond of
  // each OnComm.
  Conversation() {
    line.AddPort(kPort);
    line.AttachModule(kPort, module);
    comm.InitObject(*timer);
    connection = comm.OnComm.Connect([this] { onCommAtMs.push_back(clock.NowMs()); });
  }

  VirtualClock clock;
  Km36Module module;  // outlives the line it is attached to
  SimSerialLibrary line{clock};
  std::unique_ptr<Timer> timer = clock.CreateTimer();
  cComm comm{line, clock};
  std::vector<uint64_t> onCommAtMs;
  Connection connection;
};

// Each case sets the module's rate through its baud-index register and opens the port class at the
// matching rate. OnComm must fire once, at the third poll after the one that read the last byte.
// At 9600 that read is at 50 ms, so 100, 150, 200. At 300 it is at 700, so 850.
TEST_F(Conversation, ARequestGetsTheModulesAnswerAfterTheSilence) {
  struct Case {
    uint16_t baudIndex;
    int32_t rate;
    uint64_t onCommMs;  // the third poll after the one that read the last byte
  };
  const Case cases[] = {
      {5, 9600, 200},    // the answer is in by 25 ms: read at 50
      {0, 300, 850},     // the last byte comes in at 655 ms: read at 700
      {11, 115200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    onCommAtMs.clear();
    ASSERT_TRUE(module.SetRegister(Km36Module::kBaudIndexRegister, c.baudIndex));
    // Times are relative to startMs because the clock keeps running across cases. CloseComm at the
    // end lets the next case open again.
    const uint64_t startMs = clock.NowMs();
    ASSERT_EQ(comm.OpenComm(kPort, c.rate), cComm::kOpened);
    comm.SendData(WithCrc("00 03 00 28 00 01"));
    clock.RunForMs(2000);
    EXPECT_EQ(onCommAtMs, std::vector<uint64_t>{startMs + c.onCommMs});
    EXPECT_EQ(comm.GetData(), WithCrc("00 03 02 00 FD"));
    comm.CloseComm();
  }
}

// The open sets the port up in a fixed order: ioctl, flow control, DTR, RTS, a rate read-back,
// then write timeouts. The send reads the rate, sets 512 around its Write and sets 100 back
// afterwards.
TEST_F(Conversation, ThePortRecordsTheCallsOfAnOpenAndASend) {
  ASSERT_EQ(comm.OpenComm(kPort, 9600), cComm::kOpened);
  const Bytes request = WithCrc("00 03 00 28 00 01");
  comm.SendData(request);
  std::vector<Op> ops;
  for (const auto& call : line.calls()) ops.push_back(call.op);
  EXPECT_EQ(ops, (std::vector<Op>{Op::Open, Op::Ioctl, Op::Flowctrl, Op::Dtr, Op::Rts, Op::GetBaud,
                                  Op::SetWriteTimeouts, Op::GetWriteTimeouts, Op::GetBaud, Op::SetWriteTimeouts,
                                  Op::Write, Op::SetWriteTimeouts}));
  const auto& rec = line.record(kPort);
  EXPECT_EQ(rec.opens, 1);
  // 12 is the code used for 9600, the same code the rate table above gives for that rate.
  EXPECT_EQ(rec.lastBaudCode, 12);
  EXPECT_EQ(rec.lastLineMode, 3);
  EXPECT_EQ(rec.lastFlowBits, 0);
  EXPECT_EQ(rec.lastDtr, 1);
  EXPECT_EQ(rec.lastRts, 1);
  EXPECT_EQ(rec.writeTimeoutsSet, (std::vector<int32_t>{100, 512, 100}));
  EXPECT_EQ(rec.written, request);
  comm.CloseComm();
  EXPECT_EQ(line.record(kPort).closes, 1);
  EXPECT_FALSE(line.IsOpen(kPort));
}

// At 19200 the request reaches the module, which runs at 9600, as one garbled frame. So there is
// no answer and no OnComm.
TEST_F(Conversation, AtAnotherRateNeitherSideUnderstandsTheOther) {
  ASSERT_EQ(comm.OpenComm(kPort, 19200), cComm::kOpened);  // the module runs at 9600
  comm.SendData(WithCrc("00 03 00 28 00 01"));
  clock.RunForMs(2000);
  EXPECT_TRUE(onCommAtMs.empty());
  EXPECT_EQ(module.counters().garbled, 1u);

  // A clean frame from the module arrives as one framing error a byte.
  module.SendNoiseAt(clock.NowMicros(), WithCrc("00 03 02 00 FD"));
  clock.RunForMs(1000);
  ASSERT_EQ(onCommAtMs.size(), 1u);
  const Bytes got = comm.GetData();
  // The 5-byte frame plus its 2 CRC bytes arrive as 7 framing-error bytes. OnComm still fires
  // once, but the data fails the CRC.
  EXPECT_EQ(got, Bytes(7, SimSerialLibrary::kFramingErrorByte));
  EXPECT_FALSE(CheckFrameCRC(got, static_cast<int16_t>(got.size())));
}

// The write is echoed at the old rate, and from then on the module talks only at the new one. A
// read sent at 9600 gets no OnComm; the same read after reopening at 19200 is answered.
TEST_F(Conversation, AfterABaudIndexWriteTheModuleAnswersOnlyAtTheNewRate) {
  ASSERT_EQ(comm.OpenComm(kPort, 9600), cComm::kOpened);
  const Bytes write = WithCrc("00 06 00 03 00 06");  // 19200
  comm.SendData(write);
  clock.RunForMs(1000);
  EXPECT_EQ(comm.GetData(), write);  // the echo still at 9600

  const Bytes read = WithCrc("00 03 00 03 00 01");
  onCommAtMs.clear();
  comm.SendData(read);
  clock.RunForMs(1000);
  EXPECT_TRUE(onCommAtMs.empty());

  comm.CloseComm();
  ASSERT_EQ(comm.OpenComm(kPort, 19200), cComm::kOpened);
  comm.SendData(read);
  clock.RunForMs(1000);
  ASSERT_EQ(onCommAtMs.size(), 1u);
  EXPECT_EQ(comm.GetData(), WithCrc("00 03 02 00 06"));
}

// Port 9 exists but refuses opens, and port 8 was never added. Both OpenComm calls fail, yet each
// records one close, so a failed open still ends in a close. The listing finds port 3 and port 60
// in that order, skips 9 and fills the rest with zeros. Port 60 is opened once to probe it and
// left closed.
TEST_F(Conversation, OnlyPortsThatExistAndAreFreeOpen) {
  line.AddPort(9);
  line.AddPort(60);
  line.refusals(9).open = true;
  EXPECT_EQ(comm.OpenComm(9, 9600), cComm::kOpenFailed);
  EXPECT_EQ(comm.OpenComm(8, 9600), cComm::kOpenFailed);
  EXPECT_EQ(line.record(9).closes, 1);
  EXPECT_EQ(line.record(8).closes, 1);
  EXPECT_FALSE(comm.PortOpen());

  line.ClearCalls();
  std::vector<int32_t> list;
  EXPECT_EQ(comm.GetComPortList(list), 2);
  EXPECT_EQ(list[0], kPort);
  EXPECT_EQ(list[1], 60);
  EXPECT_TRUE(std::all_of(list.begin() + 2, list.end(), [](int32_t n) { return n == 0; }));
  // ClearCalls just before the listing makes this count the listing's own calls alone.
  EXPECT_EQ(line.calls().size(), 200u);
  EXPECT_EQ(line.record(60).opens, 1);
  EXPECT_FALSE(line.IsOpen(60));
}

// Each case refuses one setting, chosen through a pointer to a member of Refusals. The open must
// stop at that call and close, with no later setting tried.
TEST_F(Conversation, ARefusedSettingEndsTheOpenAtThatCall) {
  struct Case {
    bool SimSerialLibrary::Refusals::*refusal;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {&SimSerialLibrary::Refusals::ioctl, {Op::Open, Op::Ioctl, Op::Close}},
      {&SimSerialLibrary::Refusals::flowctrl, {Op::Open, Op::Ioctl, Op::Flowctrl, Op::Close}},
      {&SimSerialLibrary::Refusals::dtr, {Op::Open, Op::Ioctl, Op::Flowctrl, Op::Dtr, Op::Close}},
      {&SimSerialLibrary::Refusals::rts, {Op::Open, Op::Ioctl, Op::Flowctrl, Op::Dtr, Op::Rts, Op::Close}},
  };
  for (const Case& c : cases) {
    // Resetting every flag and the call log each round keeps one case's refusal and calls out of
    // the next.
    line.refusals(kPort) = {};
    line.refusals(kPort).*c.refusal = true;
    line.ClearCalls();
    EXPECT_EQ(comm.OpenComm(kPort, 9600), cComm::kOpenFailed);
    std::vector<Op> ops;
    for (const auto& call : line.calls()) ops.push_back(call.op);
    EXPECT_EQ(ops, c.ops);
    EXPECT_FALSE(line.IsOpen(kPort));
  }
}

// After Vanish the request reaches neither the module, whose answered count stays 0, nor produces
// any OnComm.
TEST_F(Conversation, AVanishedPortYieldsNothingToThePortClass) {
  ASSERT_EQ(comm.OpenComm(kPort, 9600), cComm::kOpened);
  line.Vanish(kPort);
  comm.SendData(WithCrc("00 03 00 28 00 01"));
  clock.RunForMs(1000);
  EXPECT_TRUE(onCommAtMs.empty());
  EXPECT_EQ(module.counters().answered, 0u);
}

}  // namespace
}  // namespace km36::sim
