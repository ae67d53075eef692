// The real window on the offscreen platform, the termios serial layer and the
// module simulator tool serving the module model on a pseudo-terminal: the
// console as a technician without hardware runs it.
#include <QComboBox>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/frame_codec.h"
#include "console/window/frmMain.h"
#include "serial/cComm.h"
#include "serial/posix/posix_serial_library.h"
#include "sim/recording_message_boxes.h"
#include "tests/fakes/killed_console.h"
#include "tests/fakes/own_lock_folder.h"
#include "ui/main_window_view.h"
#include "ui/qt_platform.h"
#include "ui/qt_settings.h"

namespace km36::ui {
namespace {

// Generous: these bounds only stop a broken test from hanging.
constexpr int kPatienceMs = 10000;

// The folder the tests give the simulator for its links, in place of the
// user's runtime folder: beside the settings the test main points at a
// temporary folder.
std::filesystem::path RuntimeFolder() {
  return std::filesystem::path(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString()) / "runtime";
}

// The simulator's environment: the test's settings, links in the test's
// runtime folder.
QProcessEnvironment SimulatorEnvironment() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(RuntimeFolder().string()));
  return environment;
}

// The simulator tool, run as its own process for the length of a test.
class Simulator {
public:
  ~Simulator() { Stop(); }

  bool Start(const QStringList& arguments) {
    process_.setProcessEnvironment(SimulatorEnvironment());
    process_.setProgram(QStringLiteral(KM36_MODULE_SIM));
    process_.setArguments(arguments);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted(kPatienceMs)) return false;
    path_ = NextLine();
    return !path_.empty();
  }

  // The next device path it prints; empty when none came in time.
  std::string NextLine() {
    if (!QTest::qWaitFor([this] { return process_.canReadLine(); }, kPatienceMs)) return {};
    return process_.readLine().trimmed().toStdString();
  }

  // As the system's out-of-memory killer would: no tidying up.
  void Kill() {
    process_.kill();
    process_.waitForFinished(kPatienceMs);
  }

  // SIGTERM, as Ctrl+C would; the tool tidies up and ends.
  bool Stop() {
    if (process_.state() == QProcess::NotRunning) return true;
    process_.terminate();
    if (process_.waitForFinished(kPatienceMs)) return process_.exitCode() == 0;
    process_.kill();
    process_.waitForFinished(kPatienceMs);
    return false;
  }

  const std::string& Path() const { return path_; }

private:
  QProcess process_;
  std::string path_;
};

