// The termios serial layer over real pseudo-terminal pairs: the test holds the
// master end (the "far side" of the line) and maps the slave as COM1.
//
// Besides the library's own descriptor the test keeps a second one on the
// slave, opened before the library's: it shows the line's settings as the
// kernel holds them and how many received bytes wait in the queue.
//
// The kernel's termios header is used here (not the C library's) to read the
// rate in bits per second, also for rates without a classic constant.

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "serial/cComm.h"
#include "serial/posix/posix_serial_library.h"
#include "sim/virtual_clock.h"
#include "tests/e2e/pty_master.h"
#include "tests/fakes/own_lock_folder.h"

namespace km36 {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Generous: these bounds only stop a broken test from hanging.
constexpr auto kPatience = std::chrono::seconds(5);

// Waits, a millisecond at a time, until `done` holds or patience runs out.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    ::poll(nullptr, 0, 1);
  }
  return true;
}

Bytes Pattern(std::size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 256);
  return b;
}

// One pseudo-terminal pair.
// A line whose far end the test plays, with a second descriptor of its own on
// the device side to look at the queue and the settings the library left.
class Pty : public test::PtyMaster {
public:
  Pty() {
    if (PtyMaster::Ready()) observer_ = ::open(Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Pty() {
    if (observer_ >= 0) ::close(observer_);
  }

  bool Ready() const { return PtyMaster::Ready() && observer_ >= 0; }
  int Observer() const { return observer_; }

  // Received bytes waiting in the device side's queue.
  int Queued() const {
    int n = -1;
    ::ioctl(observer_, FIONREAD, &n);
    return n;
  }

  termios2 Settings() const {
    termios2 t{};
    ::ioctl(observer_, TCGETS2, &t);
    return t;
  }

private:
  int observer_ = -1;
};

// Reads through the library until `count` bytes came or patience ran out.
Bytes LibraryRead(SerialLibrary& lib, int32_t port, std::size_t count) {
  Bytes got;
  std::array<uint8_t, 1024> chunk{};
  const auto deadline = Clock::now() + kPatience;
  while (got.size() < count && Clock::now() < deadline) {
    const int32_t n = lib.sio_read(port, chunk.data(), static_cast<int32_t>(chunk.size()));
    if (n > 0) got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    else ::poll(nullptr, 0, 1);
  }
  return got;
}

class PosixSerialTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Ready()) << "no pseudo-terminal to test on";
    lib_ = std::make_unique<PosixSerialLibrary>(PortMap::FromList({{1, pty_.Path()}}), locks_.Roots());
  }

  // Opened and set as the port class sets it: 9600 bit/s, 8 data bits, no
  // parity, 1 stop bit.
  void OpenCom1() {
    ASSERT_EQ(lib_->sio_open(1), sio::kOk);
    ASSERT_EQ(lib_->sio_ioctl(1, 12, 3), sio::kOk);
  }

  test::OwnLockFolder locks_;
  Pty pty_;
  std::unique_ptr<PosixSerialLibrary> lib_;
};

TEST_F(PosixSerialTest, EveryByteValueTravelsBothWaysUnchanged) {
  OpenCom1();
  // All 256 values: line ends, XON/XOFF, interrupt and end-of-file characters
  // must pass as plain data on a raw line.
  Bytes all(256);
  std::iota(all.begin(), all.end(), uint8_t{0});

  EXPECT_EQ(lib_->sio_write(1, all.data(), static_cast<int32_t>(all.size())), 256);
  EXPECT_EQ(pty_.Read(all.size()), all);

  ASSERT_TRUE(pty_.Write(all));
  EXPECT_EQ(LibraryRead(*lib_, 1, all.size()), all);
}

TEST_F(PosixSerialTest, ReadOnAQuietLineReturnsNothingAtOnce) {
  OpenCom1();
  std::array<uint8_t, 16> buffer{};
  EXPECT_EQ(lib_->sio_read(1, buffer.data(), 16), 0);
  EXPECT_EQ(lib_->sio_read(1, buffer.data(), 0), 0);
}

