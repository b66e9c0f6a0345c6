#pragma once

#include <QAbstractTableModel>

#include "line/reading_grid.h"

namespace velmora::ui {

// The reading grid as a table: the texts of the grid model, coloured by the status matrix. The
// worker writes both from its own thread; the view reads them here, on the UI thread, when told.
class GridTableModel : public QAbstractTableModel {
 public:
  GridTableModel(GridModel& grid, const StatusMatrix& statuses, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Shows what the grid holds now: new rows, or the cells written since, each run of them in a
  // column repainted alone.
  void refresh();

 private:
  GridModel& grid_;
  const StatusMatrix& statuses_;
  bool rowsShown_ = false;
};

// Background of a cell by its status; label cells and column 0 are always normal.
QColor cellBackground(CellStatus status);

}  // namespace velmora::ui
