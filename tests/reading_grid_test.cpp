#include "line/reading_grid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora {
namespace {

TEST(ReadingGrid, MapsPointsToCellsBlockAfterBlock) {
  struct Case {
    int address, point, pointCount;
    std::optional<int> row, labelColumn, valueColumn;
  };
  const Case cases[] = {
      {2, 5, 10, 15, 1, 2},     // v = 15
      {3, 0, 10, 2, 3, 4},      // v = 20
      {1, 0, 18, 0, 1, 2},      // v = 0
      {4, 17, 18, 17, 7, 8},    // v = 71, the last cell
      {4, 12, 20, {}, {}, {}},  // v = 72, beyond the grid
  };
  for (const Case& c : cases) {
    const auto cell = cellOf(pointIndex(c.address, c.point, c.pointCount));
    ASSERT_EQ(cell.has_value(), c.row.has_value()) << c.address << "/" << c.point;
    if (!cell) continue;
    EXPECT_EQ(cell->row, c.row);
    EXPECT_EQ(cell->labelColumn, c.labelColumn);
    EXPECT_EQ(cell->valueColumn, c.valueColumn);
  }
  EXPECT_FALSE(cellOf(-1));
}

TEST(FillLabels, LabelsEveryPointThatHasACell) {
  GridModel grid;
  fillLabels(grid, 4, 10);
  EXPECT_EQ(grid.cellText(15, 1), "温度R2-6");
  EXPECT_EQ(grid.cellText(2, 3), "温度R3-1");
  EXPECT_EQ(grid.cellText(3, 5), "温度R4-10");  // v = 39, the last point
  EXPECT_EQ(grid.cellText(4, 5), "");           // v = 40: only 40 points

  fillLabels(grid, 4, 20);  // 80 points; the last eight of concentrator 4 have no cell
  EXPECT_EQ(grid.cellText(17, 7), "温度R4-12");
  for (int row = 0; row < kGridRows; ++row)
    for (int column = 2; column < kGridColumns; column += 2) EXPECT_EQ(grid.cellText(row, column), "");

  for (const auto& [n, p] : {std::pair{0, 10}, std::pair{4, 0}}) {
    fillLabels(grid, n, p);
    EXPECT_TRUE(grid.hasRows());
    for (int row = 0; row < kGridRows; ++row) EXPECT_EQ(grid.cellText(row, 1), "") << n << "x" << p;
  }
}

TEST(GridModel, DropsWritesIntoMissingRows) {
  GridModel grid;
  int changes = 0;
  grid.setChangeListener([&] { ++changes; });
  grid.setCellText(0, 2, "1.0 ℃");
  EXPECT_EQ(changes, 0);
  grid.insertRows();
  grid.setCellText(0, 2, "1.0 ℃");
  EXPECT_EQ(grid.cellText(0, 2), "1.0 ℃");
  grid.deleteAllRows();
  grid.insertRows();
  EXPECT_EQ(grid.cellText(0, 2), "");  // new rows start empty
  EXPECT_EQ(changes, 4);
}

// A view repaints the cells a reply wrote, its colours included where a text stayed the same.
TEST(GridModel, TellsWhichCellsWereWrittenSinceItWasLastAsked) {
  GridModel grid;
  grid.insertRows();
  EXPECT_TRUE(grid.takeWrittenCells().all());  // new rows: every cell
  const GridModel::CellText reply[] = {{0, 2, "1.0 ℃"}, {1, 2, "2.0 ℃"}, {18, 2, "off the grid"}};
  grid.setCellTexts(reply);
  grid.setCellTexts(std::span(reply).first(1));  // the same text again still counts
  const auto written = grid.takeWrittenCells();
  EXPECT_EQ(written.count(), 2u);
  EXPECT_TRUE(written.test(0 * kGridColumns + 2) && written.test(1 * kGridColumns + 2));
  EXPECT_EQ(grid.cellText(1, 2), "2.0 ℃");
  EXPECT_TRUE(grid.takeWrittenCells().none());
}

TEST(StatusMatrix, KeepsAStatusUntilTheCellIsWrittenAgain) {
  StatusMatrix statuses;
  GridModel grid;
  statuses.set(5, 4, CellStatus::TimedOut);
  fillLabels(grid, 2, 18);
  EXPECT_EQ(statuses.get(5, 4), CellStatus::TimedOut);
  EXPECT_EQ(statuses.get(5, 3), CellStatus::Normal);
  statuses.set(18, 0, CellStatus::OutOfLimits);  // outside the grid: ignored
  EXPECT_EQ(statuses.get(18, 0), CellStatus::Normal);
}

// The worker writes values while the UI thread rebuilds rows; neither may tear a text.
TEST(GridModel, TakesValuesAndLabelsFromTwoThreadsAtOnce) {
  GridModel grid;
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (int i = 0; !stop.load(); ++i) grid.setCellText(i % kGridRows, 2, "12.5 ℃");
  });
  for (int i = 0; i < 200; ++i) fillLabels(grid, 1, 18);
  stop = true;
  worker.join();
  for (int row = 0; row < kGridRows; ++row) {
    const std::string text = grid.cellText(row, 2);
    EXPECT_TRUE(text.empty() || text == "12.5 ℃") << text;
  }
}

}  // namespace
}  // namespace velmora
