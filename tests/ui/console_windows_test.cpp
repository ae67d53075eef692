// The console's start-up with its real windows on the offscreen platform:
// the splash, the main window it has shown, and the console's end. Timers
// run in virtual time; the sanitizer build shows that no order of closing
// touches a window or a model that is gone.
#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include "console/startup/console_app.h"
#include "tests/model/window_fixture.h"
#include "ui/console_windows.h"

namespace km36::ui {
namespace {

constexpr int kPatienceMs = 5000;

class ConsoleWindowsTest : public test::WindowFixture {
protected:
  void SetUp() override {
    serial.existing = {1};
    app = std::make_unique<ConsoleApp>(Platform());
    endedConnection = app->Ended.Connect([this] { ++ended; });
    windows = std::make_unique<ConsoleWindows>(*app);
    windows->Start();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&windows->Splash(), kPatienceMs));
  }
  void TearDown() override {
    windows.reset();
    app.reset();
  }

  void ClickThePicture() {
    QTest::mouseClick(windows->Splash().windowHandle(), Qt::LeftButton, {}, QPoint(400, 300));
  }

  std::unique_ptr<ConsoleApp> app;
  std::unique_ptr<ConsoleWindows> windows;  // goes before the logic
  int ended = 0;
  Connection endedConnection;
};

TEST_F(ConsoleWindowsTest, MainWindowAtTheFifteenthTickThenTheConsoleEndsWithIt) {
  clock.RunForMs(1499);
  EXPECT_EQ(windows->MainWindow(), nullptr);
  clock.RunForMs(1);
  MainWindowView* main = windows->MainWindow();
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->isVisible());
  EXPECT_EQ(qobject_cast<QComboBox*>(main->ControlWidget("ComboPort"))->currentText(), QString("COM1"));
  EXPECT_TRUE(windows->Splash().isVisible());

  clock.RunForMs(500);
  EXPECT_FALSE(windows->Splash().isVisible());
  EXPECT_EQ(ended, 0);
  main->close();
  EXPECT_FALSE(app->MainWindow()->Loaded());
  EXPECT_EQ(ended, 1);
}

TEST_F(ConsoleWindowsTest, ClickOnTheSplashBeforeTheFifteenthTickEndsTheConsole) {
  clock.RunForMs(1400);
  ClickThePicture();
  EXPECT_FALSE(windows->Splash().isVisible());
  EXPECT_EQ(ended, 1);
  clock.RunForMs(10'000);
  EXPECT_EQ(windows->MainWindow(), nullptr);
  EXPECT_EQ(app->MainWindow(), nullptr);
}

TEST_F(ConsoleWindowsTest, ClosingTheMainWindowFirstEndsTheConsoleWhenTheSplashCloses) {
  clock.RunForMs(1600);
  ASSERT_NE(windows->MainWindow(), nullptr);
  windows->MainWindow()->close();
  EXPECT_FALSE(app->MainWindow()->Loaded());
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(windows->Splash().isVisible());
  clock.RunForMs(400);
  EXPECT_FALSE(windows->Splash().isVisible());
  EXPECT_EQ(ended, 1);
}

TEST_F(ConsoleWindowsTest, ClickOnTheSplashAfterTheMainWindowClosesOnlyTheSplash) {
  clock.RunForMs(1700);
  ClickThePicture();
  EXPECT_FALSE(windows->Splash().isVisible());
  EXPECT_EQ(ended, 0);
  ASSERT_NE(windows->MainWindow(), nullptr);
  EXPECT_TRUE(windows->MainWindow()->isVisible());
  windows->MainWindow()->close();
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace km36::ui
