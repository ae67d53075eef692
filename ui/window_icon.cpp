#include "ui/window_icon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace km36::ui {

// A blue tile with a thermometer and "36": drawn, not loaded, so that the
// program needs no files beside it.
QIcon WindowIcon() {
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 70, 200));
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.18, s * 0.18);
    // Thermometer: a stem and a bulb on the left.
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(s * 0.16, s * 0.14, s * 0.14, s * 0.56), s * 0.07, s * 0.07);
    p.drawEllipse(QPointF(s * 0.23, s * 0.74), s * 0.13, s * 0.13);
    p.setBrush(QColor(220, 30, 30));
    p.drawRect(QRectF(s * 0.20, s * 0.40, s * 0.06, s * 0.32));
    p.drawEllipse(QPointF(s * 0.23, s * 0.74), s * 0.08, s * 0.08);
    // "36" on the right.
    QFont font;
    font.setBold(true);
    font.setPixelSize(qMax(6, static_cast<int>(s * 0.42)));
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(s * 0.36, 0, s * 0.62, s), Qt::AlignCenter, QStringLiteral("36"));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace km36::ui
