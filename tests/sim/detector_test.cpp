#include "autodetect/cAutoComm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serial/cComm.h"
#include "sim/km36_module.h"
#include "sim/sim_serial_library.h"
#include "sim/virtual_clock.h"
#include "tests/fakes/scripted_serial_library.h"

namespace km36 {
namespace {

using sim::Km36Module;
using sim::SimSerialLibrary;
using sim::VirtualClock;

const FrameBytes kProbe = {0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x84, 0x18};
const std::vector<int32_t> kRates = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200};

// The reply wait of each rate of the list for the 8-byte probe; 0 for 56000,
// which the port object refuses without a wait.
const std::vector<int32_t> kProbeWaits = {1217, 759, 530, 415, 358, 329, 315, 309, 0, 306, 304};

std::string StartOf(int32_t port, int32_t rate) {
  return "start " + std::to_string(port) + " " + std::to_string(rate);
}
std::string EndOf(int32_t port, int32_t rate, bool ok) {
  return "end " + std::to_string(port) + " " + std::to_string(rate) + (ok ? " ok" : " timeout");
}
std::string RecvOf(int32_t port, int32_t rate, const FrameBytes& bytes) {
  return "recv " + std::to_string(port) + " " + std::to_string(rate) + " " + GetHexText(bytes);
}

// The main window's side of a detection in simulated time: the port object
// with its poll timer, the timer it lends the detector, the simulated line
// with modules on it, and a record of every event with its virtual ms.
class Bench {
public:
  struct Seen {
    uint64_t ms;
    std::string what;
  };

  explicit Bench(FrameBytes probeFrame = kProbe) : probe(std::move(probeFrame)) {
    comm.InitObject(*pollTimer);
    Listen();
  }
  ~Bench() {
    if (auto d = weak.lock()) d->Release();
  }

  void AddModule(int32_t port, int32_t rate, uint64_t turnaroundMs) {
    const auto& rates = Km36Module::kBaudIndexRates;
    const auto index = static_cast<uint16_t>(std::find(rates.begin(), rates.end(), rate) - rates.begin());
    Km36Module::Config config;
    config.baudIndex = index;
    config.turnaroundUs = turnaroundMs * 1000;
    Km36Module& module = modules.emplace_back(config);
    lib.AddPort(port);
    lib.AttachModule(port, module);
  }

  void Start() {
    detector->InitComm(comm, *timer1, probe);
    detector->StartAutoDetect();
  }

  // Runs until AllOK (or a virtual minute more).
  bool RunToAllOK() {
    const uint64_t cap = clock.NowMs() + 60000;
    while (allOK == 0 && clock.NowMs() < cap) clock.RunNext();
    return allOK != 0;
  }

  std::vector<std::string> Whats() const {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.what);
    return out;
  }
  std::vector<std::string> Tail(std::size_t n) const {
    const auto w = Whats();
    return std::vector<std::string>(w.end() - static_cast<std::ptrdiff_t>(std::min(n, w.size())), w.end());
  }
  std::vector<uint64_t> Times() const {
    std::vector<uint64_t> out;
    for (const auto& s : seen) out.push_back(s.ms);
    return out;
  }
  int Count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                          [&](const Seen& s) { return s.what.rfind(prefix, 0) == 0; }));
  }
  // Virtual ms of the first event that reads exactly `what`; -1 if none.
  int64_t TimeOf(const std::string& what) const {
    for (const auto& s : seen) if (s.what == what) return static_cast<int64_t>(s.ms);
    return -1;
  }

  // Declared in this order so that each outlives what borrows it.
  VirtualClock clock;
  std::list<Km36Module> modules;
  SimSerialLibrary lib{clock};
  std::unique_ptr<Timer> pollTimer = clock.CreateTimer();  // the window's receive poll timer
  std::unique_ptr<Timer> timer1 = clock.CreateTimer();     // the window's timer, lent to the detector
  cComm comm{lib, clock};
  FrameBytes probe;
  // Not make_shared: the object's memory must go with its last owner, so
  // that a use after the release shows under AddressSanitizer.
  std::shared_ptr<cAutoComm> detector{new cAutoComm(clock)};
  std::weak_ptr<cAutoComm> weak = detector;

  std::vector<Seen> seen;
  std::vector<FrameBytes> received;
  int continues = 0;  // receptions after which the handler goes on scanning
  int allOK = 0;
  std::function<void()> onStartDetect;
  std::function<void()> onAllOK;

