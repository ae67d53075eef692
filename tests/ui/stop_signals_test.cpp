// A request to stop the process as the console's real windows take it: the
// windows close as their close boxes do and the console ends, after one
// request, also when it comes while a box of the main window's load is up.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "console/startup/console_app.h"
#include "tests/model/window_fixture.h"
#include "ui/console_windows.h"
#include "ui/qt_message_boxes.h"
#include "ui/stop_signals.h"

namespace km36::ui {
namespace {

constexpr int kPatienceMs = 5000;

class StopSignalsTest : public test::WindowFixture {
protected:
  void Start() {
    app = std::make_unique<ConsoleApp>(WindowPlatform{serial, clock, clock, clock, settings, boxes, &desktop});
    endedConnection = app->Ended.Connect([this] { ++ended; });
    windows = std::make_unique<ConsoleWindows>(*app, &boxes);
    stop = std::make_unique<CloseWindowsOnStopSignals>();
    windows->Start();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&windows->Splash(), kPatienceMs));
  }
  void TearDown() override {
    stop.reset();
    windows.reset();
    app.reset();
  }

  bool Ends() {
    return QTest::qWaitFor([this] { return ended > 0; }, kPatienceMs);
  }

  QtMessageBoxes boxes;
  std::unique_ptr<ConsoleApp> app;
  std::unique_ptr<ConsoleWindows> windows;  // goes before the logic
  std::unique_ptr<CloseWindowsOnStopSignals> stop;
  int ended = 0;
  Connection endedConnection;
};

class EachStopSignal : public StopSignalsTest, public ::testing::WithParamInterface<int> {};

TEST_P(EachStopSignal, ClosesTheWindowsAndTheirPortAndEndsTheConsole) {
  serial.existing = {1};
  ASSERT_NO_FATAL_FAILURE(Start());
  clock.RunForMs(1500);
  MainWindowView* main = windows->MainWindow();
  ASSERT_NE(main, nullptr);
  app->MainWindow()->cmdOpenPort.Click.Emit();
  ASSERT_TRUE(app->MainWindow()->oComm->PortOpen());

  ASSERT_EQ(::raise(GetParam()), 0);
  ASSERT_TRUE(Ends());
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(main->isVisible());
  EXPECT_FALSE(windows->Splash().isVisible());
  EXPECT_FALSE(app->MainWindow()->Loaded());
  EXPECT_FALSE(serial.IsOpen(1));
}

std::string SignalName(const ::testing::TestParamInfo<int>& p) {
  switch (p.param) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "SIGHUP";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, EachStopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP), SignalName);

TEST_F(StopSignalsTest, OneRequestWhileTheLoadsNoPortBoxIsUpEndsTheConsoleOnceTheBoxIsGone) {
  serial.existing = {};  // the load finds no port and says so in a box
  ASSERT_NO_FATAL_FAILURE(Start());
  int requests = 0;
  QTimer whileTheBoxIsUp;
  QObject::connect(&whileTheBoxIsUp, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || requests > 0) return;
    const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString("未发现串口!"));
    ++requests;
    ::raise(SIGTERM);
  });
  whileTheBoxIsUp.start(1);

  clock.RunForMs(1500);  // the load, held up by its box until the request closes it
  EXPECT_EQ(requests, 1);
  ASSERT_TRUE(Ends());
  EXPECT_EQ(requests, 1);
  EXPECT_FALSE(app->MainWindow()->Loaded());
  ASSERT_NE(windows->MainWindow(), nullptr);
  EXPECT_FALSE(windows->MainWindow()->isVisible());
}

}  // namespace
}  // namespace km36::ui
