/*
 * Maps point indexes to grid cells and keeps each cell's text and status for a writer and a reader
 * on different threads. Texts sit behind a mutex, statuses in atomics. A text write marks its cell
 * and then calls the listener with the mutex released; the reader collects the marked cells with
 * takeWrittenCells.
 */
#include "line/reading_grid.h"

#include <cassert>
#include <utility>

namespace velmora {
namespace {

// Callers test inGrid first, as the assert is gone in builds with NDEBUG.
std::size_t slot(int row, int column) {
  assert(row >= 0 && row < kGridRows && column >= 0 && column < kGridColumns);
  return static_cast<std::size_t>(row * kGridColumns + column);
}

bool inGrid(int row, int column) { return row >= 0 && row < kGridRows && column >= 0 && column < kGridColumns; }

}  // namespace

std::optional<GridCell> cellOf(int index) {
  if (index < 0 || index >= kGridCells) return std::nullopt;
  // Points run down one block of rows, then on to the next pair of columns: index kGridRows lands
  // in row 0, columns 3 and 4. Column 0 is never given out.
  const int block = index / kGridRows;
  return GridCell{index % kGridRows, 2 * block + 1, 2 * block + 2};
}

void StatusMatrix::set(int row, int column, CellStatus status) {
  if (inGrid(row, column))
    cells_[slot(row, column)].store(static_cast<std::uint8_t>(status), std::memory_order_relaxed);
}

CellStatus StatusMatrix::get(int row, int column) const {
  if (!inGrid(row, column)) return CellStatus::Normal;
  return static_cast<CellStatus>(cells_[slot(row, column)].load(std::memory_order_relaxed));
}

void GridModel::deleteAllRows() { emptyRows(false); }

void GridModel::insertRows() { emptyRows(true); }

void GridModel::emptyRows(bool hasRows) {
  {
    std::lock_guard lock(mutex_);
    hasRows_ = hasRows;
    texts_.fill({});
    // Every cell is marked, so cleared ones are redrawn too.
    written_.set();
  }
  changed();
}

void GridModel::setCellText(int row, int column, std::string_view text) {
  const CellText cell{row, column, text};
  setCellTexts(std::span(&cell, 1));
}

void GridModel::setCellTexts(std::span<const CellText> cells) {
  bool anyWritten = false;
  {
    std::lock_guard lock(mutex_);
    if (!hasRows_) return;
    for (const CellText& cell : cells) {
      if (!inGrid(cell.row, cell.column)) continue;
      const std::size_t at = slot(cell.row, cell.column);
      if (texts_[at] != cell.text) texts_[at].assign(cell.text);  // into the room the old text had
      // Marked even when the text is unchanged, since the cell's status may have changed.
      written_.set(at);
      anyWritten = true;
    }
  }
  if (anyWritten) changed();
}

GridModel::CellSet GridModel::takeWrittenCells() {
  std::lock_guard lock(mutex_);
  // Read and cleared under one lock, so a write lands in this set or the next. A second consumer
  // would miss what the first took.
  return std::exchange(written_, {});
}

bool GridModel::hasRows() const {
  std::lock_guard lock(mutex_);
  return hasRows_;
}

std::string GridModel::cellText(int row, int column) const {
  std::lock_guard lock(mutex_);
  if (!hasRows_ || !inGrid(row, column)) return {};
  return texts_[slot(row, column)];
}

void GridModel::setChangeListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void GridModel::changed() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    // Called from a copy, outside the lock, so the listener can use the grid without deadlock. One
    // replaced meanwhile may still be called once more.
    listener = listener_;
  }
  if (listener) listener();
}

void fillLabels(GridModel& grid, int concentratorCount, int pointCount) {
  grid.deleteAllRows();
  // Must precede the labels: without rows setCellTexts drops them.
  grid.insertRows();
  for (int index = 0; index < concentratorCount * pointCount; ++index)
    if (const auto cell = cellOf(index)) grid.setCellText(cell->row, cell->labelColumn, pointLabel(index, pointCount));
}

}  // namespace velmora
