/*
 * Presents the grid's texts and the status colours to a Qt table view, read-only. Nothing is
 * copied: data() asks the grid and the status matrix each time, so the view learns of new values
 * through refresh(), which turns the written cells into change signals.
 */
#include "ui/grid_table_model.h"

#include <QColor>

namespace velmora::ui {

QColor cellBackground(CellStatus status) {
  switch (status) {
    case CellStatus::OutOfLimits:
      return QColor(255, 70, 31);
    case CellStatus::TimedOut:
      return QColor(233, 150, 122);
    default:
      return QColor(204, 232, 207);
  }
}

GridTableModel::GridTableModel(GridModel& grid, const StatusMatrix& statuses, QObject* parent)
    : QAbstractTableModel(parent), grid_(grid), statuses_(statuses), rowsShown_(grid.hasRows()) {}

int GridTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() || !rowsShown_ ? 0 : kGridRows;
}

int GridTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kGridColumns; }

QVariant GridTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(grid_.cellText(index.row(), index.column()));
    case Qt::BackgroundRole:
      return cellBackground(statuses_.get(index.row(), index.column()));
    case Qt::ForegroundRole:
      return QColor(0, 0, 0);
    case Qt::TextAlignmentRole:
      return int(Qt::AlignCenter);
    default:
      return {};
  }
}

QVariant GridTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
  // Column 0 has no title; after it, tag and value columns alternate.
  if (role != Qt::DisplayRole || section == 0) return {};
  return section % 2 == 1 ? QStringLiteral("位号") : QStringLiteral("变量值");
}

void GridTableModel::refresh() {
  const GridModel::CellSet written = grid_.takeWrittenCells();
  if (grid_.hasRows() != rowsShown_) {
    beginResetModel();
    // Changed only inside the reset, because rowCount() depends on it and a view must not see the
    // count change unannounced. The reset makes the view read everything again, so no cell signals
    // are needed.
    rowsShown_ = grid_.hasRows();
    endResetModel();
    return;
  }
  if (!rowsShown_) return;
  for (int column = 0; column < kGridColumns; ++column)
    for (int row = 0; row < kGridRows; ++row) {
      if (!written.test(static_cast<std::size_t>(row * kGridColumns + column))) continue;
      // Joins written cells below one another into one signal: rows 2, 3, 4 and 6 give 2 to 4,
      // then 6. The inner loop moves `row` on, so none is reported twice.
      const int first = row;
      while (row + 1 < kGridRows && written.test(static_cast<std::size_t>((row + 1) * kGridColumns + column))) ++row;
      emit dataChanged(index(first, column), index(row, column));
    }
}

}  // namespace velmora::ui
