#include "ui/splash_view.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>

#include <algorithm>

#include "ui/main_window_view.h"
#include "ui/window_icon.h"

namespace km36::ui {
namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QRect PixelRect(const SplashPlace& r) {
  return {PixelsOf(r.left), PixelsOf(r.top), PixelsOf(r.width), PixelsOf(r.height)};
}

// The link: the pointer over it and a click on it go to the splash logic,
// and neither reaches the picture underneath.
class LinkLabel final : public QLabel {
public:
  LinkLabel(frmSplash& model, QWidget* parent) : QLabel(parent), model_(model) {
    setMouseTracking(true);
    setAttribute(Qt::WA_NoMousePropagation);
  }

protected:
  void mouseMoveEvent(QMouseEvent* event) override {
    event->accept();
    model_.labURL_MouseMove();
  }
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    if (event->button() == Qt::LeftButton) pressed_ = true;
  }
  // A click: pressed and released on the link.
  void mouseReleaseEvent(QMouseEvent* event) override {
    event->accept();
    const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    if (click) model_.labURL_Click();
  }

private:
  frmSplash& model_;
  bool pressed_ = false;
};

// The copyright frame: the pointer over its own surface goes to the splash
// logic; a click on it is no click on the picture.
class CopyrightFrame final : public QGroupBox {
public:
  CopyrightFrame(const QString& title, frmSplash& model, QWidget* parent) : QGroupBox(title, parent), model_(model) {
    setMouseTracking(true);
    setAttribute(Qt::WA_NoMousePropagation);
    setAutoFillBackground(true);  // the picture ends where the frame begins
  }

protected:
  void mouseMoveEvent(QMouseEvent* event) override {
    QGroupBox::mouseMoveEvent(event);
    event->accept();
    model_.Frame1_MouseMove();
  }
  void mousePressEvent(QMouseEvent* event) override {
    QGroupBox::mousePressEvent(event);
    event->accept();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    QGroupBox::mouseReleaseEvent(event);
    event->accept();
  }

private:
  frmSplash& model_;
};

// The splash picture: a module on its rail beside a thermometer, and the
// product's name, on a blue gradient. Drawn, not loaded, so that the program
// needs no files beside it.
void DrawPicture(QPainter& p, const QRectF& area) {
  const qreal w = area.width();
  const qreal h = area.height();
  const auto at = [&](qreal x, qreal y) { return QPointF(area.left() + w * x, area.top() + h * y); };
  const auto box = [&](qreal x, qreal y, qreal bw, qreal bh) {
    return QRectF(area.left() + w * x, area.top() + h * y, w * bw, h * bh);
  };

  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(area.topLeft(), area.bottomRight());
  sky.setColorAt(0, QColor(14, 42, 92));
  sky.setColorAt(1, QColor(52, 118, 186));
  p.fillRect(area, sky);

  // Faint rulings, as on a data sheet.
  p.setPen(QPen(QColor(255, 255, 255, 22), 1));
  for (qreal y = 0.1; y < 1; y += 0.1) p.drawLine(at(0, y), at(1, y));

  // The rail and the module on it.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(160, 168, 178));
  p.drawRect(box(0.06, 0.47, 0.40, 0.06));
  const QRectF module = box(0.12, 0.20, 0.26, 0.60);
  QLinearGradient shell(module.topLeft(), module.topRight());
  shell.setColorAt(0, QColor(236, 238, 240));
  shell.setColorAt(1, QColor(196, 200, 206));
  p.setBrush(shell);
  p.setPen(QPen(QColor(70, 76, 86), 2));
  p.drawRoundedRect(module, w * 0.012, w * 0.012);
  // Four channels: a terminal each, above and below.
  p.setPen(QPen(QColor(70, 76, 86), 1.5));
  for (int i = 0; i < 4; ++i) {
    const qreal x = 0.155 + 0.0633 * i;
    for (const qreal y : {0.255, 0.745}) {
      p.setBrush(QColor(150, 156, 166));
      p.drawEllipse(at(x, y), w * 0.018, w * 0.018);
      p.drawLine(at(x, y) - QPointF(w * 0.011, 0), at(x, y) + QPointF(w * 0.011, 0));
    }
  }
  // The front plate with its lamp.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 60, 96));
  p.drawRoundedRect(box(0.15, 0.34, 0.20, 0.32), w * 0.006, w * 0.006);
  p.setBrush(QColor(80, 220, 110));
  p.drawEllipse(at(0.175, 0.39), w * 0.009, w * 0.009);
  p.setPen(QPen(QColor(255, 255, 255, 150), 2));
  for (int i = 0; i < 4; ++i) p.drawLine(at(0.175, 0.46 + 0.05 * i), at(0.325, 0.46 + 0.05 * i));

  // The thermometer.
  const QRectF stem = box(0.48, 0.16, 0.04, 0.56);
  const QPointF bulb = at(0.50, 0.77);
  const qreal bulbRadius = w * 0.036;
  QPainterPath glass;
  glass.addRoundedRect(stem, stem.width() / 2, stem.width() / 2);
  glass.addEllipse(bulb, bulbRadius, bulbRadius);
  p.setPen(QPen(QColor(220, 228, 240), 2));
  p.setBrush(QColor(255, 255, 255, 235));
  p.drawPath(glass.simplified());
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(214, 40, 40));
  p.drawRect(box(0.4925, 0.38, 0.015, 0.38));
  p.drawEllipse(bulb, bulbRadius * 0.7, bulbRadius * 0.7);
  p.setPen(QPen(QColor(255, 255, 255, 200), 1.5));
  for (int i = 0; i <= 10; ++i) {
    const qreal y = 0.20 + 0.048 * i;
    p.drawLine(at(0.53, y), at(i % 5 == 0 ? 0.56 : 0.545, y));
  }

  // The name.
  const QString product = QStringLiteral("KM36");
  const QRectF nameBox = box(0.61, 0.28, 0.34, 0.26);
  QFont name = QGuiApplication::font();
  name.setBold(true);
  name.setPixelSize(static_cast<int>(nameBox.height() * 0.8));
  // Whatever font the system gives, the name fits its place.
  const qreal wide = QFontMetricsF(name).horizontalAdvance(product);
  if (wide > nameBox.width()) name.setPixelSize(std::max(8, static_cast<int>(name.pixelSize() * nameBox.width() / wide)));
  p.setFont(name);
  p.setPen(Qt::white);
  p.drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter, product);
  p.setPen(QPen(QColor(255, 255, 255, 170), 3));
  p.drawLine(at(0.615, 0.56), at(0.95, 0.56));
  p.restore();
}

}  // namespace

