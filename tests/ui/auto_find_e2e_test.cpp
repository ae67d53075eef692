// Auto-find as a technician uses it: the real Qt window (offscreen), the
// termios serial layer and the module simulator on a pseudo-terminal, with
// the module at another rate than the one the window was left at. The scan
// runs in real time; COM1 holds the module, so it ends within seconds.
#include <gtest/gtest.h>

#include <string>

#include "tests/ui/console_over_pty.h"
#include "tools/pty_module_server.h"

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

class AutoFindEndToEnd : public ConsoleOverPty {
protected:
  AutoFindEndToEnd() : ConsoleOverPty(At19200()) {}

  void SetUp() override {
    module.SetTemperature(1, 253);
    // A second port that opens but where nobody answers.
    std::string error;
    ASSERT_TRUE(silent.Open(error)) << error;
    // As an earlier run left it: COM2 at 9600 bit/s.
    ASSERT_NO_FATAL_FAILURE(StartConsole("1", "5", {{2, silent.Path()}}));
    ASSERT_EQ(List("ComboPort")->count(), 2);
    ASSERT_EQ(List("ComboPort")->currentText(), QString("COM2"));
    ASSERT_EQ(List("Combt")->currentText(), QString("9600"));
  }

  QStringList MonitorLines() { return MonitorText().split('\n'); }

  sim::Km36Module nobody;
  tools::PtyModuleServer silent{nobody};  // opened, never served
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