private:
  void Listen() {
    cAutoComm* d = detector.get();
    links.push_back(d->StartDetect.Connect([this](int32_t port, int32_t rate) {
      Note(StartOf(port, rate));
      if (onStartDetect) onStartDetect();
    }));
    links.push_back(d->EndDetect.Connect(
        [this](int32_t port, int32_t rate, bool ok) { Note(EndOf(port, rate, ok)); }));
    links.push_back(d->RecvData.Connect([this, d](FrameBytes& bytes, bool& isContinue) {
      // The port and rate are those of the trial the reception belongs to.
      Note(RecvOf(d->ComPort(), d->Baudrate(), bytes));
      received.push_back(bytes);
      EXPECT_FALSE(isContinue);
      if (continues > 0) {
        --continues;
        isContinue = true;
      }
    }));
    links.push_back(d->AllOK.Connect([this] {
      Note("allok");
      ++allOK;
      if (onAllOK) onAllOK();
    }));
  }
  void Note(std::string what) { seen.push_back({clock.NowMs(), std::move(what)}); }

  std::vector<Connection> links;
};

// The events a test expects, with their virtual ms.
struct Expected {
  std::vector<uint64_t> ms;
  std::vector<std::string> what;
  void Add(uint64_t t, std::string w) {
    ms.push_back(t);
    what.push_back(std::move(w));
  }
};

// --- The codec under the detector's names ---------------------------------

TEST(DetectorCodec, MembersGiveTheFrameCodecsResults) {
  uint8_t low = 0;
  uint8_t high = 0;
  cAutoComm::GetCRC(kProbe, 6, low, high);
  EXPECT_EQ(low, 0x84);
  EXPECT_EQ(high, 0x18);
  cAutoComm::GetCRC(kProbe, 0, low, high);
  EXPECT_EQ(low, 0xFF);
  EXPECT_EQ(high, 0xFF);

  EXPECT_TRUE(cAutoComm::CheckCRC(kProbe, 8));
  EXPECT_FALSE(cAutoComm::CheckCRC(FrameBytes{0x00, 0xBF}, 2));
  EXPECT_TRUE(cAutoComm::CheckCRC(FrameBytes{0x00, 0xBF, 0x40}, 3));

  EXPECT_EQ(cAutoComm::GetHEXString(kProbe), "00 03 00 00 00 05 84 18");
  EXPECT_EQ(cAutoComm::GetHEXString(FrameBytes{}), "");
  EXPECT_EQ(cAutoComm::GetByteArrForHexString("  0a ff ", " "), (FrameBytes{0x0A, 0xFF}));
  EXPECT_FALSE(cAutoComm::GetByteArrForHexString("00  03", " ").has_value());
}

// --- The port object's discard --------------------------------------------

TEST(CommDiscardInput, DropsCollectedBytesAndThePendingNoticeOnly) {
  VirtualClock clock;
  test::ScriptedSerialLibrary lib;
  lib.existing = {1};
  auto timer = clock.CreateTimer();
  cComm comm(lib, clock);
  comm.InitObject(*timer);
  std::vector<uint64_t> notices;
  Connection c = comm.OnComm.Connect([&] { notices.push_back(clock.NowMs()); });

  ASSERT_EQ(comm.OpenComm(1, 9600), cComm::kOpened);
  lib.Deliver({0xAA, 0xBB});
  clock.RunForMs(50);  // read by the first poll
  ASSERT_EQ(comm.DataLen(), 2);
  ASSERT_FALSE(comm.IsRecvIdle());

  comm.DiscardInput();
  EXPECT_EQ(comm.DataLen(), 0);
  EXPECT_TRUE(comm.IsRecvIdle());
  EXPECT_TRUE(comm.PortOpen());
  EXPECT_TRUE(timer->Enabled());

  clock.RunForMs(500);
  EXPECT_TRUE(notices.empty()) << "the dropped frame must not be reported";

  // The poll goes on: a later frame, read at 600 ms, is reported alone.
  lib.Deliver({0x01, 0x02, 0x03});
  clock.RunForMs(250);
  EXPECT_EQ(notices, (std::vector<uint64_t>{750}));
  EXPECT_EQ(comm.GetData(), (cComm::Bytes{0x01, 0x02, 0x03}));
}

