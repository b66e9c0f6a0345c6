#pragma once

#include <QApplication>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QMessageBox>
#include <QTest>
#include <cstdlib>

namespace velmora::testing {

// Pumps the event loop until `done` holds or `timeoutMs` passes.
template <typename Done>
bool within(Done done, int timeoutMs = 5000) {
  return QTest::qWaitFor(done, timeoutMs);
}

// A person's click at the middle of `control`: given to its window at that point, as the window
// system gives it, so that whatever lies on top there takes it, as it would take the person's.
inline void clickAt(QWidget& control, QPoint offset = {}) {
  QWidget* window = control.window();
  const QPoint point = control.mapTo(window, control.rect().center() + offset);
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, point);
}

// A person's double-click at the middle of `control`, through its window as clickAt's.
inline void doubleClickAt(QWidget& control, QPoint offset = {}) {
  QWidget* window = control.window();
  QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {},
                     control.mapTo(window, control.rect().center() + offset));
}

// A person's drag with the left button from `from` to `to` inside `control` (its coordinates),
// through its window as clickAt's, in a few steps as a hand moves.
inline void dragAcross(QWidget& control, QPoint from, QPoint to) {
  QWidget* window = control.window();
  QWindow* handle = window->windowHandle();
  QTest::mousePress(handle, Qt::LeftButton, {}, control.mapTo(window, from));
  for (int step = 1; step <= 4; ++step) QTest::mouseMove(handle, control.mapTo(window, from + (to - from) * step / 4));
  QTest::mouseRelease(handle, Qt::LeftButton, {}, control.mapTo(window, to));
}

// A key pressed and released, delivered to whatever has the focus in `window`.
inline void pressKey(QWidget& window, Qt::Key key) { QTest::keyClick(window.windowHandle(), key); }

// Screenshots for a person to look at, when VELMORA_SCREENSHOTS names a folder.
inline void screenshot(QWidget& widget, const char* name) {
  if (const char* dir = std::getenv("VELMORA_SCREENSHOTS")) {
    QCoreApplication::processEvents();  // the layouts that the last changes asked for
    widget.grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
  }
}

// The message boxes open now, oldest first.
inline QList<QMessageBox*> openMessageBoxes() {
  QList<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) boxes << box;
  return boxes;
}

inline QMessageBox* openMessageBox() {
  const auto boxes = openMessageBoxes();
  return boxes.isEmpty() ? nullptr : boxes.front();
}

// Closes every open box, as the operator's OK; returns their texts.
inline QStringList dismissMessageBoxes() {
  QApplication::processEvents();  // boxes asked for from other threads come through the event loop
  QStringList texts;
  for (QMessageBox* box : openMessageBoxes()) {
    texts << box->text();
    box->accept();
  }
  QApplication::processEvents();
  return texts;
}

// The texts of a chart that it shortened for want of room: a label or an axis title ends in "...",
// "…" or, turned on its side, "⋮".
inline QStringList shortenedChartTexts(const QGraphicsView& view) {
  QStringList shortened;
  if (!view.scene()) return shortened;
  for (const QGraphicsItem* item : view.scene()->items()) {
    const auto* text = dynamic_cast<const QGraphicsTextItem*>(item);
    if (!text || !text->isVisible()) continue;
    const QString shown = text->toPlainText();
    if (shown.contains(QChar(0x2026)) || shown.contains(QChar(0x22EE)) || shown.contains(QStringLiteral("...")))
      shortened << shown;
  }
  return shortened;
}

}  // namespace velmora::testing