TEST_F(PosixSerialTest, EveryRateCodeSetsItsRateOnTheDevice) {
  // Position N of the rate table; 7200 has no classic termios constant, and
  // the walk goes from a classic rate to it and back again.
  constexpr std::array<uint32_t, 20> kRates{50,   75,   110,  134,   150,   300,   600,    1200,   1800,   2400,
                                            4800, 7200, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
  ASSERT_EQ(lib_->sio_open(1), sio::kOk);
  for (int32_t code = 0; code < 20; ++code) {
    SCOPED_TRACE("rate code " + std::to_string(code));
    const uint32_t rate = kRates[static_cast<std::size_t>(code)];
    ASSERT_EQ(lib_->sio_ioctl(1, code, 3), sio::kOk);
    EXPECT_EQ(pty_.Settings().c_ospeed, rate);
    EXPECT_EQ(pty_.Settings().c_ispeed, rate);
    EXPECT_EQ(lib_->sio_getbaud(1), static_cast<int32_t>(rate));
  }
}

TEST_F(PosixSerialTest, UnknownCodesAreRefusedAndChangeNothing) {
  OpenCom1();
  struct Case {
    int32_t baudCode;
    int32_t lineMode;
  };
  const Case cases[] = {{-1, 3}, {20, 3}, {INT32_MAX, 3}, {12, -1}, {12, 64}, {12, 3 | 0x80}, {11, 0x1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.baudCode) + " / " + std::to_string(c.lineMode));
    EXPECT_EQ(lib_->sio_ioctl(1, c.baudCode, c.lineMode), sio::kBadArgument);
    EXPECT_EQ(lib_->sio_getbaud(1), 9600);
  }
  for (const int32_t bits : {16, -1, 0x103}) EXPECT_EQ(lib_->sio_flowctrl(1, bits), sio::kBadArgument) << bits;
  EXPECT_EQ(lib_->sio_SetWriteTimeouts(1, -1), sio::kBadArgument);
  EXPECT_EQ(lib_->sio_GetWriteTimeouts(1, nullptr), sio::kBadArgument);
}

// The word length and parity of a pseudo-terminal are fixed by the kernel (8
// bits, no parity), so the mapping of every line-mode bit is checked on its
// own and only the stop bits on the device.
TEST(LineModeBits, FollowTheUartLineControlLayout) {
  struct Case {
    int32_t lineMode;
    uint32_t cflag;
  };
  const Case cases[] = {
      {3, CS8},                                      // 8 data bits, no parity, 1 stop bit
      {0, CS5},
      {1, CS6},
      {2 | 4, CS7 | CSTOPB},
      {3 | 24, CS8 | PARENB},                        // even
      {3 | 8, CS8 | PARENB | PARODD},                // odd
      {3 | 40, CS8 | PARENB | PARODD | CMSPAR},      // mark: stick with odd
      {3 | 56, CS8 | PARENB | CMSPAR},               // space: stick with even
      {24 | 2 | 4, CS7 | CSTOPB | PARENB},           // "Even", "7", "2"
      {3 | 16 | 32, CS8},                            // even and stick mean nothing without parity
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line mode " + std::to_string(c.lineMode));
    const auto bits = termios_bits::ControlFlagsForLineMode(c.lineMode);
    ASSERT_TRUE(bits.has_value());
    EXPECT_EQ(*bits, c.cflag);
    EXPECT_EQ(*bits & ~termios_bits::LineModeControlMask(), 0u);
  }
  EXPECT_FALSE(termios_bits::ControlFlagsForLineMode(64).has_value());
  EXPECT_FALSE(termios_bits::ControlFlagsForLineMode(-1).has_value());
}

TEST_F(PosixSerialTest, LineModeReachesTheDevice) {
  ASSERT_EQ(lib_->sio_open(1), sio::kOk);
  ASSERT_EQ(lib_->sio_ioctl(1, 12, 3 | 4), sio::kOk);
  EXPECT_NE(pty_.Settings().c_cflag & CSTOPB, 0u);
  ASSERT_EQ(lib_->sio_ioctl(1, 12, 3), sio::kOk);
  EXPECT_EQ(pty_.Settings().c_cflag & CSTOPB, 0u);
}

