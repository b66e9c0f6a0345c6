#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "settings/line_layout.h"

namespace velmora {

inline constexpr int kGridRows = 18;
inline constexpr int kGridColumns = 9;  // column 0 is empty; then four label/value pairs
inline constexpr int kGridCells = 72;

struct GridCell {
  int row;
  int labelColumn;
  int valueColumn;
};

// Points fill a block of 18 rows top to bottom, then the next block; beyond 72 there is no cell.
std::optional<GridCell> cellOf(int index);

enum class CellStatus : std::uint8_t { Normal = 0, OutOfLimits = 1, TimedOut = 2 };

// One status byte per cell, written by the poll worker and read by the view while it paints,
// without a lock. Never cleared: a cell keeps the colour of its last reading.
class StatusMatrix {
 public:
  void set(int row, int column, CellStatus status);
  CellStatus get(int row, int column) const;

 private:
  std::array<std::atomic<std::uint8_t>, kGridRows * kGridColumns> cells_{};
};

// The texts of the grid's cells, shared by the poll worker (values) and the UI thread (rows and
// labels). A write into a missing row is dropped, as a list control drops it.
class GridModel {
 public:
  void deleteAllRows();
  void insertRows();  // the 18 rows, every cell empty
  void setCellText(int row, int column, std::string_view text);

  struct CellText {
    int row;
    int column;
    std::string_view text;
  };
  // A reply's cells in one step: one lock, a text copied only where it differs, one notice.
  void setCellTexts(std::span<const CellText> cells);

  // The cells written since the last call, by row * kGridColumns + column, so that a view repaints
  // those alone; a written cell counts even with its text unchanged, as its colour may have changed.
  using CellSet = std::bitset<kGridRows * kGridColumns>;
  CellSet takeWrittenCells();

  bool hasRows() const;
  std::string cellText(int row, int column) const;

  // Called after every change, on the thread that made it, with no lock held.
  void setChangeListener(std::function<void()> listener);

 private:
  // Every cell empty, in the 18 rows or in none.
  void emptyRows(bool hasRows);
  void changed();

  mutable std::mutex mutex_;
  bool hasRows_ = false;
  std::array<std::string, kGridRows * kGridColumns> texts_;
  CellSet written_;
  std::function<void()> listener_;
};

// Rebuilds the 18 rows and labels the cells of N concentrators with P points each.
void fillLabels(GridModel& grid, int concentratorCount, int pointCount);

}  // namespace velmora
