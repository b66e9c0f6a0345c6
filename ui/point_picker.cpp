/*
 * Builds a small modal-style dialog around one list, in which the row number is the point's index,
 * so chosenPoint() needs no lookup. The OK button, Enter and a double-click all end in accept(),
 * after which the caller reads the row.
 */
#include "ui/point_picker.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "settings/line_layout.h"
#include "ui/pages.h"

namespace velmora::ui {

CPointPickerDlg::CPointPickerDlg(QWidget* parent, int pointTotal, int pointCount, int preselected)
    : QDialog(parent), list_(new QListWidget) {
  setWindowTitle(QStringLiteral("趋势"));
  paintDialogBackground(*this);
  for (int point = 0; point < pointTotal; ++point)
    list_->addItem(QString::fromStdString(pointLabel(point, pointCount)));
  // The upper bound is held at 0 or more because std::clamp needs its bounds in order. With 12
  // points a preselected 15 becomes row 11; with no points row 0 does not exist and chosenPoint()
  // gives -1.
  list_->setCurrentRow(std::clamp(preselected, 0, std::max(0, pointTotal - 1)));
  // Enter reaches the default button through the dialog; a double-click takes the point at once.
  connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  // With an empty list there is no row to accept, so only cancelling is left.
  buttons->button(QDialogButtonBox::Ok)->setEnabled(pointTotal > 0);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("位号")));
  layout->addWidget(list_);
  layout->addWidget(buttons);
  list_->setFocus();
}

}  // namespace velmora::ui
