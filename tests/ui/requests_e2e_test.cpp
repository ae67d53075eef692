// The console as a technician uses it: the real Qt window (offscreen), the
// termios serial layer and the module simulator on a pseudo-terminal. Open
// the port, read all temperatures, set an offset and read it back.
#include <gtest/gtest.h>

#include "tests/ui/console_over_pty.h"

namespace km36::test {
namespace {

// Generous: a bound for a stalled test, not a timing assertion.
constexpr int kPatienceMs = 10'000;

class ConsoleWithModule : public ConsoleOverPty {
protected:
  void SetUp() override {
    module.SetTemperature(1, 253);
    module.SetTemperature(2, 250);
    module.SetTemperature(3, sim::Km36Module::kChannelError);
    module.SetTemperature(4, -5);
    // As saved by an earlier run: COM1 at 9600 bit/s, the module's own rate.
    ASSERT_NO_FATAL_FAILURE(StartConsole("0", "5"));
  }

  void Type(const char* name, const QString& text) {
    QLineEdit* edit = Widget<QLineEdit>(name);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
  }
  // Waits until the box shows something other than the blank of its read.
  bool AnswerShownIn(const char* name) {
    return QTest::qWaitFor([&] { return TextOf(name) != " "; }, kPatienceMs);
  }
};

TEST_F(ConsoleWithModule, ReadsTheTemperaturesAndSetsAnOffset) {
  Click("cmdOpenPort");
  ASSERT_TRUE(window->oComm->PortOpen());
  EXPECT_FALSE(Widget<QPushButton>("cmdOpenPort")->isEnabled());

  Click("Command12");  // "读取所有"
  EXPECT_EQ(TextOf("CH1"), " ");
  ASSERT_TRUE(AnswerShownIn("CH1"));
  EXPECT_EQ(TextOf("CH1"), "25.3");
  EXPECT_EQ(TextOf("CH2"), "25");
  EXPECT_EQ(TextOf("CH3"), "错误");
  EXPECT_EQ(TextOf("CH4"), "-0.5");
  const QString monitor = MonitorText();
  EXPECT_TRUE(monitor.contains("00 03 00 28 00 04 C5 D0")) << monitor.toStdString();
  EXPECT_TRUE(monitor.contains("00 03 08 00 FD 00 FA F8 00 FF FB")) << monitor.toStdString();

  Type("just1", "-1.5");
  EXPECT_EQ(window->just1.Text(), "-1.5");
  Click("Command3");  // "设置"
  // The module echoes the write; once the echo is shown the write is done.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return MonitorText().count("00 06 01 F5 FF F1 19 A1") == 2; }, kPatienceMs));

  Click("Command2");  // "读取"
  EXPECT_EQ(TextOf("just1"), " ");
  ASSERT_TRUE(AnswerShownIn("just1"));
  EXPECT_EQ(TextOf("just1"), "-1.5");
  EXPECT_TRUE(messages.shown.empty());

  Click("cmdClosePort");
  served.Stop();
  EXPECT_EQ(module.Offset(1), -15);
}

}  // namespace
}  // namespace km36::test
