#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QWidget>
#include <functional>
#include <string>

#include "line/reading_grid.h"
#include "ui/dialog_layout.h"
#include "ui/grid_table_model.h"

namespace velmora::ui {

inline const QColor kDialogBackground(205, 205, 205);

// Gives a window the dialog background of RGB(205,205,205), from one palette it keeps.
void paintDialogBackground(QWidget& widget);

// A control that only decorates (a frame, a label, a group box, a picture): a click on it reaches
// whatever lies beneath, so a frame drawn over the buttons never takes their presses.
template <typename Control>
Control* decorative(Control* control) {
  control->setAttribute(Qt::WA_TransparentForMouseEvents);
  return control;
}

// Shows a window of ours, or shows it again, in front and with the keyboard, no larger than the work
// area of its owner's screen: a window manager gives the keyboard to a new window only when it takes
// it for the operator's doing, and a box the line opens is not.
void bringForward(QWidget& window);

// No button of `window` takes an Enter pressed elsewhere in it: an operator presses Enter to close a
// box, which may have closed already, and 确认 or 清空 must not take it instead.
void pressNothingOnEnter(QWidget& window);

// A message box with an OK button, modal to its owner's window, that does not hold up the caller.
// An empty caption stands for the application's name; `detail` goes beneath the text. The box
// closes itself when it is closed. It takes the keyboard with OK focused, and when it closes another
// box still open takes it, so that Enter and Esc always reach a box rather than the window beneath.
QMessageBox* showMessageBox(QWidget* owner, const QString& caption, const QString& text, const QString& detail = {});

// A button that asks where to save, saves there with `save`, and tells the operator when it could not.
QPushButton* exportButton(QWidget* owner, const QString& text, const QString& suggestedName, const QString& filter,
                          std::function<bool(const QString& path)> save);
// The same, with a name to suggest that follows what is shown.
QPushButton* exportButton(QWidget* owner, const QString& text, std::function<QString()> suggestedName,
                          const QString& filter, std::function<bool(const QString& path)> save);

// One CSV line of texts as shown (records/csv.h).
std::string csvLine(const QStringList& fields);
// Writes a CSV file whole or not at all, after the byte-order mark that makes a spreadsheet read the
// Chinese as UTF-8.
bool saveCsv(const QString& path, const std::string& lines);
// Writes a file whole or not at all.
bool saveFile(const QString& path, const std::string& bytes);

// A page of the main window: a child dialog built from its template in dialog units of its own
// 8-point font, hidden until the main window shows it.
class TemplatePage : public QWidget {
 public:
  TemplatePage(QWidget* host, int widthDu, int heightDu);

 protected:
  // Puts a control at its place in the template.
  template <typename Control>
  Control* place(Control* control, int x, int y, int width, int height) {
    control->setParent(this);
    control->setGeometry(units_.toPixels(x, y, width, height));
    return control;
  }

 private:
  DialogUnits units_;
};

// The data page: the reading grid, coloured cell by cell from the status matrix.
class CPageSample : public TemplatePage {
 public:
  CPageSample(QWidget* host, GridModel& grid, const StatusMatrix& statuses);

  // Grid lines, rows at least 19 x scaleY high, the list's font enlarged by 1.1 x scaleY (smaller where
  // the widest texts the line writes would be cut), and the nine columns; once, after the start-up
  // stretch.
  void setupGridColumns(double scaleX, double scaleY);

  // Repaints from the models: on the worker's notice and after rows were rebuilt.
  void refresh() { model_.refresh(); }

  QTableView& list() { return *list_; }
  GridTableModel& model() { return model_; }

  // A double-click on a cell of the grid, by its row and column.
  std::function<void(int row, int column)> cellDoubleClicked;

 private:
  GridTableModel model_;
  QTableView* list_;
};

class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent);

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace velmora::ui
