/*
 * Drives cComm over a scripted serial library and a virtual clock. OpenComm maps the rate to a
 * baud code, configures the port through the sio_ calls and switches on the adopted 50 ms poll
 * timer. Each poll reads at most 1024 bytes into the receive buffer. A frame completes, raising
 * OnComm once, at the first poll more than 100 ms after the last read that got bytes. SendData
 * stretches the write time-out for slow rates, writes, restores 100 and raises OnSend. The tests
 * check return codes, library call order, virtual timing, and the wraps of the 32-bit tick
 * counter.
 */
#include "serial/cComm.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/sim_serial_library.h"
#include "sim/virtual_clock.h"
#include "tests/fakes/scripted_serial_library.h"

namespace km36 {
namespace {

using Bytes = std::vector<uint8_t>;

class CommTest : public ::testing::Test {
protected:
  // The starting tick is a parameter so that the wrap tests can reuse this fixture.
  explicit CommTest(uint32_t tickStart = 0) : clock(tickStart) {}

  void SetUp() override {
    // Ports 1, 2 and 7 exist, and any other port number fails to open.
    lib.existing = {1, 2, 7};
    comm = std::make_unique<cComm>(lib, clock);
    comm->InitObject(*timer);
    // Each notice records its virtual ms, which the timing tests compare exactly.
    onComm = comm->OnComm.Connect([this] { notices.push_back(clock.NowMs()); });
  }

  // Delivers bytes at an absolute virtual millisecond.
  void DeliverAt(uint64_t ms, Bytes bytes) {
    // ScheduleAt takes microseconds, which is why the value is multiplied by 1000.
    clock.ScheduleAt(ms * 1000, [this, bytes] { lib.Deliver(bytes); });
  }