TEST_F(PosixSerialTest, FlowBitsSetTheMatchingTermiosSwitches) {
  OpenCom1();
  struct Case {
    int32_t bits;
    bool hardware;
    bool outgoingXonXoff;  // IXON: the device obeys XON/XOFF it receives
    bool incomingXonXoff;  // IXOFF: the device sends XON/XOFF
  };
  const Case cases[] = {{0, false, false, false}, {1, true, false, false}, {2, true, false, false},
                        {3, true, false, false},  {4, false, true, false}, {8, false, false, true},
                        {12, false, true, true},  {15, true, true, true},  {0, false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("flow bits " + std::to_string(c.bits));
    ASSERT_EQ(lib_->sio_flowctrl(1, c.bits), sio::kOk);
    const termios2 t = pty_.Settings();
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.hardware);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.outgoingXonXoff);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.incomingXonXoff);
  }
  // Setting rate and framing afterwards keeps the flow control.
  ASSERT_EQ(lib_->sio_flowctrl(1, 15), sio::kOk);
  ASSERT_EQ(lib_->sio_ioctl(1, 13, 3), sio::kOk);
  EXPECT_NE(pty_.Settings().c_cflag & CRTSCTS, 0u);
  EXPECT_NE(pty_.Settings().c_iflag & IXON, 0u);
}

TEST_F(PosixSerialTest, ModemLinesOnAPseudoTerminalCountAsDone) {
  OpenCom1();
  for (const int32_t state : {1, 0, 1}) {
    EXPECT_EQ(lib_->sio_DTR(1, state), sio::kOk);
    EXPECT_EQ(lib_->sio_RTS(1, state), sio::kOk);
  }
}

TEST_F(PosixSerialTest, AHeldPortIsBusyUntilItsHolderLetsGo) {
  ASSERT_EQ(lib_->sio_open(1), sio::kOk);
  EXPECT_EQ(lib_->sio_open(1), sio::kBusy) << "second open in the same library";

  PosixSerialLibrary other(PortMap::FromList({{1, pty_.Path()}}), locks_.Roots());
  EXPECT_EQ(other.sio_open(1), sio::kBusy) << "second library";
  // Closing where it is not open does no harm to the holder.
  EXPECT_EQ(other.sio_close(1), sio::kOk);
  EXPECT_EQ(other.sio_open(1), sio::kBusy);

  // Still usable by its holder.
  const Bytes frame = Pattern(8);
  EXPECT_EQ(lib_->sio_write(1, frame.data(), 8), 8);
  EXPECT_EQ(pty_.Read(8), frame);

  lib_->sio_close(1);
  EXPECT_EQ(other.sio_open(1), sio::kOk);
  EXPECT_EQ(lib_->sio_open(1), sio::kBusy);
}

TEST_F(PosixSerialTest, ALibraryLetsGoOfItsPortsWhenReleased) {
  ASSERT_EQ(lib_->sio_open(1), sio::kOk);
  lib_.reset();
  PosixSerialLibrary other(PortMap::FromList({{1, pty_.Path()}}), locks_.Roots());
  EXPECT_EQ(other.sio_open(1), sio::kOk);
}

TEST_F(PosixSerialTest, APortAnotherProgramHoldsExclusivelyIsBusy) {
  // The observing descriptor plays the other program.
  ASSERT_EQ(::ioctl(pty_.Observer(), TIOCEXCL), 0);
  EXPECT_EQ(lib_->sio_open(1), sio::kBusy);
  ASSERT_EQ(::ioctl(pty_.Observer(), TIOCNXCL), 0);
  EXPECT_EQ(lib_->sio_open(1), sio::kOk);
}

