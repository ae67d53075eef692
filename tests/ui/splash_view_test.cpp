// The splash window's widgets on the offscreen platform: look and places,
// and the toolkit events that reach the splash logic. The logic's timer runs
// in virtual time; pointer events go through the window, as the desktop
// delivers them, so that they land on whatever lies under the pointer.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/startup/frmSplash.h"
#include "sim/virtual_clock.h"
#include "tests/model/window_fixture.h"  // RecordingDesktop
#include "ui/main_window_view.h"
#include "ui/splash_view.h"

namespace km36::ui {
namespace {

constexpr int kPatienceMs = 5000;

class SplashViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    view = std::make_unique<SplashView>(splash);
    splash.Load();
    shownMain = splash.ShowMainWindow.Connect([this] { ++mainShown; });
  }

  void ShowAndActivate() {
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), kPatienceMs));
  }

  // The centre of a child, in the window's coordinates.
  QPoint CentreOf(const QWidget* child) const { return child->mapTo(view.get(), child->rect().center()); }
  QWindow* Window() const { return view->windowHandle(); }
  void ClickAt(QPoint where) { QTest::mouseClick(Window(), Qt::LeftButton, {}, where); }
  void MoveTo(QPoint where) { QTest::mouseMove(Window(), where); }

  // A point on the frame's own surface, clear of its labels.
  QPoint OnFrame() const { return view->Frame1()->mapTo(view.get(), QPoint(view->Frame1()->width() - 20, 50)); }
  // A point on the picture.
  QPoint OnPicture() const { return {view->width() / 2, view->height() / 3}; }

  sim::VirtualClock clock;
  test::RecordingDesktop desktop;
  bool splashTimerEnabled = true;  // as Main sets it before showing the splash
  frmSplash splash{clock, &desktop, splashTimerEnabled};
  std::unique_ptr<SplashView> view;  // goes before the logic
  int mainShown = 0;
  Connection shownMain;
};

TEST_F(SplashViewTest, BorderlessToolWindowWithTheFrameAndLabelsInPlace) {
  EXPECT_EQ(view->windowType(), Qt::Tool);  // kept out of the task bar
  EXPECT_TRUE(view->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(view->size(), QSize(801, 712));  // 12015 x 10680 twips
  EXPECT_EQ(view->minimumSize(), view->maximumSize());

  EXPECT_EQ(view->Frame1()->title(), QString("版权信息"));
  EXPECT_EQ(view->Frame1()->geometry(), QRect(0, 642, 802, 67));
  EXPECT_EQ(view->Label1()->parentWidget(), view->Frame1());
  EXPECT_EQ(view->Label1()->geometry(), QRect(9, 18, 484, 19));
  EXPECT_EQ(view->Label1()->text(), QString("KM36温度变送模块调试软件 澜石电子科技有限公司 V1.0"));

  QLabel* link = view->labURL();
  EXPECT_EQ(link->parentWidget(), view->Frame1());
  EXPECT_EQ(link->text(), QString::fromStdString(splash.labURL()));
  EXPECT_EQ(link->pos(), QPoint(346, 36));
  EXPECT_EQ(link->size(), link->sizeHint());  // sized to its text
  EXPECT_TRUE(link->alignment().testFlag(Qt::AlignRight));
  for (const QLabel* label : {view->Label1(), link}) {
    EXPECT_EQ(label->font().family(), WindowFontFamily());
    EXPECT_DOUBLE_EQ(label->font().pointSizeF(), 9);
  }
  EXPECT_EQ(view->LinkColour(), view->palette().color(QPalette::WindowText));

  ShowAndActivate();
  const QRect screen = view->screen()->availableGeometry();
  EXPECT_LE((view->frameGeometry().center() - screen.center()).manhattanLength(), 1);
}

TEST_F(SplashViewTest, ShowingActivatesItAndStartsTheTimerThatShowsTheMainWindowAndClosesTheSplash) {
  EXPECT_FALSE(splash.Timer1().Enabled());
  view->show();  // active as it is shown, before the desktop says so
  EXPECT_TRUE(splash.Timer1().Enabled());
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), kPatienceMs));
  EXPECT_TRUE(splash.Timer1().Enabled());
  clock.RunForMs(1500);
  EXPECT_EQ(mainShown, 1);
  EXPECT_TRUE(view->isVisible());
  clock.RunForMs(500);
  EXPECT_FALSE(splash.IsOpen());
  EXPECT_FALSE(view->isVisible());
}

