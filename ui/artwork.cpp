#include "ui/artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace velmora::ui {
namespace {

const QColor kTeal(0, 100, 100);

// A thermometer in a rounded teal square, at any size.
QPixmap iconImage(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const double s = size / 16.0;
  painter.setBrush(kTeal);
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(0.5 * s, 0.5 * s, 15 * s, 15 * s), 3 * s, 3 * s);
  painter.setBrush(Qt::white);
  painter.drawRoundedRect(QRectF(6.5 * s, 2 * s, 3 * s, 9 * s), 1.5 * s, 1.5 * s);
  painter.drawEllipse(QPointF(8 * s, 11.5 * s), 2.6 * s, 2.6 * s);
  painter.setBrush(QColor(255, 70, 31));
  painter.drawRect(QRectF(7.3 * s, 6 * s, 1.4 * s, 5 * s));
  painter.drawEllipse(QPointF(8 * s, 11.5 * s), 1.8 * s, 1.8 * s);
  return pixmap;
}

}  // namespace

QIcon appIcon() {
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(iconImage(size));
  return icon;
}

QPixmap frontPicture() {
  QPixmap pixmap(702, 464);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, 464);
  sky.setColorAt(0, QColor(205, 225, 225));
  sky.setColorAt(1, QColor(120, 170, 170));
  painter.fillRect(pixmap.rect(), sky);
  // A line of concentrators, each with its sensors around it.
  painter.setPen(QPen(kTeal, 4));
  painter.drawLine(60, 360, 642, 360);
  for (int c = 0; c < 4; ++c) {
    const QPointF centre(120 + c * 154, 230);
    painter.setPen(QPen(QColor(255, 255, 255, 160), 2, Qt::DashLine));
    for (int k = 0; k < 6; ++k) {
      const double angle = k * 3.14159265 / 3;
      painter.drawLine(centre, centre + QPointF(70 * std::cos(angle), 70 * std::sin(angle) - 20));
    }
    painter.setPen(QPen(kTeal, 3));
    painter.drawLine(centre, QPointF(centre.x(), 360));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(centre.x() - 26, centre.y() - 18, 52, 36), 6, 6);
    painter.drawPixmap(QPointF(centre.x() - 12, centre.y() - 12), iconImage(24));
  }
  painter.setPen(kTeal);
  QFont font;
  font.setPixelSize(40);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(QRect(0, 380, 702, 70), Qt::AlignCenter, QStringLiteral("Ondrel"));
  return pixmap;
}

}  // namespace velmora::ui