// --- Preparing and starting a run -----------------------------------------

TEST(Detector, InitCommClosesThePortParksTheTimerAndKeepsItsOwnProbe) {
  Bench b;
  b.lib.AddPort(1);
  ASSERT_EQ(b.comm.OpenComm(1, 9600), cComm::kOpened);
  b.timer1->SetInterval(50);
  b.timer1->SetEnabled(true);

  FrameBytes callers = kProbe;
  b.detector->InitComm(b.comm, *b.timer1, callers);
  EXPECT_FALSE(b.comm.PortOpen());
  EXPECT_FALSE(b.timer1->Enabled());
  EXPECT_EQ(b.timer1->Interval(), 300);
  EXPECT_EQ(b.detector->ComPort(), 0);
  EXPECT_EQ(b.detector->Baudrate(), 0);
  callers.assign({0xEE, 0xEE});  // later changes do not reach the detector

  b.clock.RunForMs(1000);
  EXPECT_TRUE(b.seen.empty()) << "nothing happens before StartAutoDetect";

  b.detector->StartAutoDetect();
  EXPECT_TRUE(b.timer1->Enabled());
  b.clock.RunForMs(299);
  EXPECT_TRUE(b.seen.empty());
  b.clock.RunForMs(1);
  ASSERT_EQ(b.Whats(), (std::vector<std::string>{StartOf(1, 300)}));
  EXPECT_EQ(b.lib.record(1).written, kProbe);
}

// --- Runs without an answer -----------------------------------------------

TEST(Detector, NoPortOpensSixteenRefusedTrialsTenMsApartThenAllOK) {
  Bench b;
  b.Start();
  ASSERT_TRUE(b.RunToAllOK());

  Expected e;
  for (int32_t port = 1; port <= 16; ++port) {
    const uint64_t t = 300 + 10 * static_cast<uint64_t>(port - 1);
    e.Add(t, StartOf(port, 300));
    e.Add(t, EndOf(port, 300, false));
  }
  e.Add(460, "allok");
  EXPECT_EQ(b.Whats(), e.what);
  EXPECT_EQ(b.Times(), e.ms);

  EXPECT_EQ(b.detector->ComPort(), 17);
  EXPECT_EQ(b.detector->Baudrate(), 0);
  EXPECT_FALSE(b.timer1->Enabled());
  EXPECT_EQ(b.timer1->Interval(), 10);
  for (int32_t port = 1; port <= 16; ++port) EXPECT_EQ(b.lib.record(port).opens, 1) << port;
}

struct SilentPortCase {
  const char* name;
  FrameBytes probe;
  std::vector<int32_t> waits;  // per rate of the list; 0: refused at once
};

void PrintTo(const SilentPortCase& c, std::ostream* os) { *os << c.name; }

class SilentPort : public ::testing::TestWithParam<SilentPortCase> {};