class SimulatorTest : public ::testing::Test {
protected:
  void SetUp() override {
    TearDown();
    std::filesystem::create_directories(RuntimeFolder());
    std::filesystem::permissions(RuntimeFolder(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  void TearDown() override {
    std::filesystem::remove_all(std::filesystem::path(SettingsFilePath(kAppName)).parent_path());
    std::filesystem::remove_all(RuntimeFolder());
  }

  static std::string LinkOf(int port) {
    return (RuntimeFolder() / "km36-module-sim" / ("COM" + std::to_string(port))).string();
  }

  static std::string SettingsText() {
    std::ifstream in(SettingsFilePath(kAppName));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::OwnLockFolder locks;
  Simulator simulator;
  MonotonicTickCounter ticks;
  QtEventPump pump;
  QtTimerFactory timers;
  QtSettingsStore settings;
  sim::RecordingMessageBoxes messages;
};

TEST_F(SimulatorTest, TheWindowListsOpensAndRemembersTheSimulatedPort) {
  ASSERT_TRUE(simulator.Start({"--register"}));
  const std::vector<PortMap::Pair> named = ReadPortsSection(kAppName);
  ASSERT_EQ(named, (std::vector<PortMap::Pair>{{1, LinkOf(1)}}));
  EXPECT_EQ(std::filesystem::read_symlink(LinkOf(1)), simulator.Path());

  PosixSerialLibrary serial(BuildPortSource(kAppName), locks.Roots());
  {
    frmMain window({serial, ticks, pump, timers, settings, messages});
    MainWindowView view(window);
    window.Load();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, kPatienceMs));
    EXPECT_TRUE(messages.shown.empty());

    auto* ports = qobject_cast<QComboBox*>(view.ControlWidget("ComboPort"));
    auto* rates = qobject_cast<QComboBox*>(view.ControlWidget("Combt"));
    ASSERT_EQ(ports->count(), 1);
    EXPECT_EQ(ports->currentText(), QString("COM1"));
    rates->setFocus();
    for (int i = 0; i < 5; ++i) QTest::keyClick(rates, Qt::Key_Down);
    ASSERT_EQ(rates->currentText(), QString("9600"));

    QTest::mouseClick(view.ControlWidget("cmdOpenPort"), Qt::LeftButton);
    EXPECT_TRUE(window.oComm->PortOpen());
    EXPECT_FALSE(ports->isEnabled());
    EXPECT_FALSE(view.ControlWidget("cmdOpenPort")->isEnabled());
    EXPECT_TRUE(view.ControlWidget("cmdClosePort")->isEnabled());
    EXPECT_FALSE(view.ControlWidget("Command1")->isEnabled());
    EXPECT_TRUE(rates->isEnabled());
    const std::string saved = SettingsText();
    EXPECT_NE(saved.find("[Config]"), std::string::npos) << saved;
    EXPECT_NE(saved.find("ComPort=0"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Baudrate=5"), std::string::npos) << saved;

    QTest::mouseClick(view.ControlWidget("cmdClosePort"), Qt::LeftButton);
    EXPECT_FALSE(window.oComm->PortOpen());
    EXPECT_TRUE(ports->isEnabled());
    EXPECT_TRUE(view.ControlWidget("Command1")->isEnabled());

    QTest::mouseClick(view.ControlWidget("cmdOpenPort"), Qt::LeftButton);
    ASSERT_TRUE(window.oComm->PortOpen());
    view.close();  // the close box unloads the window, which closes the port
    EXPECT_FALSE(window.Loaded());
  }
  // The port is free again: another program can take it.
  EXPECT_EQ(serial.sio_open(1), sio::kOk);
  serial.sio_close(1);

  EXPECT_TRUE(simulator.Stop());
  EXPECT_TRUE(ReadPortsSection(kAppName).empty()) << SettingsText();
  EXPECT_FALSE(std::filesystem::is_symlink(LinkOf(1)));
}

// The main window over the ports the settings name, as the app builds it.
class SimulatorWindowTest : public SimulatorTest {
protected:
  void TearDown() override {
    view.reset();
    window.reset();
    SimulatorTest::TearDown();
  }

  // Loads and shows the window with COM1 at 9600 bit/s chosen, as an
  // earlier run saved them.
  void ShowWindow() {
    settings.SaveSetting(kAppName, kSettingsSection, "ComPort", "0");
    settings.SaveSetting(kAppName, kSettingsSection, "Baudrate", "5");
    serial = std::make_unique<PosixSerialLibrary>(BuildPortSource(kAppName), locks.Roots());
    window = std::make_unique<frmMain>(WindowPlatform{*serial, ticks, pump, timers, settings, messages});
    view = std::make_unique<MainWindowView>(*window);
    window->Load();
    view->show();
  }
  void Click(const char* name) { QTest::mouseClick(view->ControlWidget(name), Qt::LeftButton); }
  // "读取所有", then CH1 once the answer shows; a blank when none came.
  std::string ReadChannelOne() {
    Click("Command12");
    (void)QTest::qWaitFor([this] { return window->CH1.Text() != " "; }, kPatienceMs);
    return window->CH1.Text();
  }

  std::unique_ptr<PosixSerialLibrary> serial;
  std::unique_ptr<frmMain> window;
  std::unique_ptr<MainWindowView> view;
};

// The console reads its settings once, at start: the link they name stays
// while the simulator restarts, and every open follows it afresh.
TEST_F(SimulatorWindowTest, ARestartedSimulatorIsReachedByClosingAndOpeningThePort) {
  ASSERT_TRUE(simulator.Start({"--register", "--port", "1", "--temps", "21.5,0,0,0"}));
  // Held here until the end, the old device keeps its number, so that the
  // restarted simulator gets another one, as on a busy machine.
  const int oldDevice = ::open(simulator.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(oldDevice, 0);
  const std::unique_ptr<const int, void (*)(const int*)> closeOldDevice(&oldDevice,
                                                                        [](const int* fd) { ::close(*fd); });
  ShowWindow();
  Click("cmdOpenPort");
  ASSERT_TRUE(window->oComm->PortOpen());
  EXPECT_EQ(ReadChannelOne(), "21.5");

  ASSERT_TRUE(simulator.Stop());
  Simulator restarted;
  ASSERT_TRUE(restarted.Start({"--register", "--port", "1", "--temps", "22.5,0,0,0"}));
  EXPECT_NE(restarted.Path(), simulator.Path());
  Click("cmdClosePort");
  Click("cmdOpenPort");
  ASSERT_TRUE(window->oComm->PortOpen());
  EXPECT_EQ(ReadChannelOne(), "22.5");
  EXPECT_TRUE(messages.shown.empty());

  // Away, the simulator leaves no link: the open fails and the console says
  // so at the next read, as with an unplugged adapter.
  ASSERT_TRUE(restarted.Stop());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(LinkOf(1))));
  Click("cmdClosePort");
  Click("cmdOpenPort");
  EXPECT_FALSE(window->oComm->PortOpen());
  EXPECT_TRUE(view->ControlWidget("cmdOpenPort")->isEnabled());
  Click("Command12");
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0].text, "串口未打开!");
}

TEST_F(SimulatorTest, AKilledSimulatorsNumberAndLinkGoToTheNextRun) {
  ASSERT_TRUE(simulator.Start({"--register"}));
  simulator.Kill();
  // Left behind: the entry, and the link to a device that is gone.
  ASSERT_EQ(ReadPortsSection(kAppName), (std::vector<PortMap::Pair>{{1, LinkOf(1)}}));
  ASSERT_TRUE(std::filesystem::is_symlink(LinkOf(1)));

  Simulator next;
  ASSERT_TRUE(next.Start({"--register"}));
  EXPECT_EQ(ReadPortsSection(kAppName), (std::vector<PortMap::Pair>{{1, LinkOf(1)}}));
  EXPECT_EQ(std::filesystem::read_symlink(LinkOf(1)), next.Path());

  // A second one takes the next number; none takes one that is served.
  Simulator beside;
  ASSERT_TRUE(beside.Start({"--register"}));
  EXPECT_EQ(ReadPortsSection(kAppName), (std::vector<PortMap::Pair>{{1, LinkOf(1)}, {2, LinkOf(2)}}));
  QProcess taken;
  taken.setProcessEnvironment(SimulatorEnvironment());
  taken.start(QStringLiteral(KM36_MODULE_SIM), {"--register", "--port", "1"});
  ASSERT_TRUE(taken.waitForFinished(kPatienceMs));
  EXPECT_EQ(taken.exitCode(), 1);
  EXPECT_EQ(taken.readAllStandardError().toStdString(), "km36-module-sim: another simulator serves COM1\n");
  EXPECT_EQ(std::filesystem::read_symlink(LinkOf(1)), next.Path());

  EXPECT_TRUE(beside.Stop());
  EXPECT_TRUE(next.Stop());
  EXPECT_TRUE(ReadPortsSection(kAppName).empty()) << SettingsText();
}

// The `Ports` section is the user's as well: the simulator writes one entry
// of its own and never changes or removes another.
TEST_F(SimulatorTest, TheSimulatorLeavesTheUsersEntriesAsItFoundThem) {
  using Pairs = std::vector<PortMap::Pair>;
  const std::string usb = "/dev/ttyUSB0";
  const std::string uart = "/dev/ttyS0";
  struct Case {
    const char* what;
    Pairs before;
    bool killedRunOnOne;  // COM1 names the link a killed run left
    QStringList arguments;
    Pairs whileRunning;  // empty: refused
    Pairs after;
  };
  const Case cases[] = {
      {"no section", {}, false, {"--port", "1"}, {{1, LinkOf(1)}}, {}},
      {"the user's entry on the number", {{1, usb}, {2, uart}}, false, {"--port", "1"}, {}, {{1, usb}, {2, uart}}},
      {"the user's entries on the first numbers", {{1, usb}, {2, uart}}, false, {}, {{1, usb}, {2, uart}, {3, LinkOf(3)}},
       {{1, usb}, {2, uart}}},
      {"a killed run's entry on the number", {{2, uart}}, true, {"--port", "1"}, {{1, LinkOf(1)}, {2, uart}}, {{2, uart}}},
      {"the user's entry on another number", {{2, uart}}, false, {"--port", "1"}, {{1, LinkOf(1)}, {2, uart}},
       {{2, uart}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const auto& [port, path] : c.before) AddPortEntry(kAppName, port, path);
    if (c.killedRunOnOne) {
      AddPortEntry(kAppName, 1, LinkOf(1));
      std::filesystem::create_directories(std::filesystem::path(LinkOf(1)).parent_path());
      std::filesystem::create_symlink("/dev/pts/gone", LinkOf(1));
    }
    const std::string file = SettingsText();

    QStringList arguments = c.arguments;
    arguments.prepend("--register");
    if (c.whileRunning.empty()) {
      QProcess refused;
      refused.setProcessEnvironment(SimulatorEnvironment());
      refused.start(QStringLiteral(KM36_MODULE_SIM), arguments);
      ASSERT_TRUE(refused.waitForFinished(kPatienceMs));
      EXPECT_EQ(refused.exitCode(), 1);
      EXPECT_EQ(refused.readAllStandardError().toStdString(),
                "km36-module-sim: COM1 is already named in " + SettingsFilePath(kAppName) +
                    " (/dev/ttyUSB0): choose another number with --port, or leave --port out\n");
      EXPECT_EQ(SettingsText(), file);
      continue;
    }
    Simulator running;
    ASSERT_TRUE(running.Start(arguments));
    EXPECT_EQ(ReadPortsSection(kAppName), c.whileRunning) << SettingsText();
    EXPECT_TRUE(running.Stop());
    EXPECT_EQ(ReadPortsSection(kAppName), c.after) << SettingsText();
  }
}

// The user's own entry where the simulator's was, written while it ran,
// stays when it stops.
TEST_F(SimulatorTest, AnEntryTheUserChangedWhileTheSimulatorRanStays) {
  ASSERT_TRUE(simulator.Start({"--register", "--port", "1"}));
  AddPortEntry(kAppName, 1, "/dev/ttyUSB0");
  EXPECT_TRUE(simulator.Stop());
  EXPECT_EQ(ReadPortsSection(kAppName), (std::vector<PortMap::Pair>{{1, "/dev/ttyUSB0"}}));
}

// A simulator killed outright leaves its entry naming a link to nothing,
// which would hide the machine's ports from every later console. The clean-up
// removes it and leaves the user's entries and a running simulator's.
TEST_F(SimulatorTest, TheCleanUpForgetsOnlyWhatKilledRunsLeft) {
  AddPortEntry(kAppName, 2, "/dev/ttyS0");
  AddPortEntry(kAppName, 5, (RuntimeFolder() / "elsewhere" / "COM5").string());
  ASSERT_TRUE(simulator.Start({"--register"}));
  Simulator alive;
  ASSERT_TRUE(alive.Start({"--register"}));
  ASSERT_EQ(std::filesystem::read_symlink(LinkOf(3)), alive.Path());
  simulator.Kill();
  ASSERT_TRUE(std::filesystem::is_symlink(LinkOf(1)));

  QProcess cleanUp;
  cleanUp.setProcessEnvironment(SimulatorEnvironment());
  cleanUp.start(QStringLiteral(KM36_MODULE_SIM), {"--clean-up"});
  ASSERT_TRUE(cleanUp.waitForFinished(kPatienceMs));
  EXPECT_EQ(cleanUp.exitCode(), 0);
  EXPECT_EQ(cleanUp.readAllStandardError().toStdString(),
            "km36-module-sim: removed COM1 = " + LinkOf(1) + " from " + SettingsFilePath(kAppName) +
                ", left by a simulator that was killed\n");
  EXPECT_EQ(ReadPortsSection(kAppName),
            (std::vector<PortMap::Pair>{{2, "/dev/ttyS0"},
                                        {3, LinkOf(3)},
                                        {5, (RuntimeFolder() / "elsewhere" / "COM5").string()}}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(LinkOf(1))));
  EXPECT_EQ(std::filesystem::read_symlink(LinkOf(3)), alive.Path());

  EXPECT_TRUE(alive.Stop());
  EXPECT_EQ(ReadPortsSection(kAppName),
            (std::vector<PortMap::Pair>{{2, "/dev/ttyS0"}, {5, (RuntimeFolder() / "elsewhere" / "COM5").string()}}));
}

// Any start clears up after a killed run, whatever number either takes.
TEST_F(SimulatorTest, EveryStartForgetsWhatKilledRunsLeft) {
  ASSERT_TRUE(simulator.Start({"--register", "--port", "2"}));
  simulator.Kill();
  Simulator next;
  ASSERT_TRUE(next.Start({"--register", "--port", "1"}));
  EXPECT_EQ(ReadPortsSection(kAppName), (std::vector<PortMap::Pair>{{1, LinkOf(1)}}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(LinkOf(2))));
}

// A run without a runtime folder linked beside the settings; a later run
// with one still knows that link for its own.
TEST_F(SimulatorTest, TheCleanUpKnowsTheLinksOfARunWithoutARuntimeFolder) {
  const std::filesystem::path folder =
      std::filesystem::path(SettingsFilePath(kAppName)).parent_path() / "km36-module-sim";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  std::filesystem::create_symlink("/dev/pts/gone", folder / "COM4");
  AddPortEntry(kAppName, 4, (folder / "COM4").string());

  QProcess cleanUp;
  cleanUp.setProcessEnvironment(SimulatorEnvironment());
  cleanUp.start(QStringLiteral(KM36_MODULE_SIM), {"--clean-up"});
  ASSERT_TRUE(cleanUp.waitForFinished(kPatienceMs));
  EXPECT_EQ(cleanUp.exitCode(), 0);
  EXPECT_TRUE(ReadPortsSection(kAppName).empty()) << SettingsText();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder / "COM4")));
}

