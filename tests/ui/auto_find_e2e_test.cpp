// Auto-find as a technician uses it: the real Qt window (offscreen), the
// termios serial layer and the module simulator on a pseudo-terminal, with
// the module at another rate than the one the window was left at. The scan
// runs in real time; COM1 holds the module, so it ends within seconds.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console/window/frmMain.h"
#include "serial/posix/port_map.h"
#include "serial/posix/posix_serial_library.h"
#include "sim/km36_module.h"
#include "sim/memory_settings_store.h"
#include "sim/recording_message_boxes.h"
#include "tests/ui/served_module.h"
#include "tools/pty_module_server.h"
#include "ui/main_window_view.h"
#include "ui/qt_platform.h"

namespace km36::test {
namespace {

// Generous: bounds for a stalled test, not timing assertions.
constexpr int kScanPatienceMs = 60'000;
constexpr int kReplyPatienceMs = 10'000;

constexpr uint16_t kBaudIndex19200 = 6;

sim::Km36Module::Config At19200() {
  sim::Km36Module::Config config;
  config.baudIndex = kBaudIndex19200;
  return config;
}

class AutoFindEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    module.SetTemperature(1, 253);
    std::string error;
    ASSERT_TRUE(served.Start(error)) << error;
    // A second port that opens but where nobody answers.
    ASSERT_TRUE(silent.Open(error)) << error;

    serial = std::make_unique<PosixSerialLibrary>(PortMap::FromList({{1, served.Path()}, {2, silent.Path()}}));
    // As an earlier run left it: COM2 at 9600 bit/s.
    settings.SaveSetting(kAppName, kSettingsSection, "ComPort", "1");
    settings.SaveSetting(kAppName, kSettingsSection, "Baudrate", "5");
    window = std::make_unique<frmMain>(WindowPlatform{*serial, ticks, pump, timers, settings, messages});
    view = std::make_unique<ui::MainWindowView>(*window);
    window->Load();
    view->show();
    ASSERT_EQ(List("ComboPort")->count(), 2);
    ASSERT_EQ(List("ComboPort")->currentText(), QString("COM2"));
    ASSERT_EQ(List("Combt")->currentText(), QString("9600"));
  }

  void TearDown() override {
    view.reset();
    window.reset();
    served.Stop();
  }

  template <typename W>
  W* Widget(const char* name) {
    auto* w = qobject_cast<W*>(view->ControlWidget(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QComboBox* List(const char* name) { return Widget<QComboBox>(name); }
  void Click(const char* name) { QTest::mouseClick(Widget<QPushButton>(name), Qt::LeftButton); }
  QStringList MonitorLines() { return Widget<QPlainTextEdit>("txtMonitor")->toPlainText().split('\n'); }

  sim::Km36Module module{At19200()};
  ServedModule served{module};
  sim::Km36Module nobody;
  tools::PtyModuleServer silent{nobody};  // opened, never served
  std::unique_ptr<PosixSerialLibrary> serial;
  ui::MonotonicTickCounter ticks;
  ui::QtEventPump pump;
  ui::QtTimerFactory timers;
  sim::MemorySettingsStore settings;
  sim::RecordingMessageBoxes messages;  // a modal box would stall the test
  std::unique_ptr<frmMain> window;
  std::unique_ptr<ui::MainWindowView> view;
};

TEST_F(AutoFindEndToEnd, FindsTheModuleSelectsItsPortAndRateAndThenReadsIt) {
  QPushButton* autoFind = Widget<QPushButton>("Command1");
  Click("Command1");
  EXPECT_FALSE(autoFind->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return autoFind->isEnabled(); }, kScanPatienceMs));

  EXPECT_EQ(List("ComboPort")->currentText(), QString("COM1"));
  EXPECT_EQ(List("Combt")->currentText(), QString("19200"));
  EXPECT_EQ(window->Combt.Text(), "19200");

  QStringList lines = MonitorLines();
  while (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines.back(), QString("检测完成!"));
  EXPECT_EQ(lines[lines.size() - 2], QString("完成检测: COM-1, 波特率 = 19200, 通讯正常"));
  EXPECT_TRUE(lines[lines.size() - 3].startsWith("    00 03 0A ")) << lines[lines.size() - 3].toStdString();
  EXPECT_EQ(lines[lines.size() - 4], QString("收到: "));
  // The module kept quiet at the rates before its own.
  EXPECT_TRUE(lines.contains("完成检测: COM-1, 波特率 = 9600, 通讯超时"));
  EXPECT_FALSE(window->oComm->PortOpen());

  Click("cmdOpenPort");
  ASSERT_TRUE(window->oComm->PortOpen());
  Click("Command8");  // read channel 1
  QLineEdit* ch1 = Widget<QLineEdit>("CH1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return ch1->text() != " "; }, kReplyPatienceMs));
  EXPECT_EQ(ch1->text(), QString("25.3"));
  EXPECT_TRUE(messages.shown.empty());
  Click("cmdClosePort");
}

}  // namespace
}  // namespace km36::test
