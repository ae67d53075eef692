// Start-up in simulated time: the splash's ticks, its clicks and its link.
#include "console/startup/console_app.h"
#include "tests/model/window_fixture.h"

namespace km36::test {
namespace {

class StartupTest : public WindowFixture {
protected:
  // Only port 1 exists, which is why the main window later lists COM1 in its port box.
  void SetUp() override {
    serial.existing = {1};
    app = std::make_unique<ConsoleApp>(Platform());
    mainShownAt = app->MainWindowOpened.Connect([this] { opened.push_back(clock.NowMs()); });
    closedAt = app->Splash().Closed.Connect([this] { closed.push_back(clock.NowMs()); });
    endedAt = app->Ended.Connect([this] { ended.push_back(clock.NowMs()); });
    // The splash is activated straight after Main, and activation affects its timer, as the link
    // test below shows.
    app->Main();
    app->Splash().Activate();  // the splash becomes active as it is shown
  }

  std::unique_ptr<ConsoleApp> app;
  std::vector<uint64_t> opened, closed, ended;
  Connection mainShownAt, closedAt, endedAt;
};

// Ticks come every 100 ms: the main window opens at tick 15 (1500 ms) and the splash closes at
// tick 20 (2000 ms). The console ends only when the main window is closed, here at 10 s.
TEST_F(StartupTest, MainWindowAtTheFifteenthTickSplashGoneAtTheTwentieth) {
  EXPECT_EQ(app->Splash().Label1(), "KM36温度变送模块调试软件 澜石电子科技有限公司 V1.0");
  clock.RunForMs(10'000);
  EXPECT_EQ(opened, (std::vector<uint64_t>{1500}));
  EXPECT_EQ(closed, (std::vector<uint64_t>{2000}));
  EXPECT_TRUE(ended.empty());
  ASSERT_NE(app->MainWindow(), nullptr);
  EXPECT_TRUE(app->MainWindow()->Loaded());
  EXPECT_EQ(app->MainWindow()->ComboPort.Text(), "COM1");
  EXPECT_FALSE(app->Splash().Timer1().Enabled());
  EXPECT_FALSE(app->SplashTimerEnabled());
  app->CloseMainWindow();
  EXPECT_EQ(ended, (std::vector<uint64_t>{10'000}));
}

// A click at 1400 ms, before tick 15, closes the splash and ends the console at once, and no main
// window is ever made.
TEST_F(StartupTest, ClickBeforeTheFifteenthTickEndsTheConsole) {
  clock.RunForMs(1400);
  app->Splash().Click();
  clock.RunForMs(10'000);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(closed, (std::vector<uint64_t>{1400}));
  EXPECT_EQ(ended, (std::vector<uint64_t>{1400}));
  EXPECT_EQ(app->MainWindow(), nullptr);
}

// A click at 1700 ms, after the main window opened, closes only the splash.
TEST_F(StartupTest, ClickAfterTheFifteenthTickClosesTheSplashOnly) {
  clock.RunForMs(1700);
  app->Splash().Click();
  clock.RunForMs(10'000);
  EXPECT_EQ(opened, (std::vector<uint64_t>{1500}));
  EXPECT_EQ(closed, (std::vector<uint64_t>{1700}));
  EXPECT_TRUE(ended.empty());
}

// Each link click opens the address once and then reactivates the splash. At 500 ms the timer
// keeps running; at 1500 ms it stops, so the splash stays open until the click at 500 + 1000 +
// 10000 = 11500 ms.
TEST_F(StartupTest, LinkOpensTheAddressAndTheActivationItCausesMatters) {
  clock.RunForMs(500);
  app->Splash().labURL_Click();
  app->Splash().Activate();  // before tick 15 the timer stays on
  clock.RunForMs(1000);
  EXPECT_EQ(opened, (std::vector<uint64_t>{1500}));
  app->Splash().labURL_Click();
  app->Splash().Activate();  // from tick 15 on it stops the timer: the splash stays
  clock.RunForMs(10'000);
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{app->Splash().labURL(), app->Splash().labURL()}));
  app->Splash().Click();
  EXPECT_EQ(closed, (std::vector<uint64_t>{11'500}));
}

// The main window is closed at 1600 ms, but the console ends only at 2000 ms, when the splash
// closes at tick 20.
TEST_F(StartupTest, ClosingTheMainWindowFirstLeavesTheConsoleRunningUntilTheSplashCloses) {
  clock.RunForMs(1600);
  app->CloseMainWindow();
  EXPECT_TRUE(ended.empty());
  clock.RunForMs(400);
  EXPECT_EQ(ended, (std::vector<uint64_t>{2000}));
}

// The link starts in its default colour, turns blue when the pointer is over the link, and turns
// black when the pointer moves over Frame1.
TEST_F(StartupTest, LinkColourFollowsThePointer) {
  using C = frmSplash::LinkColour;
  frmSplash& s = app->Splash();
  EXPECT_EQ(s.LinkColourNow(), C::Default);
  s.labURL_MouseMove();
  EXPECT_EQ(s.LinkColourNow(), C::Blue);
  s.Frame1_MouseMove();
  EXPECT_EQ(s.LinkColourNow(), C::Black);
}

}  // namespace
}  // namespace km36::test