TEST(SimulatorUsage, HelpIsAnAnswerAndAnUnknownOptionAMistake) {
  struct Case {
    const char* option;
    int exitCode;
    bool usageOnStdout;
  };
  for (const Case& c : {Case{"--help", 0, true}, Case{"-h", 0, true}, Case{"--hepl", 2, false}}) {
    SCOPED_TRACE(c.option);
    QProcess tool;
    tool.start(QStringLiteral(KM36_MODULE_SIM), {c.option});
    ASSERT_TRUE(tool.waitForFinished(kPatienceMs));
    EXPECT_EQ(tool.exitCode(), c.exitCode);
    const QByteArray usage = c.usageOnStdout ? tool.readAllStandardOutput() : tool.readAllStandardError();
    EXPECT_TRUE(usage.startsWith("usage: km36-module-sim [--register]")) << usage.toStdString();
    EXPECT_TRUE((c.usageOnStdout ? tool.readAllStandardError() : tool.readAllStandardOutput()).isEmpty());
  }
}

// The port class alone against the simulator, to see what comes back.
class SimulatorLineTest : public SimulatorTest {
protected:
  void Connect() { Connect(PortMap::FromList({{1, simulator.Path()}})); }
  void Connect(PortSource ports) {
    serial = std::make_unique<PosixSerialLibrary>(std::move(ports), locks.Roots());
    comm = std::make_unique<cComm>(*serial, ticks);
    comm->InitObject(poll);
    notice = comm->OnComm.Connect([this] { received = comm->GetData(); });
  }