SplashView::SplashView(frmSplash& model, QWidget* parent) : QWidget(parent), model_(model) {
  // A tool window stays out of the task bar and can still become active,
  // which a window of the splash-screen type may not on every desktop.
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setWindowTitle(QGuiApplication::applicationDisplayName());
  setWindowIcon(WindowIcon());
  setFixedSize(PixelsOf(kSplashWidthTwips), PixelsOf(kSplashHeightTwips));
  QFont font(WindowFontFamily());
  font.setPointSizeF(kSplashFontPoints);
  setFont(font);

  frame1_ = new CopyrightFrame(QStringLiteral("版权信息"), model_, this);
  frame1_->setObjectName(QStringLiteral("Frame1"));
  frame1_->setGeometry(PixelRect(kSplashFrame1Twips));

  label1_ = new QLabel(frame1_);
  label1_->setObjectName(QStringLiteral("Label1"));
  label1_->setAttribute(Qt::WA_NoMousePropagation);  // neither the frame's nor the picture's
  label1_->setGeometry(PixelRect(kSplashLabel1Twips));

  labUrl_ = new LinkLabel(model_, frame1_);
  labUrl_->setObjectName(QStringLiteral("labURL"));
  labUrl_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  labUrl_->move(PixelsOf(kSplashLinkLeftTwips), PixelsOf(kSplashLinkTopTwips));
  defaultLinkColour_ = labUrl_->palette().color(QPalette::WindowText);

  Show();
  changed_ = model_.Changed.Connect([this] { Show(); });
  closed_ = model_.Closed.Connect([this] { hide(); });
  // Another of the console's windows became active: leaving the console is
  // over.
  QObject::connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* now) {
    if (now != nullptr && now != windowHandle()) leftForOtherApplication_ = false;
  });
}

SplashView::~SplashView() = default;

QColor SplashView::LinkColour() const { return labUrl_->palette().color(QPalette::WindowText); }

void SplashView::Show() {
  label1_->setText(Q(model_.Label1()));
  if (labUrl_->text() != Q(model_.labURL())) {
    labUrl_->setText(Q(model_.labURL()));
    labUrl_->adjustSize();
  }
  QColor colour = defaultLinkColour_;
  switch (model_.LinkColourNow()) {
    case frmSplash::LinkColour::Default: break;
    case frmSplash::LinkColour::Blue: colour = QColor(kLinkBlue); break;
    case frmSplash::LinkColour::Black: colour = QColor(kLinkBlack); break;
  }
  QPalette palette = labUrl_->palette();
  palette.setColor(QPalette::WindowText, colour);
  labUrl_->setPalette(palette);
}

bool SplashView::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::WindowActivate:
      // Activation among the console's own windows counts; the console
      // coming back from another application does not.
      if (leftForOtherApplication_) {
        leftForOtherApplication_ = false;
      } else {
        model_.Activate();
      }
      break;
    case QEvent::WindowDeactivate:
      leftForOtherApplication_ = QApplication::activeWindow() == nullptr;
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void SplashView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  DrawPicture(p, QRectF(0, 0, width(), frame1_->y()));
  p.fillRect(QRect(0, frame1_->y(), width(), height() - frame1_->y()), palette().window());
}

// The window's own surface is the picture: the frame and the labels keep
// their presses to themselves. A click is a press and a release on it, as on
// the link: a press dragged off the picture before its release does nothing.
void SplashView::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() == Qt::LeftButton) pressedOnPicture_ = true;
}

void SplashView::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  const QPoint where = event->position().toPoint();
  const bool click = pressedOnPicture_ && rect().contains(where) && childAt(where) == nullptr;
  pressedOnPicture_ = false;
  if (click) model_.Click();
}

void SplashView::showEvent(QShowEvent* event) {
  const bool first = !centred_;
  if (first) {
    centred_ = true;
    if (const QScreen* where = screen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(where->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  QWidget::showEvent(event);
  // Shown is active, whatever the desktop's focus rules make of a new
  // window: without it the splash would never start its timer. The
  // desktop's own activation, if it follows, changes nothing before the
  // main window is shown.
  if (first) model_.Activate();
}

// A close from the desktop (there is no close box, but a key may do it)
// unloads the splash as a click does: its timer stops and it is gone.
void SplashView::closeEvent(QCloseEvent* event) {
  if (model_.IsOpen()) model_.Click();
  event->accept();
}

}  // namespace km36::ui