TEST_F(SplashViewTest, OnlyAClickOnThePictureClosesTheSplash) {
  ShowAndActivate();
  struct Case {
    const char* what;
    QPoint where;
  };
  const Case elsewhere[] = {
      {"the frame", OnFrame()},
      {"Label1", CentreOf(view->Label1())},
      {"the link", CentreOf(view->labURL())},
  };
  for (const Case& c : elsewhere) {
    SCOPED_TRACE(c.what);
    ClickAt(c.where);
    EXPECT_TRUE(splash.IsOpen());
    EXPECT_TRUE(view->isVisible());
    EXPECT_TRUE(splash.Timer1().Enabled());
  }

  ClickAt(OnPicture());
  EXPECT_FALSE(splash.IsOpen());
  EXPECT_FALSE(view->isVisible());
  EXPECT_FALSE(splash.Timer1().Enabled());
  clock.RunForMs(5000);
  EXPECT_EQ(mainShown, 0);  // closed before the fifteenth tick
}

TEST_F(SplashViewTest, APressOnThePictureActsOnlyWhenReleasedOverIt) {
  ShowAndActivate();
  struct Case {
    const char* what;
    QPoint where;
  };
  const Case offThePicture[] = {
      {"the frame", OnFrame()},
      {"Label1", CentreOf(view->Label1())},
      {"the link", CentreOf(view->labURL())},
      {"outside the window", QPoint(view->width() + 20, view->height() / 3)},
  };
  for (const Case& c : offThePicture) {
    SCOPED_TRACE(c.what);
    QTest::mousePress(Window(), Qt::LeftButton, {}, OnPicture());
    EXPECT_TRUE(splash.IsOpen());  // a press alone is no click
    QTest::mouseRelease(Window(), Qt::LeftButton, {}, c.where);
    EXPECT_TRUE(splash.IsOpen());
    EXPECT_TRUE(view->isVisible());
    EXPECT_TRUE(splash.Timer1().Enabled());
  }
  EXPECT_TRUE(desktop.opened.empty());  // nor a click on the link

  QTest::mousePress(Window(), Qt::LeftButton, {}, OnPicture());
  EXPECT_TRUE(splash.IsOpen());
  QTest::mouseRelease(Window(), Qt::LeftButton, {}, OnPicture() + QPoint(30, 40));
  EXPECT_FALSE(splash.IsOpen());
  EXPECT_FALSE(view->isVisible());
}

TEST_F(SplashViewTest, ClickOnTheLinkOpensTheAddressThroughTheDesktop) {
  ShowAndActivate();
  ClickAt(CentreOf(view->labURL()));
  EXPECT_EQ(desktop.opened, (std::vector<std::string>{"www.example.com"}));
  // A press on the link that is released elsewhere is no click.
  QTest::mousePress(Window(), Qt::LeftButton, {}, CentreOf(view->labURL()));
  QTest::mouseRelease(Window(), Qt::LeftButton, {}, OnPicture());
  EXPECT_EQ(desktop.opened.size(), 1u);
  EXPECT_TRUE(splash.IsOpen());
}

TEST_F(SplashViewTest, LinkTurnsBlueUnderThePointerAndBlackOverTheFrame) {
  ShowAndActivate();
  const QColor normal = view->LinkColour();
  MoveTo(OnPicture());
  MoveTo(CentreOf(view->Label1()));
  EXPECT_EQ(view->LinkColour(), normal);

  MoveTo(CentreOf(view->labURL()));
  EXPECT_EQ(view->LinkColour(), QColor(0, 0, 255));
  // Onto Label1 or the picture: it stays blue until the frame is crossed.
  MoveTo(view->Label1()->mapTo(view.get(), QPoint(5, 5)));
  MoveTo(OnPicture());
  EXPECT_EQ(view->LinkColour(), QColor(0, 0, 255));
  MoveTo(OnFrame());
  EXPECT_EQ(view->LinkColour(), QColor(0, 0, 0));
  MoveTo(CentreOf(view->labURL()));
  EXPECT_EQ(view->LinkColour(), QColor(0, 0, 255));
}

TEST_F(SplashViewTest, ComingBackFromAnotherApplicationIsNoActivation) {
  ShowAndActivate();
  clock.RunForMs(1500);  // the main window is shown: activations now stop the timer
  ASSERT_EQ(mainShown, 1);
  ASSERT_FALSE(splashTimerEnabled);
  ASSERT_TRUE(splash.Timer1().Enabled());

  QApplication::setActiveWindow(nullptr);  // the user works in another application
  QApplication::setActiveWindow(view.get());
  EXPECT_TRUE(splash.Timer1().Enabled());

  // The user goes to another window of the console and back to the splash.
  QWidget other;
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other, kPatienceMs));
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), kPatienceMs));
  EXPECT_FALSE(splash.Timer1().Enabled());
  clock.RunForMs(10'000);
  EXPECT_TRUE(view->isVisible());  // it stays until a click on its picture
}

TEST_F(SplashViewTest, ClosedByTheDesktopItUnloadsAsAClickDoes) {
  ShowAndActivate();
  view->close();
  EXPECT_FALSE(splash.IsOpen());
  EXPECT_FALSE(splash.Timer1().Enabled());
  EXPECT_FALSE(view->isVisible());
}

}  // namespace
}  // namespace km36::ui