  sim::VirtualClock clock;
  test::ScriptedSerialLibrary lib;
  // This member is declared after clock because it is created from it.
  std::unique_ptr<Timer> timer = clock.CreateTimer();
  std::unique_ptr<cComm> comm;
  std::vector<uint64_t> notices;
  Connection onComm;
};

TEST_F(CommTest, InitObjectAdoptsTheTimerSwitchedOffAt50Ms) {
  sim::VirtualClock c2;
  auto t2 = c2.CreateTimer();
  t2->SetInterval(999);
  t2->SetEnabled(true);
  cComm other(lib, c2);
  // InitObject sets the interval to 50 and switches the timer off, whatever state it was in
  // before.
  other.InitObject(*t2);
  EXPECT_FALSE(t2->Enabled());
  EXPECT_EQ(t2->Interval(), 50);
}

TEST_F(CommTest, OpenSetsUpTheLineAndStartsThePoll) {
  EXPECT_EQ(comm->OpenComm(7, 9600), cComm::kOpened);
  EXPECT_TRUE(comm->PortOpen());
  EXPECT_TRUE(timer->Enabled());
  // Code 12 is the baud code for 9600, the same value Settings().BaudCode reports.
  EXPECT_EQ(lib.calls, (std::vector<std::string>{"sio_open 7", "sio_ioctl 7 12 3", "sio_flowctrl 7 0",
                                                  "sio_DTR 7 1", "sio_RTS 7 1"}));
  // Opening sets the time-out once, to 100.
  EXPECT_EQ(lib.timeoutsSet, (std::vector<int32_t>{100}));
  EXPECT_EQ(comm->Settings().PortNumber, 7);
  EXPECT_EQ(comm->Settings().BaudCode, 12);
}

// The poll schedule starts at the open. Opening at 13 ms puts the first poll at 63, so after 49 ms
// (at 62) the byte is still queued.
TEST_F(CommTest, FirstPollComes50MsAfterTheOpen) {
  clock.RunForMs(13);
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  DeliverAt(13, {0xAA});
  clock.RunForMs(49);
  EXPECT_EQ(lib.Queued(), 1u);
  clock.RunForMs(1);
  EXPECT_EQ(lib.Queued(), 0u);
}

TEST_F(CommTest, OpenFailuresReturnOneCloseThePortAndLeaveThePollOff) {
  for (const char* failing : {"sio_open", "sio_ioctl", "sio_flowctrl", "sio_DTR", "sio_RTS"}) {
    SCOPED_TRACE(failing);
    lib.calls.clear();
    lib.failAt = failing;
    timer->SetEnabled(true);
    // Port 5 is not in existing, so its sio_open fails anyway.
    const int32_t port = std::string(failing) == "sio_open" ? 5 : 2;  // 5 does not exist
    EXPECT_EQ(comm->OpenComm(port, 9600), cComm::kOpenFailed);
    EXPECT_FALSE(comm->PortOpen());
    EXPECT_FALSE(timer->Enabled());
    // On every failing step, the last call closes the port that was being opened.
    EXPECT_EQ(lib.calls.back(), "sio_close " + std::to_string(port));
    EXPECT_FALSE(lib.IsOpen(port));
  }
}

// A rate outside the table fails before any library call. Even so, PortNumber takes the new port
// and BaudCode becomes -1.
TEST_F(CommTest, RateOutsideTheTableReturnsThreeAndTouchesNothingElse) {
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  comm->CloseComm();
  lib.calls.clear();
  for (int32_t rate : {43000, 56000}) {
    EXPECT_EQ(comm->OpenComm(2, rate), cComm::kRateNotInTable);
    EXPECT_FALSE(comm->PortOpen());
    EXPECT_EQ(comm->Settings().PortNumber, 2);
    EXPECT_EQ(comm->Settings().BaudCode, -1);
    EXPECT_TRUE(timer->Enabled());  // the running poll keeps running
  }
  EXPECT_TRUE(lib.calls.empty());
}

TEST_F(CommTest, OpenWhileOpenReturnsTwoAndChangesNothing) {
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  lib.calls.clear();
  // A second open while a port is open is refused, and the port, code, poll and library are all
  // left untouched.
  EXPECT_EQ(comm->OpenComm(2, 300), cComm::kAlreadyOpen);
  EXPECT_EQ(comm->Settings().PortNumber, 1);
  EXPECT_EQ(comm->Settings().BaudCode, 12);
  EXPECT_TRUE(timer->Enabled());
  EXPECT_TRUE(lib.calls.empty());
}

TEST_F(CommTest, CloseKeepsThePollRunning) {
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  comm->CloseComm();
  EXPECT_FALSE(comm->PortOpen());
  EXPECT_FALSE(lib.IsOpen(1));
  EXPECT_TRUE(timer->Enabled());
}

// The expected values fit round(512000 / rate) with a floor of 512. For example, 600 gives 853.3,
// which becomes 853; 300 gives 1706.7, which becomes 1707; and 1200 gives 426.7, which is raised
// to 512.
TEST_F(CommTest, SendDataScalesTheWriteTimeOutToTheRateAndRestoresIt) {
  const struct {
    int32_t rate, timeout;
  } cases[] = {{9600, 512}, {1200, 512}, {600, 853}, {300, 1707}, {50, 10240}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    ASSERT_EQ(comm->OpenComm(1, c.rate), cComm::kOpened);
    lib.timeoutsSet.clear();
    lib.written.clear();
    std::vector<Bytes> sent;
    auto listener = comm->OnSend.Connect([&](const Bytes& b) { sent.push_back(b); });
    const Bytes frame{0x00, 0x03, 0x00, 0x28, 0x00, 0x01, 0x05, 0xD3};
    comm->SendData(frame);
    EXPECT_EQ(lib.timeoutsSet, (std::vector<int32_t>{c.timeout, 100}));
    EXPECT_EQ(lib.written, frame);
    EXPECT_EQ(sent, std::vector<Bytes>{frame});
    comm->CloseComm();
  }
}

// A library whose write reports what the test says: all bytes, part of them,
// none, or a failure.
class WriteOutcomeLibrary final : public test::ScriptedSerialLibrary {
public:
  int32_t result = 0;
  // The base class still records the bytes, but the reported count is whatever the test chose.
  int32_t sio_write(int32_t port, const uint8_t* buffer, int32_t length) override {
    ScriptedSerialLibrary::sio_write(port, buffer, length);
    return result;
  }
};

// Only a count equal to the frame length counts as sent. OnSend fires, and the time-out goes back
// to 100, even after a short or failed write.
TEST(CommSend, TellsWhetherEveryByteWentOutAndRaisesOnSendEitherWay) {
  const Bytes frame{0x00, 0x03, 0x00, 0x28, 0x00, 0x01, 0x05, 0xD3};
  const struct {
    const char* what;
    int32_t result;
    bool sent;
  } cases[] = {{"every byte", 8, true}, {"all but the last", 7, false}, {"none", 0, false},
               {"refused", sio::kSystemError, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::VirtualClock clock;
    WriteOutcomeLibrary lib;
    lib.existing = {1};
    lib.result = c.result;
    auto timer = clock.CreateTimer();
    cComm comm(lib, clock);
    comm.InitObject(*timer);
    ASSERT_EQ(comm.OpenComm(1, 9600), cComm::kOpened);
    std::vector<Bytes> sent;
    auto listener = comm.OnSend.Connect([&](const Bytes& b) { sent.push_back(b); });
    EXPECT_EQ(comm.SendData(frame), c.sent);
    EXPECT_EQ(sent, std::vector<Bytes>{frame});
    EXPECT_EQ(lib.timeoutsSet, (std::vector<int32_t>{100, 512, 100}));  // restored in every case
  }
}

TEST_F(CommTest, RateTheLibraryCannotTellCountsAsFast) {
  // A rate the library cannot report is treated as fast, so the floor of 512 applies.
  lib.getbaudOverride = -1;
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  comm->SendData({1, 2, 3});
  EXPECT_EQ(lib.timeoutsSet, (std::vector<int32_t>{100, 512, 100}));
}

TEST_F(CommTest, FrameCompletesAtTheThirdPollAfterTheLastRead) {
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);  // polls at 50, 100, 150, ...
  DeliverAt(60, {0x00, 0x03, 0x02, 0x00, 0xFD, 0x44, 0x05});
  // The bytes arrive at 60 and are read at 100. Polls at 150 and 200 are not more than 100 ms
  // later, but the poll at 250 is.
  clock.RunForMs(200);  // read at 100; 200 is exactly 100 ms later: not yet
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(comm->IsRecvIdle());
  clock.RunForMs(50);
  EXPECT_EQ(notices, (std::vector<uint64_t>{250}));
  EXPECT_EQ(comm->DataLen(), 7);
  EXPECT_EQ(comm->GetData(), (Bytes{0x00, 0x03, 0x02, 0x00, 0xFD, 0x44, 0x05}));
  clock.RunForMs(1000);
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(CommTest, PiecesWithinTheSilenceMakeOneFrame) {
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  DeliverAt(60, {1, 2});
  // Reads at 100 and 200 are only 100 ms apart, so the bytes stay one frame, which completes at
  // 350.
  DeliverAt(190, {3});  // read at 200, within 100 ms of the read at 100
  clock.RunForMs(400);
  EXPECT_EQ(notices, (std::vector<uint64_t>{350}));
  EXPECT_EQ(comm->GetData(), (Bytes{1, 2, 3}));
}

TEST_F(CommTest, PendingFrameSurvivesACloseAndIsDeliveredAfterAReopenElsewhere) {
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  DeliverAt(60, {9, 8, 7});
  clock.RunForMs(100);
  // Closing leaves the poll running, so the frame still completes at 250, and its bytes are still
  // there after reopening on port 2.
  comm->CloseComm();
  clock.RunForMs(150);
  EXPECT_EQ(notices, (std::vector<uint64_t>{250}));
  ASSERT_EQ(comm->OpenComm(2, 300), cComm::kOpened);
  EXPECT_EQ(comm->GetData(), (Bytes{9, 8, 7}));
}

TEST_F(CommTest, FramePendingWhileThePollIsOffIsRaisedAfterTheNextGoodOpen) {
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  DeliverAt(60, {5});
  clock.RunForMs(100);
  comm->CloseComm();
  // The failed open switches the poll off, so no notice comes while it is off. The good open at
  // 1100 ms restarts the poll, and its first tick at 1150 completes the frame.
  EXPECT_EQ(comm->OpenComm(5, 9600), cComm::kOpenFailed);  // poll off now
  clock.RunForMs(1000);
  EXPECT_TRUE(notices.empty());
  ASSERT_EQ(comm->OpenComm(2, 9600), cComm::kOpened);
  clock.RunForMs(50);
  EXPECT_EQ(notices, (std::vector<uint64_t>{1150}));
}

// The device goes away behind the open port: every poll's read fails from
// then on. A failed read is no data: a frame read before completes as usual
// and keeps its bytes, and nothing else is noticed.
TEST(CommGoneDevice, FailingReadsAddNothingAndRaiseNothing) {
  sim::VirtualClock clock;
  sim::SimSerialLibrary line(clock);
  line.AddPort(4);
  auto timer = clock.CreateTimer();
  cComm comm(line, clock);
  comm.InitObject(*timer);
  std::vector<uint64_t> notices;
  auto listener = comm.OnComm.Connect([&] { notices.push_back(clock.NowMs()); });
  ASSERT_EQ(comm.OpenComm(4, 9600), cComm::kOpened);
  line.InjectAt(4, 0, Bytes{0x11, 0x22, 0x33}, 9600);
  clock.RunForMs(60);  // read at 50
  ASSERT_EQ(comm.DataLen(), 3);

  line.Vanish(4);
  clock.RunForMs(1000);
  // The read at 50 is followed by failing reads at 100 and 150, which do not restart the silence,
  // so the frame completes at 200.
  EXPECT_EQ(notices, (std::vector<uint64_t>{200}));
  EXPECT_EQ(comm.DataLen(), 3);
  EXPECT_EQ(comm.GetData(), (Bytes{0x11, 0x22, 0x33}));
  clock.RunForMs(1000);
  EXPECT_EQ(notices.size(), 1u);
  // GetData empties the buffer.
  EXPECT_EQ(comm.DataLen(), 0);
  EXPECT_TRUE(timer->Enabled());  // the poll goes on
}

TEST_F(CommTest, GetDataWithNothingCollectedGivesOneStaleByte) {
  // With nothing collected, GetData returns the buffer's first byte, which is 0 at first and later
  // the previous frame's first byte.
  EXPECT_EQ(comm->GetData(), (Bytes{0}));  // zero before any reception
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  DeliverAt(10, {0x42, 0x43});
  clock.RunForMs(200);
  EXPECT_EQ(comm->GetData(), (Bytes{0x42, 0x43}));
  EXPECT_EQ(comm->DataLen(), 0);
  EXPECT_EQ(comm->GetData(), (Bytes{0x42}));
  EXPECT_EQ(comm->DataLen(), 0);
}

TEST_F(CommTest, PortListTriesEveryNumberAndClosesEachOne) {
  lib.existing = {};
  std::vector<int32_t> list;
  EXPECT_EQ(comm->GetComPortList(list), 0);
  EXPECT_EQ(list, std::vector<int32_t>(100, 0));
  EXPECT_EQ(lib.Count("sio_open"), 100);
  EXPECT_EQ(lib.Count("sio_close"), 100);

  // Port numbers from 1 to 100 are tried, so 101 is never found. The found ports come first in
  // ascending order and the rest of the 100 entries are 0.
  lib.existing = {100, 3, 12, 101};
  EXPECT_EQ(comm->GetComPortList(list), 3);
  std::vector<int32_t> expected(100, 0);
  expected[0] = 3;
  expected[1] = 12;
  expected[2] = 100;
  EXPECT_EQ(list, expected);
  EXPECT_FALSE(lib.IsOpen(3));
}

TEST_F(CommTest, FloodKeepsTheFirstBytesDrainsTheLineAndWritesNothingPastTheBuffer) {
  ASSERT_EQ(comm->OpenComm(1, 115200), cComm::kOpened);
  Bytes flood(30000);
  for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<uint8_t>(i * 7);
  lib.Deliver(flood);
  clock.RunForMs(50);
  // Each poll reads one 1024-byte chunk. After 30 polls, 30720 bytes could have been read, so all
  // 30000 are off the line, but the buffer stops at kRecvBufferSize and keeps the earliest bytes.
  EXPECT_EQ(comm->DataLen(), 1024);  // one chunk a poll
  clock.RunForMs(50 * 29);
  EXPECT_EQ(lib.Queued(), 0u);
  EXPECT_EQ(comm->DataLen(), cComm::kRecvBufferSize);
  clock.RunForMs(150);
  ASSERT_EQ(notices.size(), 1u);
  const Bytes got = comm->GetData();
  EXPECT_EQ(got, Bytes(flood.begin(), flood.begin() + cComm::kRecvBufferSize));
}

TEST_F(CommTest, ReleaseClosesTheOpenPortAndStopsThePoll) {
  ASSERT_EQ(comm->OpenComm(2, 9600), cComm::kOpened);
  // Destroying the object closes its port and switches off the poll. The run that follows checks
  // that no tick reaches the freed object.
  comm.reset();
  EXPECT_FALSE(lib.IsOpen(2));
  EXPECT_FALSE(timer->Enabled());
  clock.RunForMs(500);  // no poll reaches the freed object
}

// The silence test across both wraps of the 32-bit tick counter.
class CommWrapTest : public CommTest, public ::testing::WithParamInterface<uint32_t> {
protected:
  CommWrapTest() : CommTest(GetParam()) {}
};

TEST_P(CommWrapTest, FrameCompletesOnTimeAcrossTheWrap) {
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  DeliverAt(60, {1});
  DeliverAt(160, {2});
  // The reads come at 100 and 200, so there is no notice at 300 and one at 350, whichever side of
  // the wrap the start tick lies.
  clock.RunForMs(300);
  EXPECT_TRUE(notices.empty());
  clock.RunForMs(50);
  EXPECT_EQ(notices, (std::vector<uint64_t>{350}));
  EXPECT_EQ(comm->GetData(), (Bytes{1, 2}));
}

// Starts place the last read (at 200 ms) just before or after each wrap.
INSTANTIATE_TEST_SUITE_P(Wraps, CommWrapTest,
                         ::testing::Values(0x7FFFFFFFu - 180, 0x7FFFFFFFu - 220, 0xFFFFFFFFu - 180,
                                           0xFFFFFFFFu - 220, 0xFFFFFFFFu - 250));

}  // namespace
}  // namespace km36
