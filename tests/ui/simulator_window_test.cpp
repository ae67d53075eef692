// The real window on the offscreen platform, the termios serial layer and the
// module simulator tool serving the module model on a pseudo-terminal: the
// console as a technician without hardware runs it.
#include <QComboBox>
#include <QProcess>
#include <QTest>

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
#include "tests/fakes/own_lock_folder.h"
#include "ui/main_window_view.h"
#include "ui/qt_platform.h"
#include "ui/qt_settings.h"

namespace km36::ui {
namespace {

// Generous: these bounds only stop a broken test from hanging.
constexpr int kPatienceMs = 10000;

// The simulator tool, run as its own process for the length of a test.
class Simulator {
public:
  ~Simulator() { Stop(); }

  bool Start(const QStringList& arguments) {
    process_.setProgram(QStringLiteral(KM36_MODULE_SIM));
    process_.setArguments(arguments);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted(kPatienceMs)) return false;
    if (!QTest::qWaitFor([this] { return process_.canReadLine(); }, kPatienceMs)) return false;
    path_ = process_.readLine().trimmed().toStdString();
    return !path_.empty();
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
  void SetUp() override { std::filesystem::remove_all(std::filesystem::path(SettingsFilePath(kAppName)).parent_path()); }
  void TearDown() override { SetUp(); }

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
  ASSERT_EQ(named, (std::vector<PortMap::Pair>{{1, simulator.Path()}}));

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
}

// The port class alone against the simulator, to see what comes back.
class SimulatorLineTest : public SimulatorTest {
protected:
  void Connect() {
    serial = std::make_unique<PosixSerialLibrary>(PortMap::FromList({{1, simulator.Path()}}), locks.Roots());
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

}  // namespace
}  // namespace km36::ui
