#pragma once

#include <QDialog>
#include <QListWidget>

namespace velmora::ui {

// Asks which configured point to show the trend of, by keyboard as well as by mouse: the points'
// labels in line order, one chosen to start with; Enter or a double-click takes the chosen one.
// Called on the UI thread only.
class CPointPickerDlg : public QDialog {
 public:
  // `pointTotal` points, `pointCount` per concentrator; `preselected` by its index from 0.
  CPointPickerDlg(QWidget* parent, int pointTotal, int pointCount, int preselected);

  // The point chosen, by its index from 0.
  int chosenPoint() const { return list_->currentRow(); }
  QListWidget& list() { return *list_; }

 private:
  QListWidget* list_;
};

}  // namespace velmora::ui