  // Sends a request with its CRC and returns what the port class collects,
  // or nothing once `waitMs` has passed without a notice.
  std::optional<FrameBytes> Exchange(const char* request, int waitMs) {
    FrameBytes frame = GetBytesFromHexText(request, " ").value();
    const auto n = static_cast<int16_t>(frame.size());
    frame.resize(frame.size() + 2);
    GetFrameCRC(frame, n, frame[frame.size() - 2], frame[frame.size() - 1]);
    received.reset();
    comm->SendData(frame);
    (void)QTest::qWaitFor([this] { return received.has_value(); }, waitMs);
    return received;
  }

  QtTimer poll;
  std::unique_ptr<PosixSerialLibrary> serial;
  std::unique_ptr<cComm> comm;
  std::optional<FrameBytes> received;
  Connection notice;
};

TEST_F(SimulatorLineTest, AnswersOnlyWhenTheConsoleRunsAtTheModulesRate) {
  ASSERT_TRUE(simulator.Start({"--rate", "19200", "--address", "7", "--temps", "21.5,-3.2,error,0"}));
  Connect();

  // At 9600 bit/s the module hears garbage and stays silent. 600 ms is more
  // than an answer takes at either rate.
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  EXPECT_EQ(Exchange("00 03 00 28 00 04", 600), std::nullopt);
  comm->CloseComm();

  ASSERT_EQ(comm->OpenComm(1, 19200), cComm::kOpened);
  const auto temps = Exchange("00 03 00 28 00 04", kPatienceMs);
  ASSERT_TRUE(temps.has_value());
  EXPECT_EQ(GetHexText(*temps), "00 03 08 00 D7 FF E0 F8 00 00 00 " + GetHexText(std::span(*temps).last(2)));
  EXPECT_TRUE(CheckFrameCRC(*temps, static_cast<int16_t>(temps->size())));

  // A station-7 module answers station 0, with station 0.
  const auto address = Exchange("00 03 00 01 00 01", kPatienceMs);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(GetHexText(std::span(*address).first(5)), "00 03 02 00 07");
  comm->CloseComm();
}

