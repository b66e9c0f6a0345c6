#pragma once

#include <QFont>
#include <QRect>
#include <functional>

namespace velmora::ui {

// Dialog units of a template's font: a quarter of the average character width across, an eighth
// of the character height down, as the templates were drawn.
struct DialogUnits {
  int baseX;
  int baseY;

  static DialogUnits of(const QFont& font);

  // Each edge mapped on its own and rounded, so neighbouring controls still meet.
  QRect toPixels(int x, int y, int width, int height) const;
};

// Toward zero, as every product of a re-layout or a scaled size is taken.
int truncated(double value);

// The template's font: its face, if installed, and its point size.
QFont templateFont(int pointSize);

// `font`, or on a screen narrower than the template (4:3), where fonts that grow with the window's
// height would outgrow controls that grow with its width, smaller by whole pixels until `widest` -
// the share of its room the widest text takes in a font, above 1 where it is cut - is at most 1.
QFont fittedFont(QFont font, const std::function<double(const QFont&)>& widest);

// The re-layout after a resize: each edge of a child's rectangle scaled on its own and truncated.
QRect scaleEdges(const QRect& rect, double fx, double fy);

// A page within the page host: its corner scaled, then its size scaled from that corner.
QRect scalePage(const QRect& rect, double fx, double fy);

}  // namespace velmora::ui