TEST_F(PosixSerialTest, PortsWithoutADeviceFailEveryCall) {
  const std::filesystem::path plainFile =
      std::filesystem::temp_directory_path() / ("km36_not_a_tty_" + std::to_string(::getpid()));
  std::ofstream(plainFile) << "x";
  PosixSerialLibrary lib(PortMap::FromList({{1, pty_.Path()}, {2, "/dev/km36-no-such-device"},
                                             {3, plainFile.string()}}),
                         locks_.Roots());
  for (const int32_t port : {0, -1, 2, 3, 4, 101, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE("port " + std::to_string(port));
    EXPECT_LT(lib.sio_open(port), 0);
  }
  std::filesystem::remove(plainFile);

  // Every operation on a port that is not open (COM1 exists but is closed).
  for (const int32_t port : {1, 2, 101}) {
    SCOPED_TRACE("port " + std::to_string(port));
    std::array<uint8_t, 4> buffer{};
    int32_t ms = 0;
    EXPECT_LT(lib.sio_read(port, buffer.data(), 4), 0);
    EXPECT_LT(lib.sio_write(port, buffer.data(), 4), 0);
    EXPECT_LT(lib.sio_ioctl(port, 12, 3), 0);
    EXPECT_LT(lib.sio_flowctrl(port, 0), 0);
    EXPECT_LT(lib.sio_DTR(port, 1), 0);
    EXPECT_LT(lib.sio_RTS(port, 1), 0);
    EXPECT_LT(lib.sio_getbaud(port), 0);
    EXPECT_LT(lib.sio_GetWriteTimeouts(port, &ms), 0);
    EXPECT_LT(lib.sio_SetWriteTimeouts(port, 100), 0);
    EXPECT_EQ(lib.sio_close(port), sio::kOk);
  }
  // The failed tries left nothing behind.
  EXPECT_EQ(lib.sio_open(1), sio::kOk);
}

TEST_F(PosixSerialTest, AReadTakesAtMostItsLengthAndLeavesTheRestQueued) {
  OpenCom1();
  const Bytes sent = Pattern(3000, 5);
  ASSERT_TRUE(pty_.Write(sent));
  ASSERT_TRUE(WaitUntil([&] { return pty_.Queued() == 3000; }));

  std::array<uint8_t, 2048> buffer{};
  buffer.fill(0xEE);
  ASSERT_EQ(lib_->sio_read(1, buffer.data(), 1024), 1024);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1024, sent.begin()));
  EXPECT_EQ(buffer[1024], 0xEE) << "nothing written past the length";
  EXPECT_EQ(pty_.Queued(), 3000 - 1024);

  Bytes got(buffer.begin(), buffer.begin() + 1024);
  const Bytes rest = LibraryRead(*lib_, 1, 3000 - 1024);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, sent);
}

TEST_F(PosixSerialTest, WriteTimeoutIsPerPortAndStartsAtTheDefault) {
  OpenCom1();
  int32_t ms = -1;
  ASSERT_EQ(lib_->sio_GetWriteTimeouts(1, &ms), sio::kOk);
  EXPECT_EQ(ms, PosixSerialLibrary::kDefaultWriteTimeoutMs);
  ASSERT_EQ(lib_->sio_SetWriteTimeouts(1, 512), sio::kOk);
  ASSERT_EQ(lib_->sio_GetWriteTimeouts(1, &ms), sio::kOk);
  EXPECT_EQ(ms, 512);

  lib_->sio_close(1);
  OpenCom1();
  ASSERT_EQ(lib_->sio_GetWriteTimeouts(1, &ms), sio::kOk);
  EXPECT_EQ(ms, PosixSerialLibrary::kDefaultWriteTimeoutMs);
}

TEST_F(PosixSerialTest, AWriteTheDeviceCannotTakeEndsPartWayAtTheTimeout) {
  OpenCom1();
  // Nobody reads the far side, so its queue fills long before 1 MiB.
  ASSERT_EQ(lib_->sio_SetWriteTimeouts(1, 20), sio::kOk);
  const Bytes big = Pattern(1 << 20);
  const int32_t written = lib_->sio_write(1, big.data(), static_cast<int32_t>(big.size()));
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<int32_t>(big.size()));

  // What did go out is the start of the data, in order.
  EXPECT_EQ(pty_.Read(64), Bytes(big.begin(), big.begin() + 64));
}