TEST_F(SimulatorLineTest, AnAnswerToAConsoleThatChangedItsRateArrivesGarbled) {
  ASSERT_TRUE(simulator.Start({"--rate", "300"}));
  PosixSerialLibrary line(PortMap::FromList({{1, simulator.Path()}}), locks.Roots());
  ASSERT_EQ(line.sio_open(1), sio::kOk);
  constexpr int32_t kCode300 = 5;
  constexpr int32_t kCode9600 = 12;
  constexpr int32_t k8N1 = 3;
  ASSERT_EQ(line.sio_ioctl(1, kCode300, k8N1), sio::kOk);
  const FrameBytes probe = GetBytesFromHexText("00 03 00 00 00 05 84 18", " ").value();
  ASSERT_EQ(line.sio_write(1, probe.data(), static_cast<int32_t>(probe.size())), 8);

  // The answer's 15 bytes take half a second at 300 bit/s: once the first
  // has come, the console moves to 9600 bit/s and hears the rest as garbage.
  FrameBytes got;
  std::array<uint8_t, 64> chunk{};
  const auto readSome = [&] {
    const int32_t n = line.sio_read(1, chunk.data(), static_cast<int32_t>(chunk.size()));
    if (n > 0) got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    return n > 0;
  };
  ASSERT_TRUE(QTest::qWaitFor(readSome, kPatienceMs));
  ASSERT_EQ(line.sio_ioctl(1, kCode9600, k8N1), sio::kOk);
  ASSERT_TRUE(QTest::qWaitFor([&] { readSome(); return got.size() >= 15; }, kPatienceMs));
  EXPECT_EQ(got.back(), 0x00);
  EXPECT_FALSE(CheckFrameCRC(got, static_cast<int16_t>(got.size())));
  line.sio_close(1);
}

// A console killed with the port open leaves the device's exclusive flag set
// for as long as the simulator holds it; the simulator moves to a fresh
// pseudo-terminal, says so, and its link follows.
TEST_F(SimulatorLineTest, AConsoleKilledWithThePortOpenLeavesTheNextOneAPortThatOpens) {
  ASSERT_TRUE(simulator.Start({"--register", "--port", "1"}));
  ASSERT_TRUE(test::KillAConsoleHolding(LinkOf(1)));

  const std::string fresh = simulator.NextLine();
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, simulator.Path());
  EXPECT_EQ(std::filesystem::read_symlink(LinkOf(1)), fresh);
  Connect(BuildPortSource(kAppName));
  ASSERT_EQ(comm->OpenComm(1, 9600), cComm::kOpened);
  const auto temps = Exchange("00 03 00 28 00 04", kPatienceMs);
  ASSERT_TRUE(temps.has_value());
  EXPECT_EQ(temps->size(), 13u);
  comm->CloseComm();
}

}  // namespace
}  // namespace km36::ui
