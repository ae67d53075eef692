// The README's picture of the main window must show the window as the code
// draws it now.
#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include "tools/window_screenshot.h"

namespace km36::tools {
namespace {

TEST(ReadmeScreenshot, ShowsTheWindowAsItIsDrawnNow) {
  const QImage stored(QStringLiteral(KM36_SOURCE_DIR "/docs/main-window.png"));
  // The picture is read from the source tree, so a missing file fails the test instead of skipping
  // it.
  ASSERT_FALSE(stored.isNull()) << "docs/main-window.png is missing";
  const QImage fresh = MainWindowScreenshot();
  // A picture drawn with a font, style or Qt other than this system's is skipped rather than
  // compared, since its pixels would differ anyway.
  if (!SameDrawingSetup(stored, fresh)) {
    GTEST_SKIP() << "the picture was drawn with font " << stored.text("Font").toStdString() << ", style "
                 << stored.text("Style").toStdString() << " and Qt " << stored.text("Qt").toStdString()
                 << "; this system draws with " << fresh.text("Font").toStdString() << ", "
                 << fresh.text("Style").toStdString() << " and " << fresh.text("Qt").toStdString();
  }
  // The stored PNG is converted to ARGB32 before the exact comparison, so only pixels decide; on a
  // mismatch the fresh image is saved in the working folder for inspection.
  if (stored.convertToFormat(QImage::Format_ARGB32) != fresh) {
    const QString now = QDir::current().absoluteFilePath("main-window.png");
    fresh.save(now, "PNG");
    FAIL() << "docs/main-window.png is out of date (the window now draws as " << now.toStdString()
           << "); refresh it with: QT_QPA_PLATFORM=offscreen build/tools/km36-window-screenshot docs/main-window.png";
  }
}

}  // namespace
}  // namespace km36::tools