TEST_F(PosixSerialTest, AVanishedDeviceFailsReadsAndWritesWithoutWaiting) {
  OpenCom1();
  pty_.CloseMaster();
  std::array<uint8_t, 1024> buffer{};
  for (int i = 0; i < 3; ++i) EXPECT_LT(lib_->sio_read(1, buffer.data(), 1024), 0) << "read " << i;
  // A time-out far beyond the test's patience: a write must fail, not wait.
  ASSERT_EQ(lib_->sio_SetWriteTimeouts(1, 600000), sio::kOk);
  EXPECT_LT(lib_->sio_write(1, buffer.data(), 8), 0);
  EXPECT_EQ(lib_->sio_close(1), sio::kOk);
}

// The port class on the real layer, its poll driven by a virtual clock. The
// bytes are already queued on the line when the virtual time runs, so the
// outcome does not depend on real timing.
class PortClassOverPtyTest : public PosixSerialTest {
protected:
  sim::VirtualClock clock_;
  std::unique_ptr<Timer> timer_ = clock_.CreateTimer();
};

TEST_F(PortClassOverPtyTest, ListsOnlyPortsThatExistAndAreFree) {
  Pty second;
  Pty held;
  ASSERT_TRUE(second.Ready() && held.Ready());
  const PortMap map = PortMap::FromList({{1, pty_.Path()},
                                         {2, "/dev/km36-no-such-device"},
                                         {3, held.Path()},
                                         {4, second.Path()}});
  PosixSerialLibrary lib(map, locks_.Roots());
  PosixSerialLibrary holder(map, locks_.Roots());
  ASSERT_EQ(holder.sio_open(3), sio::kOk);

  cComm comm(lib, clock_);
  comm.InitObject(*timer_);
  std::vector<int32_t> list;
  EXPECT_EQ(comm.GetComPortList(list), 2);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(list[1], 4);
  EXPECT_EQ(list[2], 0);

  // Every port tried was closed again.
  EXPECT_EQ(comm.OpenComm(4, 9600), cComm::kOpened);
}

TEST_F(PortClassOverPtyTest, FramesTravelAndAVanishedDeviceIsSurvived) {
  cComm comm(*lib_, clock_);
  comm.InitObject(*timer_);
  int frames = 0;
  const Connection counting = comm.OnComm.Connect([&] { ++frames; });

  ASSERT_EQ(comm.OpenComm(1, 9600), cComm::kOpened);
  EXPECT_EQ(lib_->sio_getbaud(1), 9600);

  const Bytes request{0x01, 0x03, 0x00, 0x00, 0x00, 0x04, 0x44, 0x09};
  comm.SendData(request);
  EXPECT_EQ(pty_.Read(request.size()), request);

  const Bytes reply = Pattern(13, 9);
  ASSERT_TRUE(pty_.Write(reply));
  ASSERT_TRUE(WaitUntil([&] { return pty_.Queued() == 13; }));
  clock_.RunForMs(50);  // the poll that reads the reply
  EXPECT_EQ(frames, 0);
  clock_.RunForMs(100);  // exactly 100 ms of silence is not yet the end
  EXPECT_EQ(frames, 0);
  clock_.RunForMs(50);
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(comm.GetData(), reply);

  // Ten minutes of polls on a hung-up line: each returns at once, no frame
  // appears, and the port stays as the class left it.
  pty_.CloseMaster();
  clock_.RunForMs(600000);
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(comm.PortOpen());
  EXPECT_FALSE(comm.SendData(request));  // the write fails, and says so
  clock_.RunForMs(1000);
  EXPECT_EQ(frames, 1);
  comm.CloseComm();
  EXPECT_FALSE(comm.PortOpen());
}

}  // namespace
}  // namespace km36