TEST_P(SilentPort, ElevenTrialsEachEndingAfterItsWaitAndTheRefusedRateAtOnce) {
  const SilentPortCase& c = GetParam();
  Bench b(c.probe);
  b.lib.AddPort(1);
  b.Start();
  ASSERT_TRUE(b.RunToAllOK());

  Expected e;
  uint64_t t = 300;
  for (std::size_t i = 0; i < kRates.size(); ++i) {
    e.Add(t, StartOf(1, kRates[i]));
    t += static_cast<uint64_t>(c.waits[i]);
    e.Add(t, EndOf(1, kRates[i], false));
    t += 10;
  }
  for (int32_t port = 2; port <= 16; ++port, t += 10) {
    e.Add(t, StartOf(port, 300));
    e.Add(t, EndOf(port, 300, false));
  }
  e.Add(t, "allok");
  EXPECT_EQ(b.Whats(), e.what);
  EXPECT_EQ(b.Times(), e.ms);

  // 56000 never reached the line; every other rate got the probe, whole.
  EXPECT_EQ(b.lib.record(1).opens, 10);
  EXPECT_EQ(b.lib.record(1).written.size(), 10 * c.probe.size());
  EXPECT_EQ(b.detector->ComPort(), 17);
  EXPECT_FALSE(b.timer1->Enabled());
  EXPECT_EQ(b.timer1->Interval(), 10);
}

