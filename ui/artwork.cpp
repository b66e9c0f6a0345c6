/*
 * Draws the application's icon in code, once for each size it offers, so that no image has to be
 * loaded or scaled.
 */
#include "ui/artwork.h"

#include <QPainter>
#include <QPixmap>

namespace velmora::ui {
namespace {

const QColor kTeal(0, 100, 100);

// A thermometer in a rounded teal square, at any size.
QPixmap iconImage(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // The coordinates below are in sixteenths of the side: at size 32, s is 2 and the square runs
  // from 1 to 31.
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

}  // namespace velmora::ui
