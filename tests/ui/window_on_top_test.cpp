// A window's opacity, stacking and click-through on a real Qt window
// (offscreen): what the widget records and what its native window was given.
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ui/window_on_top.h"

namespace km36::ui {
namespace {

// Upper bound in milliseconds on waiting for the window to be exposed, so that a window that never
// appears fails SetUp instead of hanging.
constexpr int kPatienceMs = 5000;
// The 16-bit flags handed to SetWindowOnTop: only -1 makes the window topmost, while 1 and -2
// leave it off, though click-through already turns on for 1.
constexpr int16_t kTrue = -1;
constexpr int16_t kFalse = 0;

class WindowOnTopTest : public ::testing::Test {
protected:
  // The window must be shown and exposed first so that windowHandle() exists for the checks on the
  // native window; a failed ASSERT here stops the test.
  void SetUp() override {
    window.resize(200, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kPatienceMs));
  }

  // Reads the flag from the widget and adds a non-fatal failure when the native window holds a
  // different value, so the check goes on with the widget's value.
  bool Flag(Qt::WindowType flag) const {
    const bool widget = window.windowFlags().testFlag(flag);
    EXPECT_EQ(window.windowHandle()->flags().testFlag(flag), widget) << "the native window disagrees";
    return widget;
  }

  QWidget window;
};

// Out-of-range opacities are clamped to 0..255 and written back through the reference, so -5 gives
// 0 and 300 gives 255, as do the int32 extremes. The native window gets exactly applied/255; the
// widget's value may differ by up to one 255th.
TEST_F(WindowOnTopTest, OpacityIsClampedAppliedAndWrittenBack) {
  struct Case {
    int32_t given, applied;
  };
  const Case cases[] = {{-5, 0},   {300, 255}, {0, 0}, {255, 255}, {128, 128},
                        {std::numeric_limits<int32_t>::min(), 0}, {std::numeric_limits<int32_t>::max(), 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    int32_t opacity = c.given;
    SetWindowOnTop(window, kTrue, opacity, kFalse);
    EXPECT_EQ(opacity, c.applied);
    EXPECT_DOUBLE_EQ(window.windowHandle()->opacity(), c.applied / 255.0);
    EXPECT_NEAR(window.windowOpacity(), c.applied / 255.0, 1.0 / 255);
  }
}

// Each case first makes the window topmost, so that turning it off can be seen. Since changing a
// QWidget's flags hides it, the window must also be visible again afterwards.
TEST_F(WindowOnTopTest, OnTopOnlyForTrue) {
  struct Case {
    int16_t onTop;
    bool topmost;
  };
  for (const Case c : {Case{kTrue, true}, Case{1, false}, Case{kFalse, false}, Case{-2, false}}) {
    SCOPED_TRACE(c.onTop);
    int32_t opacity = 255;
    SetWindowOnTop(window, kTrue, opacity, kFalse);  // from the topmost order
    ASSERT_TRUE(Flag(Qt::WindowStaysOnTopHint));
    SetWindowOnTop(window, c.onTop, opacity, kFalse);
    EXPECT_EQ(Flag(Qt::WindowStaysOnTopHint), c.topmost);
    EXPECT_TRUE(window.isVisible());
  }
}

// Click-through follows the last flag given, and turning it off leaves the earlier opacity of
// 200/255 on the native window.
TEST_F(WindowOnTopTest, ClickThroughFollowsTheFlagAndIsClearedWhenOff) {
  int32_t opacity = 200;
  SetWindowOnTop(window, kFalse, opacity, 1);
  EXPECT_TRUE(Flag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(window.isVisible());
  SetWindowOnTop(window, kFalse, opacity, kFalse);
  EXPECT_FALSE(Flag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(window.isVisible());
  EXPECT_DOUBLE_EQ(window.windowHandle()->opacity(), 200 / 255.0);
}

// Only the widget's flags are checked here; the window gets both flags but is not shown.
TEST_F(WindowOnTopTest, AHiddenWindowStaysHidden) {
  window.hide();
  int32_t opacity = 100;
  SetWindowOnTop(window, kTrue, opacity, kTrue);
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowTransparentForInput));
}

}  // namespace
}  // namespace km36::ui