INSTANTIATE_TEST_SUITE_P(
    Detector, SilentPort,
    ::testing::Values(
        SilentPortCase{"Probe", kProbe, kProbeWaits},
        // Four and a half probe times rule where they are longer than what a
        // reply needs: 3000 at 300 bit/s, 1500 at 600, 750 at 1200.
        SilentPortCase{"TwentyBytes", FrameBytes(20, 0x11), {3000, 1500, 750, 465, 383, 342, 321, 312, 0, 309, 305}},
        SilentPortCase{"OneByte", FrameBytes{0x00}, {984, 642, 471, 386, 343, 322, 311, 307, 0, 305, 304}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(Detector, ScanOfSixteenPortsWithOneSilentTakesItsWaitsAndSteps) {
  Bench b;
  b.lib.AddPort(9);
  const uint64_t started = b.clock.NowMs();
  b.Start();
  ASSERT_TRUE(b.RunToAllOK());
  const uint64_t took = b.clock.NowMs() - started;

  // The start delay, then each trial's wait and the step after it.
  uint64_t planned = 300;
  for (int32_t port = 1; port <= 16; ++port) {
    if (port != 9) {
      planned += 10;
      continue;
    }
    for (int32_t wait : kProbeWaits) planned += static_cast<uint64_t>(wait) + 10;
  }
  std::printf("scan of 16 ports, one silent: %llu ms; waits and steps add up to %llu ms\n",
              static_cast<unsigned long long>(took), static_cast<unsigned long long>(planned));
  EXPECT_NEAR(static_cast<double>(took), static_cast<double>(planned), 0.01 * static_cast<double>(planned));
}

// --- Finding a module -------------------------------------------------------

struct ModuleCase {
  int32_t rate;
  int32_t port;
  uint64_t turnaroundMs;
};

void PrintTo(const ModuleCase& c, std::ostream* os) {
  *os << "COM" << c.port << " at " << c.rate << ", answering after " << c.turnaroundMs << " ms";
}

class ModuleFound : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleFound, ReportedWithItsOwnPortAndRate) {
  const ModuleCase& c = GetParam();
  Bench b;
  if (c.port > 3) b.lib.AddPort(3);  // a port that opens and stays silent, scanned first
  b.AddModule(c.port, c.rate, c.turnaroundMs);
  b.Start();
  ASSERT_TRUE(b.RunToAllOK());

  ASSERT_EQ(b.received.size(), 1u);
  const FrameBytes& reply = b.received[0];
  ASSERT_EQ(reply.size(), 15u);  // station, function, count, five registers, CRC
  EXPECT_EQ(reply[1], 0x03);
  EXPECT_EQ(reply[2], 10);
  EXPECT_TRUE(cAutoComm::CheckCRC(reply, 15));

  EXPECT_EQ(b.Tail(4), (std::vector<std::string>{StartOf(c.port, c.rate), RecvOf(c.port, c.rate, reply),
                                                EndOf(c.port, c.rate, true), "allok"}));
  EXPECT_EQ(b.Count("recv"), 1);
  EXPECT_EQ(b.Count(EndOf(c.port, c.rate, false)), 0);

  EXPECT_EQ(b.detector->ComPort(), c.port);
  EXPECT_EQ(b.detector->Baudrate(), c.rate);
  EXPECT_FALSE(b.detector->Running());
  EXPECT_FALSE(b.comm.PortOpen());
  EXPECT_FALSE(b.timer1->Enabled());
  EXPECT_EQ(b.timer1->Interval(), 300);
}

std::vector<ModuleCase> AllModuleCases() {
  std::vector<ModuleCase> cases;
  for (int32_t rate : kRates) {
    if (rate == 56000) continue;  // the port object cannot open it: see the test below
    for (int32_t port : {1, 7, 16}) {
      for (uint64_t turnaround : {0, 50, 100}) cases.push_back({rate, port, turnaround});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Detector, ModuleFound, ::testing::ValuesIn(AllModuleCases()), [](const auto& tp) {
  return "At" + std::to_string(tp.param.rate) + "OnCom" + std::to_string(tp.param.port) + "After" +
         std::to_string(tp.param.turnaroundMs) + "ms";
});

TEST(Detector, ModuleAtARateThePortObjectLacksIsNeverFound) {
  for (int32_t rate : {43000, 56000}) {
    SCOPED_TRACE(rate);
    Bench b;
    b.AddModule(1, rate, 0);
    b.Start();
    ASSERT_TRUE(b.RunToAllOK());
    EXPECT_EQ(b.Count("recv"), 0);
    EXPECT_EQ(b.Count(EndOf(1, 56000, false)), 1);
    EXPECT_EQ(b.lib.record(1).opens, 10);  // the 56000 trial never reaches the line
    EXPECT_EQ(b.detector->ComPort(), 17);
  }
}

TEST(Detector, ContinueGoesOnTenMsLaterWithTheNextRateAndReportsAgain) {
  Bench b;
  b.AddModule(1, 300, 20);
  b.AddModule(2, 9600, 20);
  b.continues = 1;
  b.Start();
  ASSERT_TRUE(b.RunToAllOK());

  ASSERT_EQ(b.received.size(), 2u);
  const int64_t handedOut = b.TimeOf(EndOf(1, 300, true));
  ASSERT_GE(handedOut, 0);
  EXPECT_EQ(b.TimeOf(RecvOf(1, 300, b.received[0])), handedOut);
  EXPECT_EQ(b.TimeOf(StartOf(1, 600)), handedOut + 10);
  EXPECT_EQ(b.Count("allok"), 1);

  EXPECT_EQ(b.Tail(4), (std::vector<std::string>{StartOf(2, 9600), RecvOf(2, 9600, b.received[1]),
                                                EndOf(2, 9600, true), "allok"}));
  EXPECT_EQ(b.detector->ComPort(), 2);
  EXPECT_EQ(b.timer1->Interval(), 300);
}

// --- Whatever comes during a trial's wait is its reception -----------------

TEST(Detector, NoiseOrAnEchoEndsATrialAsAReception) {
  struct Case {
    const char* name;
    int32_t port;
    std::function<void(Bench&)> setUp;
    FrameBytes expected;
  };
  const FrameBytes noise = {0x55, 0xAA, 0x01};
  const std::vector<Case> cases = {
      {"an adapter that echoes the probe", 2,
       [](Bench& b) {
         b.AddModule(2, 300, 0);
         b.modules.back().faults().noReply = true;
         b.modules.back().faults().echoRequest = true;
       },
       kProbe},
      // Port 3's first trial starts at 320 ms.
      {"noise at the trial's rate", 3,
       [noise](Bench& b) {
         b.lib.AddPort(3);
         b.lib.InjectAt(3, 420'000, noise, 300);
       },
       noise},
      {"noise at another rate, read as framing errors", 3,
       [noise](Bench& b) {
         b.lib.AddPort(3);
         b.lib.InjectAt(3, 420'000, noise, 9600);
       },
       FrameBytes{0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    c.setUp(b);
    b.Start();
    ASSERT_TRUE(b.RunToAllOK());
    EXPECT_EQ(b.Tail(4), (std::vector<std::string>{StartOf(c.port, 300), RecvOf(c.port, 300, c.expected),
                                                  EndOf(c.port, 300, true), "allok"}));
  }
}

// --- Bytes of an earlier exchange are never a reception --------------------

TEST(Detector, LeftoversFromBeforeTheRunOrAnEarlierTrialAreNeverAReception) {
  struct Case {
    const char* name;
    FrameBytes probe;
    std::function<void(Bench&)> setUp;  // runs before the detector is started
    bool moduleFound;                   // a module at port 1, 300 bit/s, answers in time
  };
  // Bytes the window's open port collected just before the auto-find click.
  const auto collectBeforeTheRun = [](Bench& b) {
    b.AddModule(1, 300, 10);
    ASSERT_EQ(b.comm.OpenComm(1, 9600), cComm::kOpened);
    b.lib.InjectAt(1, 0, FrameBytes{0xAA, 0xBB, 0xCC}, 9600);
    b.clock.RunForMs(60);
    ASSERT_EQ(b.comm.DataLen(), 3);
  };
  const std::vector<Case> cases = {
      // Their notice comes during the start delay.
      {"pending before the run, poll running", kProbe, collectBeforeTheRun, true},
      // A failed open left the poll off: the notice would come at the first
      // poll after the first trial's open.
      {"pending before the run, poll stopped", kProbe,
       [&](Bench& b) {
         collectBeforeTheRun(b);
         b.comm.CloseComm();
         ASSERT_EQ(b.comm.OpenComm(5, 9600), cComm::kOpenFailed);
         ASSERT_FALSE(b.pollTimer->Enabled());
       },
       true},
      // The answer to the 300 bit/s probe is read before that trial's wait
      // ends (1517 ms), but its notice would come at 1600 ms, in the 600
      // bit/s trial.
      {"a late answer read in the trial before", kProbe,
       [](Bench& b) {
         b.AddModule(1, 300, 5);
         b.modules.back().faults().extraDelayUs = 200'000;
       },
       false},
      // With 9 probe bytes the wait at 300 bit/s is 1350 ms, to 1650 ms; a
      // byte read by the poll at 1500 ms is noticed at 1650 ms, just after the
      // time-out tick of the same moment.
      {"a notice right after the time-out", FrameBytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x84, 0x18, 0x00},
       [](Bench& b) {
         b.lib.AddPort(1);
         b.lib.InjectAt(1, 1'450'000, FrameBytes{0x42}, 300);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b(c.probe);
    c.setUp(b);
    b.Start();
    ASSERT_TRUE(b.RunToAllOK());
    if (c.moduleFound) {
      ASSERT_EQ(b.received.size(), 1u);
      EXPECT_EQ(b.received[0].size(), 15u) << GetHexText(b.received[0]);
      EXPECT_TRUE(cAutoComm::CheckCRC(b.received[0], 15));
      EXPECT_EQ(b.Tail(3), (std::vector<std::string>{RecvOf(1, 300, b.received[0]), EndOf(1, 300, true), "allok"}));
    } else {
      EXPECT_EQ(b.Count("recv"), 0);
      EXPECT_EQ(b.Count(EndOf(1, 300, false)), 1);
      EXPECT_EQ(b.Count("end 1 300 ok"), 0);
      EXPECT_EQ(b.detector->ComPort(), 17);
    }
    EXPECT_EQ(b.Count("allok"), 1);
  }
}

// --- Ticks and release ----------------------------------------------------

TEST(Detector, ATickDuringARunningTickIsDropped) {
  Bench b;
  b.lib.AddPort(1);
  int ticks = 0;
  Connection counting = b.timer1->Tick.Connect([&] { ++ticks; });
  bool once = false;
  // A StartDetect handler that switches the lent timer on behind the
  // detector's back and then waits with events running, as a message box
  // would.
  b.onStartDetect = [&] {
    if (std::exchange(once, true)) return;
    b.timer1->SetInterval(5);
    b.timer1->SetEnabled(true);
    b.clock.RunForMs(30);
  };
  b.Start();
  b.clock.RunForMs(330 + 1217 - 1);
  EXPECT_EQ(ticks, 1 + 6) << "ticks came inside the handler";
  EXPECT_EQ(b.Whats(), (std::vector<std::string>{StartOf(1, 300)}));
  // The running tick went on after the handler, 30 ms later, and set its wait.
  EXPECT_EQ(b.lib.record(1).written, kProbe);
  b.clock.RunForMs(1);
  EXPECT_EQ(b.Whats(), (std::vector<std::string>{StartOf(1, 300), EndOf(1, 300, false)}));
  EXPECT_EQ(b.TimeOf(EndOf(1, 300, false)), 330 + 1217);
}

// A click run in the pump after the probe opens a message box, which the user
// leaves open for two seconds while events run; the module's answer is
// noticed meanwhile, and it is still this trial's reception.
TEST(Detector, AnAnswerNoticedWhileThePumpAfterTheProbeIsHeldUpIsTheTrials) {
  Bench b;
  b.AddModule(1, 300, 0);
  bool held = false;
  Connection onSend = b.comm.OnSend.Connect([&](const cComm::Bytes&) {
    if (!std::exchange(held, true)) b.clock.Post([&b] { b.clock.RunForMs(2000); });
  });
  b.Start();
  ASSERT_TRUE(b.RunToAllOK());
  ASSERT_EQ(b.received.size(), 1u);
  EXPECT_EQ(b.received[0].size(), 15u) << GetHexText(b.received[0]);
  EXPECT_EQ(b.Whats(), (std::vector<std::string>{StartOf(1, 300), RecvOf(1, 300, b.received[0]), EndOf(1, 300, true),
                                                  "allok"}));
  // Handed out at the first tick after the pump, not after a wait begun anew.
  EXPECT_GT(b.TimeOf("allok"), 300 + 2000);
  EXPECT_LE(b.TimeOf("allok"), 300 + 2000 + 300);
  EXPECT_EQ(b.lib.record(1).written, kProbe);
}

TEST(DetectorRelease, FromInsideItsOwnAllOKItHearsNothingMore) {
  for (bool lastPointer : {true, false}) {
    SCOPED_TRACE(lastPointer ? "the owner drops the last pointer" : "someone else still holds it");
    Bench b;
    b.AddModule(1, 300, 0);
    std::shared_ptr<cAutoComm> other = lastPointer ? nullptr : b.detector;
    b.onAllOK = [&b] {
      b.detector->Release();
      b.detector.reset();
    };
    b.Start();
    ASSERT_TRUE(b.RunToAllOK());
    EXPECT_EQ(b.weak.expired(), lastPointer);
    EXPECT_FALSE(b.comm.PortOpen());
    EXPECT_FALSE(b.timer1->Enabled());
    EXPECT_EQ(b.timer1->Interval(), 300);

    // The window takes its timer back and opens the port, which receives.
    const std::size_t before = b.seen.size();
    int ticks = 0;
    int notices = 0;
    Connection t = b.timer1->Tick.Connect([&] { ++ticks; });
    Connection n = b.comm.OnComm.Connect([&] { ++notices; });
    b.timer1->SetInterval(123);
    b.timer1->SetEnabled(true);
    ASSERT_EQ(b.comm.OpenComm(1, 300), cComm::kOpened);
    b.lib.InjectAt(1, b.clock.NowMicros(), FrameBytes{0x01, 0x02}, 300);
    b.clock.RunForMs(1000);
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(b.seen.size(), before);
    EXPECT_TRUE(b.timer1->Enabled());
    EXPECT_EQ(b.timer1->Interval(), 123);
    EXPECT_TRUE(b.comm.PortOpen());
  }
}

TEST(DetectorRelease, FromAClickRunInEitherPumpTheTickStopsAtOnce) {
  for (int pump : {1, 2}) {
    SCOPED_TRACE(pump == 1 ? "the pump before the open" : "the pump after the probe");
    Bench b;
    b.AddModule(1, 300, 0);
    const auto click = [&b] {
      b.detector->Release();
      b.detector.reset();
    };
    Connection onSend;
    if (pump == 1) {
      b.onStartDetect = [&] { b.clock.Post(click); };
    } else {
      onSend = b.comm.OnSend.Connect([&](const cComm::Bytes&) { b.clock.Post(click); });
    }
    b.Start();
    b.clock.RunForMs(300);  // the first trial's tick

    EXPECT_TRUE(b.weak.expired());
    EXPECT_EQ(b.Whats(), (std::vector<std::string>{StartOf(1, 300)}));
    EXPECT_FALSE(b.timer1->Enabled()) << "the wait must not be set after the release";
    if (pump == 1) {
      EXPECT_EQ(b.lib.record(1).opens, 0);
      EXPECT_FALSE(b.comm.PortOpen());
    } else {
      EXPECT_TRUE(b.comm.PortOpen()) << "the release leaves the port as it is";
      EXPECT_EQ(b.lib.record(1).written, kProbe);
    }
    // The module's answer arrives and is noticed; nobody hears it as a reception.
    b.clock.RunForMs(5000);
    EXPECT_EQ(b.seen.size(), 1u);
  }
}

// A scripted library that notes when auto-find's run switches its memory of
// free ports, and can answer every probe.
class RunNotingLibrary final : public test::ScriptedSerialLibrary {
public:
  std::optional<FrameBytes> answer;
  void RememberFreePorts(bool on) override { calls.push_back(on ? "remember on" : "remember off"); }
  int32_t sio_write(int32_t port, const uint8_t* buffer, int32_t length) override {
    const int32_t r = ScriptedSerialLibrary::sio_write(port, buffer, length);
    if (answer) Deliver(*answer);
    return r;
  }
};

TEST(DetectorRun, ThePortsLibraryRemembersFreePortsFromTheRunsStartToItsEnd) {
  enum class End { kPastPort16, kAnswer, kRelease, kInitCommAgain };
  const struct {
    const char* what;
    End end;
  } cases[] = {{"no answer on any port", End::kPastPort16},
               {"the module answers", End::kAnswer},
               {"released mid-run", End::kRelease},
               {"prepared anew mid-run", End::kInitCommAgain}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock;
    RunNotingLibrary lib;
    lib.existing = {2, 5};
    if (c.end == End::kAnswer) lib.answer = FrameBytes{0x00, 0x03, 0x0A};
    const std::unique_ptr<Timer> poll = clock.CreateTimer();
    const std::unique_ptr<Timer> lent = clock.CreateTimer();
    cComm comm(lib, clock);
    comm.InitObject(*poll);
    const auto detector = std::make_shared<cAutoComm>(clock);
    int allOK = 0;
    const Connection done = detector->AllOK.Connect([&] { ++allOK; });
    detector->InitComm(comm, *lent, kProbe);
    detector->StartAutoDetect();
    switch (c.end) {
      case End::kPastPort16:
      case End::kAnswer:
        while (allOK == 0 && clock.RunNext()) {
        }
        ASSERT_EQ(allOK, 1);
        break;
      case End::kRelease:
        clock.RunForMs(1000);  // into port 2's trials
        detector->Release();
        break;
      case End::kInitCommAgain:
        clock.RunForMs(1000);
        detector->InitComm(comm, *lent, kProbe);
        break;
    }
    clock.RunForMs(60000);

    const std::vector<std::string>& calls = lib.calls;
    const auto on = std::find(calls.begin(), calls.end(), "remember on");
    const auto off = std::find(calls.begin(), calls.end(), "remember off");
    ASSERT_NE(on, calls.end());
    ASSERT_NE(off, calls.end());
    EXPECT_EQ(lib.Count("remember"), 2);
    EXPECT_LT(on, std::find(calls.begin(), calls.end(), "sio_open 2")) << "on before the first trial's open";
    EXPECT_EQ(std::find(off, calls.end(), "sio_open 2"), calls.end()) << "off after the last";
    EXPECT_EQ(std::find(off, calls.end(), "sio_open 5"), calls.end());
    EXPECT_GT(lib.Count("sio_open 2"), 0);
  }
}

}  // namespace
}  // namespace km36
