/*
 * Converts template coordinates to pixels, chooses fonts, and rescales rectangles after a resize.
 * Rectangles are computed from their edges, and width and height are the differences, so rounding
 * leaves no gaps between neighbours.
 */
#include "ui/dialog_layout.h"

#include <algorithm>

#include <QFontMetrics>
#include <QStringList>
#include <cmath>

namespace velmora::ui {
namespace {

int mulDiv(int value, int numerator, int denominator) {
  return static_cast<int>(std::lround(static_cast<double>(value) * numerator / denominator));
}

}  // namespace

int truncated(double value) { return static_cast<int>(std::trunc(value)); }

DialogUnits DialogUnits::of(const QFont& font) {
  const QFontMetrics metrics(font);
  const int alphabet =
      metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The 52 letters' width is halved with rounding: 364 pixels give 14, then 15 / 2, so 7.
  return {(alphabet / 26 + 1) / 2, metrics.height()};
}

QRect DialogUnits::toPixels(int x, int y, int width, int height) const {
  const int left = mulDiv(x, baseX, 4);
  const int top = mulDiv(y, baseY, 8);
  const int right = mulDiv(x + width, baseX, 4);
  const int bottom = mulDiv(y + height, baseY, 8);
  return QRect(left, top, right - left, bottom - top);
}

QFont templateFont(int pointSize) {
  QFont font;
  font.setFamilies(QStringList{"MS Shell Dlg", "Tahoma", "DejaVu Sans", "Noto Sans CJK SC"});
  font.setPointSize(pointSize);
  return font;
}

QFont fittedFont(QFont font, const std::function<double(const QFont&)>& widest) {
  // At 20 pixels and a share of 1.25 the next size is 16. Taking at least one pixel off each time
  // makes the loop end, at 1 pixel at the latest. A font sized in points has pixelSize -1 and is
  // returned unchanged.
  for (double share = widest(font); share > 1 && font.pixelSize() > 1; share = widest(font))
    font.setPixelSize(std::max(1, std::min(font.pixelSize() - 1, truncated(font.pixelSize() / share))));
  return font;
}

// QRect's right() is one short of the edge; work on the edges themselves.
QRect scaleEdges(const QRect& rect, double fx, double fy) {
  const int left = truncated(rect.x() * fx);
  const int top = truncated(rect.y() * fy);
  const int right = truncated((rect.x() + rect.width()) * fx);
  const int bottom = truncated((rect.y() + rect.height()) * fy);
  return QRect(left, top, right - left, bottom - top);
}

QRect scalePage(const QRect& rect, double fx, double fy) {
  const int left = truncated(rect.x() * fx);
  const int top = truncated(rect.y() * fy);
  // Starts from the truncated corner: x 5 and width 5 at 1.5 give 7 to 14, where scaleEdges gives
  // 7 to 15.
  const int right = truncated(rect.width() * fx + left);
  const int bottom = truncated(rect.height() * fy + top);
  return QRect(left, top, right - left, bottom - top);
}

}  // namespace velmora::ui
