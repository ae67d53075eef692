#pragma once
// The splash window as widgets: a borderless window kept out of the task bar,
// centred, with a picture drawn in code above the copyright frame, the
// version line and the maker's link. It passes the toolkit's events to the
// splash logic (activation, a click on the picture, the pointer over the link
// or the frame, a click on the link) and hides when the logic closes the
// splash.
//
// Places are in twips, 15 to a pixel, relative to the holder.

#include <QColor>
#include <QWidget>

#include "console/startup/frmSplash.h"
#include "platform/signal.h"

class QGroupBox;
class QLabel;

namespace km36::ui {

// The client area and the places, in twips.
inline constexpr int kSplashWidthTwips = 12015;
inline constexpr int kSplashHeightTwips = 10680;
struct SplashPlace {
  int left, top, width, height;
};
inline constexpr SplashPlace kSplashFrame1Twips{0, 9630, 12030, 1005};
inline constexpr SplashPlace kSplashLabel1Twips{135, 270, 7260, 285};
// labURL is sized to its text: only its corner is fixed.
inline constexpr int kSplashLinkLeftTwips = 5190;
inline constexpr int kSplashLinkTopTwips = 540;
inline constexpr double kSplashFontPoints = 9;

inline constexpr QRgb kLinkBlue = qRgb(0, 0, 255);
inline constexpr QRgb kLinkBlack = qRgb(0, 0, 0);

class SplashView final : public QWidget {
public:
  explicit SplashView(frmSplash& model, QWidget* parent = nullptr);
  ~SplashView() override;

  QGroupBox* Frame1() const { return frame1_; }
  QLabel* Label1() const { return label1_; }
  QLabel* labURL() const { return labUrl_; }
  // The link's text colour as it is drawn now.
  QColor LinkColour() const;

protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  void Show();

  frmSplash& model_;
  QGroupBox* frame1_ = nullptr;
  QLabel* label1_ = nullptr;
  QLabel* labUrl_ = nullptr;
  QColor defaultLinkColour_;
  bool centred_ = false;
  bool pressedOnPicture_ = false;  // the left button went down on the picture
  // The splash lost the focus to another application: its next activation
  // is the console coming back, which the splash does not count.
  bool leftForOtherApplication_ = false;
  Connection changed_;
  Connection closed_;
};

}  // namespace km36::ui
