// The desktop program under the offscreen platform: real widgets, velmora-sim as the line.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "records/history_log.h"
#include "records/hourly_records.h"
#include "support/qt_helpers.h"
#include "support/hand_ticks.h"
#include "support/simulated_line.h"
#include "support/small_file_system.h"
#include "support/config_ini.h"
#include "support/line_values.h"
#include "support/mqtt_broker.h"
#include "support/mqtt_subscriber.h"
#include "settings/line_layout.h"
#include "support/temp_dir.h"
#include "platform/clock_text.h"
#include "reports/daily_report.h"
#include "ui/alarm_window.h"
#include "ui/daily_report_window.h"
#include "ui/background_reads.h"
#include "ui/dialog_layout.h"
#include "ui/line_diagnostics.h"
#include "ui/pages.h"
#include "ui/trend_window.h"
#include "ui/velmora_app.h"
#include "ui/velmora_dlg.h"

namespace velmora::ui {
namespace {

using testing::clickAt;
using testing::lineValues;
using testing::openMessageBox;
using testing::screenshot;
using testing::SimulatedLine;
using testing::TempDir;
using testing::within;
using testing::writeFile;

TEST(DialogLayout, ScalesEachEdgeOnItsOwn) {
  EXPECT_EQ(scaleEdges(QRect(15, 4, 9, 10), 1.5, 1.0), QRect(22, 4, 14, 10));  // 22.5 -> 22, 36 -> 36
  EXPECT_EQ(scaleEdges(QRect(7, 3, 11, 5), 2.0, 2.0), QRect(14, 6, 22, 10));
  EXPECT_EQ(scalePage(QRect(10, 0, 9, 5), 1.5, 1.0), QRect(15, 0, 13, 5));  // right = trunc(9 x 1.5 + 15)
  const DialogUnits units{6, 13};
  EXPECT_EQ(units.toPixels(20, 33, 50, 22), QRect(30, 54, 75, 35));  // 30..105, 53.6..89.4 rounded
}

// 30,000 readings drawn on 500 pixel columns: at most four points a column, the one-reading peak
// kept, and a silent reading and a long pause each a gap.
TEST(TrendDrawing, KeepsPeaksAndGapsInFewPoints) {
  TrendSamples samples;
  for (int i = 0; i < 30000; ++i) {
    samples.times.push_back(i * 1000LL + (i >= 20000 ? 3'600'000 : 0));  // an hour's pause after 20,000
    samples.values.push_back(i == 12345 ? 99.0f : i == 5000 ? std::numeric_limits<float>::quiet_NaN() : 20.0f);
  }
  const auto lines = decimateForDrawing(samples, 0, samples.times.back(), 500, 60'000);
  ASSERT_EQ(lines.size(), 3u);  // before the silent reading, up to the pause, after it
  std::size_t drawn = 0;
  double highest = 0;
  for (const auto& line : lines) {
    drawn += line.size();
    for (const QPointF& point : line) highest = std::max(highest, point.y());
  }
  EXPECT_LE(drawn, 4u * 500u + 8u);
  EXPECT_EQ(highest, 99.0);
  EXPECT_TRUE(decimateForDrawing(samples, -10, -1, 500, 60'000).empty());  // nothing in the range
}

// A point read every 3.6 s (four concentrators): a missed turn still joins, a stop of half a minute
// is a gap.
TEST(TrendDrawing, APauseIsAFewOfThePointsOwnSteps) {
  TrendSamples samples;
  for (const std::int64_t time : {0, 3600, 7200, 14400, 18000, 48000, 51600, 55200}) {
    samples.times.push_back(time);
    samples.values.push_back(20.0f);
  }
  EXPECT_EQ(decimateForDrawing(samples, 0, 60000, 500, pauseThreshold(samples)).size(), 2u);
}

HourlyStats hourOf(std::int64_t hour, std::uint32_t readings, double low, double high, double total) {
  HourlyStats stats;
  stats.hour = hour;
  stats.readings = readings;
  stats.minimum = low;
  stats.maximum = high;
  stats.total = total;
  return stats;
}

// A year of hours on 100 columns: each column the range and the mean of its hours, weighed by their
// readings; an hour without a reading and a missing hour each end a band.
TEST(TrendDrawing, HoursMakeBandsOfTheirRangeBrokenWhereNothingWasHeard) {
  std::vector<HourlyStats> hours;
  for (std::int64_t hour = 0; hour < 8760; ++hour) {
    if (hour >= 3000 && hour < 3010) continue;  // not running
    const bool heard = hour < 5000 || hour >= 5005;
    const std::uint32_t readings = heard ? 1 + hour % 3 : 0;
    hours.push_back(hourOf(hour * 3600, readings, 10.0 + hour % 7, 20.0 + hour % 5, 25.0 * readings));
  }
  const auto bands = bandForDrawing(hours, 0, 8760LL * 3'600'000, 100);
  ASSERT_EQ(bands.size(), 3u);
  std::size_t columns = 0;
  for (const auto& band : bands) {
    columns += band.size();
    for (const BandColumn& column : band) {
      EXPECT_EQ(column.low, 10.0);
      EXPECT_EQ(column.high, 24.0);
      EXPECT_DOUBLE_EQ(column.mean, 25.0);
    }
  }
  EXPECT_LE(columns, 100u + 2u);
  // Two hours in one column: the mean of their readings, not of their means (10 and 30).
  const auto two = bandForDrawing(std::vector{hourOf(0, 1, 5, 15, 10), hourOf(3600, 3, 20, 40, 90)}, 0,
                                  100 * 3'600'000LL, 10);
  EXPECT_EQ(two, (std::vector<std::vector<BandColumn>>{{{3'600'000, 5, 40, 25}}}));
}

class MainWindowTest : public ::testing::Test {
 protected:
  static bool writeFiles() {
    writeFile("config.ini", testing::ConfigIni{.pointCount = "18", .history = "0"}.text());
    writeFile("values.txt", "1 1 23.5\n1 2 silent\n1 3 35\n");
    return true;
  }

  void click(int id) { clickAt(dialog->button(id)); }
  // config.ini naming COM4 and nothing of limits or history: a second line of the test's own.
  static void writeBareConfigOnCom4() {
    testing::ConfigIni config{.port = "4"};
    for (auto* unset : {&config.lowerLimit, &config.upperLimit, &config.history}) unset->reset();
    writeFile("config.ini", config.text());
  }
  void tickUntilShown(int row, int column) {
    ASSERT_TRUE(testing::tickTurnsUntil(dialog->control(), [&] { return !cell(row, column).isEmpty(); }));
  }
  QString cell(int row, int column) {
    auto& model = dialog->dataPage().model();
    return model.data(model.index(row, column), Qt::DisplayRole).toString();
  }
  QColor background(int row, int column) {
    auto& model = dialog->dataPage().model();
    return model.data(model.index(row, column), Qt::BackgroundRole).value<QColor>();
  }

  TempDir dir;
  bool filesWritten = writeFiles();
  SimulatedLine line{3, {"--slaves", "2", "--values", "values.txt"}};
  std::unique_ptr<CVelmoraDlg> dialog = std::make_unique<CVelmoraDlg>(AcquisitionOptions{ComPorts("ports", false)});
};

TEST_F(MainWindowTest, StartsStretchedToTheScreenWithTheDataPage) {
  dialog->OnInitDialog();
  EXPECT_EQ(dialog->windowTitle(), "Tarsine");
  const char* texts[] = {"启动", "采集设置", "通信设置", "数据采集", "退出"};
  for (int id = 1001; id <= 1005; ++id) EXPECT_EQ(dialog->button(id).text(), texts[id - 1001]);
  EXPECT_EQ(dialog->banner().text(), "Ondrel");
  EXPECT_EQ(dialog->banner().palette().color(QPalette::WindowText), QColor(0, 100, 100));
  EXPECT_EQ(dialog->palette().color(QPalette::Window), QColor(205, 205, 205));

  // The whole window, frame included, fills the work area.
  EXPECT_EQ(dialog->frameGeometry(), QGuiApplication::primaryScreen()->availableGeometry());
  const QSize original = DialogUnits::of(templateFont(9)).toPixels(0, 0, 455, 250).size();
  EXPECT_FLOAT_EQ(dialog->scaleX(), static_cast<float>(dialog->width()) / static_cast<float>(original.width()));
  EXPECT_EQ(dialog->dataPage().list().columnWidth(0), 0);
  EXPECT_EQ(dialog->dataPage().list().columnWidth(1), static_cast<int>(88 * dialog->scaleX()));
  EXPECT_EQ(dialog->dataPage().list().columnWidth(2), static_cast<int>(66 * dialog->scaleX()));
  EXPECT_TRUE(dialog->dataPage().isVisible());
  EXPECT_FALSE(dialog->setupPage().isVisible());
  EXPECT_FALSE(dialog->comPage().isVisible());
  for (QWidget* page : dialog->pageHost().findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    EXPECT_EQ(page->isVisible(), page == &dialog->dataPage());  // no other page shows
  EXPECT_EQ(dialog->dataPage().model().rowCount(), 0);  // columns, no rows until started

  // A minimised window's size notice changes nothing.
  const QRect hostBefore = dialog->pageHost().geometry();
  QResizeEvent minimised(QSize(0, 0), dialog->size());
  QApplication::sendEvent(dialog.get(), &minimised);
  EXPECT_EQ(dialog->pageHost().geometry(), hostBefore);
  EXPECT_EQ(dialog->scaleX(), static_cast<float>(dialog->width()) / static_cast<float>(original.width()));
}

TEST_F(MainWindowTest, ShowsReadingsInTheirColoursAndRefusesSettingsWhileRunning) {
  dialog->OnInitDialog();
  click(1001);
  EXPECT_EQ(dialog->button(1001).text(), "停止");
  ASSERT_TRUE(within([&] { return cell(0, 1) == "温度R1-1"; }));
  EXPECT_EQ(cell(17, 3), "温度R2-18");
  tickUntilShown(2, 2);
  EXPECT_EQ(cell(0, 2), "23.5 ℃");
  EXPECT_EQ(cell(1, 2), "通信超时");
  EXPECT_EQ(background(0, 2), QColor(204, 232, 207));
  EXPECT_EQ(background(1, 2), QColor(233, 150, 122));
  EXPECT_EQ(background(2, 2), QColor(255, 70, 31));
  EXPECT_EQ(background(2, 1), QColor(204, 232, 207));  // a label beside an alarm
  screenshot(*dialog, "data-page");

  click(1002);
  ASSERT_TRUE(within([] { return openMessageBox() != nullptr; }));
  EXPECT_EQ(openMessageBox()->text(), "正在采样，如果要进行配置，先停止采样!");
  EXPECT_EQ(openMessageBox()->windowTitle(), QCoreApplication::applicationName());
  EXPECT_EQ(openMessageBox()->button(QMessageBox::Ok)->text(), "确定");  // Qt's own texts speak Chinese too
  openMessageBox()->accept();
  EXPECT_TRUE(dialog->dataPage().isVisible());

  click(1003);  // allowed while running
  EXPECT_TRUE(dialog->comPage().isVisible());
  click(1004);
  EXPECT_TRUE(dialog->dataPage().isVisible());
  EXPECT_TRUE(within([&] { return cell(0, 2).isEmpty(); }));  // labels rebuilt, values come with the next replies
  EXPECT_EQ(cell(0, 1), "温度R1-1");
  EXPECT_EQ(background(1, 2), QColor(233, 150, 122));  // the status outlives the text

  click(1001);
  EXPECT_EQ(dialog->button(1001).text(), "启动");
  click(1002);
  EXPECT_TRUE(dialog->setupPage().isVisible());
}

TEST_F(MainWindowTest, ExitEndsTheWindowAndTearDownReturns) {
  const std::pair<const char*, std::function<void(CVelmoraDlg&)>> ways[] = {
      {"the exit button", [](CVelmoraDlg& d) { clickAt(d.button(1005)); }},
      {"Esc", [](CVelmoraDlg& d) { testing::pressKey(d, Qt::Key_Escape); }},
      {"the window's close", [](CVelmoraDlg& d) { d.close(); }},
  };
  for (const auto& [name, end] : ways) {
    SCOPED_TRACE(name);
    dialog = std::make_unique<CVelmoraDlg>(AcquisitionOptions{ComPorts("ports", false)});
    dialog->OnInitDialog();
    click(1001);
    tickUntilShown(0, 2);
    end(*dialog);
    ASSERT_TRUE(within([&] { return !dialog->isVisible(); }));
    dialog.reset();  // tear-down while acquisition runs
  }
}

TEST_F(MainWindowTest, TearDownReturnsWhileAMessageBoxIsOpen) {
  line.pull();  // the stored port is gone: start-up says so in a box
  dialog->OnInitDialog();
  ASSERT_TRUE(within([] { return openMessageBox() != nullptr; }));
  EXPECT_EQ(openMessageBox()->text(), "串口打开失败！");
  dialog.reset();
  EXPECT_EQ(openMessageBox(), nullptr);
}

TEST_F(MainWindowTest, EveryControlIsWhatLiesUnderItsMiddle) {
  dialog->OnInitDialog();
  testing::dismissMessageBoxes();
  std::vector<QWidget*> controls;
  for (int id = 1001; id <= 1005; ++id) controls.push_back(&dialog->button(id));
  for (QWidget* page : {static_cast<QWidget*>(&dialog->dataPage()), static_cast<QWidget*>(&dialog->setupPage()),
                        static_cast<QWidget*>(&dialog->comPage())})
    for (QWidget* control : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (!control->testAttribute(Qt::WA_TransparentForMouseEvents)) controls.push_back(control);
  ASSERT_GE(controls.size(), 5u + 1u + 9u + 5u);  // buttons, grid, settings page, communication page

  for (QWidget* control : controls) {
    dialog->ShowPage(control->parentWidget() == dialog.get() ? &dialog->dataPage() : control->parentWidget());
    const QPoint middle = control->mapTo(dialog.get(), control->rect().center());
    QWidget* under = dialog->childAt(middle);
    EXPECT_TRUE(under == control || control->isAncestorOf(under))
        << control->metaObject()->className() << " " << control->objectName().toStdString() << " at " << middle.x()
        << "," << middle.y() << " lies under a " << (under ? under->metaObject()->className() : "nothing");
  }
}

TEST_F(MainWindowTest, AClickOnTheGridLeavesItsColoursAndTabLeavesTheGrid) {
  dialog->OnInitDialog();
  click(1001);
  tickUntilShown(2, 2);
  QTableView& grid = dialog->dataPage().list();
  for (const auto& [row, column] : {std::pair{1, 2}, {2, 2}, {0, 1}}) {
    const QRect cellArea = grid.visualRect(grid.model()->index(row, column));
    clickAt(*grid.viewport(), cellArea.center() - grid.viewport()->rect().center());
    EXPECT_FALSE(grid.selectionModel()->hasSelection());
    QApplication::processEvents();
    const QImage shown = grid.viewport()->grab().toImage();
    EXPECT_EQ(shown.pixelColor(cellArea.topLeft() + QPoint(3, 3)), background(row, column)) << row << "," << column;
  }
  EXPECT_TRUE(grid.hasFocus());
  testing::pressKey(*dialog, Qt::Key_Tab);
  EXPECT_FALSE(grid.hasFocus());
  EXPECT_NE(QApplication::focusWidget(), nullptr);
}

// The trend without a mouse: Shift+F10 on the grid opens its menu at the current cell (as a right-click
// does where it is) with 趋势 lit, Enter takes it, and the picker, the cell's point chosen, opens the trend of the point
// picked with the arrows and Enter.
TEST_F(MainWindowTest, TheGridsMenuOpensTheTrendOfAPointPickedByKeyboard) {
  dialog->OnInitDialog();
  click(1004);
  QTableView& grid = dialog->dataPage().list();
  const QRect cellArea = grid.visualRect(grid.model()->index(2, 2));
  const QPoint cellMiddle = grid.viewport()->mapTo(dialog.get(), cellArea.center());
  clickAt(*grid.viewport(), cellArea.center() - grid.viewport()->rect().center());
  ASSERT_TRUE(grid.hasFocus());

  const std::pair<const char*, std::function<void()>> ways[] = {
      {"a right-click", [&] { QTest::mouseClick(dialog->windowHandle(), Qt::RightButton, {}, cellMiddle); }},
      {"Shift+F10", [&] { QTest::keyClick(dialog->windowHandle(), Qt::Key_F10, Qt::ShiftModifier); }},
  };
  QMenu* menu = nullptr;
  for (const auto& [name, open] : ways) {
    SCOPED_TRACE(name);
    if (menu) QTest::keyClick(menu, Qt::Key_Escape);
    open();
    menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions().front()->text(), "趋势(&T)...");
    EXPECT_TRUE(grid.viewport()->rect().contains(grid.viewport()->mapFromGlobal(menu->pos())));  // at the cell
  }
  EXPECT_EQ(menu->activeAction(), menu->actions().front());
  QTest::keyClick(menu, Qt::Key_Return);

  CPointPickerDlg* picker = nullptr;
  ASSERT_TRUE(within([&] { return (picker = dialog->findChild<CPointPickerDlg*>()) && picker->isVisible(); }));
  ASSERT_EQ(picker->list().count(), 36);
  EXPECT_EQ(picker->list().currentItem()->text(), "温度R1-3");
  testing::pressKey(*picker, Qt::Key_Down);
  testing::pressKey(*picker, Qt::Key_Return);
  ASSERT_TRUE(within([&] { return dialog->trend() && dialog->trend()->isVisible(); }));
  EXPECT_EQ(dialog->trend()->points(), std::vector<int>{3});
}

TEST_F(MainWindowTest, TheStripShowsAConcentratorLostAfterThreeTurnsAndHeardOnceItAnswers) {
  writeBareConfigOnCom4();
  SimulatedLine faulty(4, {"--slaves", "2", "--fault", "silent=2"});
  dialog->OnInitDialog();
  CStatusStrip& strip = dialog->statusStrip();
  EXPECT_EQ(strip.lineLabel().text(), "COM4 9600 偶校验 · 已打开");
  EXPECT_EQ(strip.acquisitionLabel().text(), "■ 已停止");
  click(1001);
  EXPECT_EQ(strip.acquisitionLabel().text(), "▶ 采集中");
  const auto tickUntilStrip = [&](int address, const char* word) {
    return testing::tickTurnsUntil(dialog->control(), [&] {
      return strip.concentratorLabel(address).text().contains(QString::fromUtf8(word));
    });
  };
  ASSERT_TRUE(tickUntilStrip(2, "失联")) << strip.concentratorLabel(2).text().toStdString();
  EXPECT_TRUE(strip.concentratorLabel(2).text().contains("无正常回复"));
  EXPECT_GE(dialog->control().state().statistics.snapshot().concentrators[1].noReply, 3u);
  EXPECT_TRUE(strip.concentratorLabel(1).text().contains("正常"));
  EXPECT_FALSE(strip.concentratorLabel(3).isVisible());
  screenshot(*dialog, "strip-one-silent");

  faulty.toggleFaults();
  ASSERT_TRUE(tickUntilStrip(2, "正常")) << strip.concentratorLabel(2).text().toStdString();
  EXPECT_TRUE(strip.concentratorLabel(2).toolTip().contains("正常回复"));
}

// Exception replies that come and go, as from a concentrator failing now and then: the box about it stays
// the only one while it is open, however often the fault returns, and only a fault after the operator's OK
// and a normal reply opens the next; a lasting fault opens none.
TEST_F(MainWindowTest, AConcentratorFailingOnAndOffHasOneBoxOpenAtATime) {
  writeBareConfigOnCom4();
  SimulatedLine faulty(4, {"--slaves", "2", "--fault", "exception=2"});
  dialog->OnInitDialog();
  click(1001);
  const auto statsOf = [&](int address) {
    return dialog->control().state().statistics.snapshot().concentrators[address - 1];
  };
  const auto tickUntil = [&](auto done) { return testing::tickTurnsUntil(dialog->control(), done); };
  // Concentrator 2's next reply of the kind counted, and 1's after it: the worker has told the window.
  const auto nextReplyOf2 = [&](auto count) {
    const auto before2 = count(statsOf(2));
    ASSERT_TRUE(tickUntil([&] { return count(statsOf(2)) > before2; }));
    const auto before1 = statsOf(1).goodReplies;
    ASSERT_TRUE(tickUntil([&] { return statsOf(1).goodReplies > before1; }));
  };
  const auto good = [](const ConcentratorStats& stats) { return stats.goodReplies; };
  const auto exceptions = [](const ConcentratorStats& stats) { return stats.exceptionTotal(); };
  const auto faultComesAndGoes = [&] {
    faulty.toggleFaults();
    nextReplyOf2(good);
    faulty.toggleFaults();
    nextReplyOf2(exceptions);
  };

  nextReplyOf2(exceptions);
  for (int comeback = 0; comeback < 3; ++comeback) faultComesAndGoes();
  EXPECT_EQ(testing::dismissMessageBoxes(), QStringList{"读取失败！"});
  nextReplyOf2(exceptions);
  EXPECT_EQ(testing::dismissMessageBoxes(), QStringList{}) << "a lasting fault told again";
  faultComesAndGoes();
  EXPECT_EQ(testing::dismissMessageBoxes(), QStringList{"读取失败！"});
}

// The working folder's disk fills while the line runs: the strip says what waits in memory for it,
// History.csv's rows, the alarm journal's and the publishing queue's records, for as long as they
// wait, and says nothing of it once the disk has taken them.
TEST(StatusStrip, SaysWhatWaitsInMemoryWhileTheDiskRefusesIt) {
  TempDir dir;
  std::string why;
  const auto disk = testing::SmallFileSystem::mount(dir.path() / "disk", 4 << 20, why);
  if (!disk) GTEST_SKIP() << why;
  const testing::WorkingFolder onTheSmallDisk(dir.path() / "disk");
  const testing::PublishingIni nobodyListening{.brokerPort = testing::freeLoopbackPort()};
  // No alarm yet, so that Alarms.csv has no room of its own on the disk once it is full.
  writeFile("config.ini",
            testing::ConfigIni{.lowerLimit = "-100", .upperLimit = "100", .publishing = nobodyListening}.text());
  SimulatedLine line(3, {"--slaves", "2"});
  CVelmoraDlg dialog(AcquisitionOptions{ComPorts("ports", false)});
  dialog.OnInitDialog();
  // A click until it has done its part: a box the line opens meanwhile is modal to the window.
  const auto clickUntil = [&](QWidget& control, auto done) {
    return within([&] {
      testing::dismissMessageBoxes();
      if (!done()) clickAt(control);
      return done();
    });
  };
  const auto running = [&](bool on) { return [&dialog, on] { return dialog.control().state().running == on; }; };
  ASSERT_TRUE(clickUntil(dialog.button(1001), running(true)));
  CStatusStrip& strip = dialog.statusStrip();
  const auto tickUntil = [&](auto done) { return testing::tickTurnsUntil(dialog.control(), done); };
  const auto waiting = [&] { return strip.waitingLabel().text().toStdString(); };
  ASSERT_TRUE(tickUntil([] { return std::filesystem::exists("History.csv"); }));
  EXPECT_TRUE(strip.waitingLabel().isHidden()) << waiting();

  disk->fill();
  ASSERT_TRUE(tickUntil([&] { return strip.waitingLabel().text().contains("历史数据未写入"); })) << waiting();
  // Every point in alarm from here on.
  ASSERT_TRUE(clickUntil(dialog.button(1001), running(false)));
  ASSERT_TRUE(clickUntil(dialog.button(1002), [&] { return dialog.setupPage().isVisible(); }));
  dialog.setupPage().lowerLimitEdit().setText("-200");
  dialog.setupPage().upperLimitEdit().setText("-100");
  ASSERT_TRUE(clickUntil(dialog.setupPage().saveButton(),
                         [&] { return dialog.control().state().config.snapshot()->upperLimit == -100; }));
  ASSERT_TRUE(clickUntil(dialog.button(1001), running(true)));
  const QRegularExpression everyStore(QStringLiteral(
      "^⚠ 历史数据未写入，暂存 [1-9]\\d* 行 · ⚠ 报警记录未写入，暂存 [1-9]\\d* 行 · ⚠ 发布数据未写入磁盘，暂存 [1-9]\\d* 条$"));
  ASSERT_TRUE(tickUntil([&] { return everyStore.match(strip.waitingLabel().text()).hasMatch(); })) << waiting();
  EXPECT_TRUE(strip.waitingLabel().isVisible());
  screenshot(dialog, "strip-rows-waiting");

  disk->free();
  ASSERT_TRUE(tickUntil([&] { return strip.waitingLabel().isHidden(); })) << waiting();
  EXPECT_TRUE(std::filesystem::exists("Alarms.csv"));
  testing::dismissMessageBoxes();
}

TEST_F(MainWindowTest, ADoubleClickOnAValueOpensItsTrendWithTheHistoryRowsAndTheirGap) {
  // Five rows of the last minutes; the third has point 3 silent, which must be a gap, not a zero.
  const std::time_t now = std::time(nullptr);
  std::string history = historyHeader(36);
  for (int minute = 5; minute >= 1; --minute) {
    std::vector<float> values(36, 20.0f + static_cast<float>(minute));
    if (minute == 3) values[2] = std::numeric_limits<float>::quiet_NaN();
    history += historyRow(values, now - 60 * minute);
  }
  writeFile("History.csv", history);
  dialog->OnInitDialog();
  click(1004);  // the labels, for a person to find the point by
  QTableView& grid = dialog->dataPage().list();
  const QRect cell = grid.visualRect(grid.model()->index(2, 2));
  testing::doubleClickAt(*grid.viewport(), cell.center() - grid.viewport()->rect().center());
  ASSERT_TRUE(within([&] { return dialog->trend() && dialog->trend()->isVisible(); }));
  ASSERT_TRUE(within([&] { return !dialog->trend()->readingHistory(); }));
  EXPECT_EQ(dialog->trend()->points(), std::vector<int>{2});
  EXPECT_EQ(dialog->trend()->windowTitle(), "趋势 — 温度R1-3");
  EXPECT_EQ(dialog->trend()->drawnPoints(2), 4);
  screenshot(*dialog->trend(), "trend");

  // A double-click on another point's label adds it to the same window.
  const QRect label = grid.visualRect(grid.model()->index(0, 3));
  testing::doubleClickAt(*grid.viewport(), label.center() - grid.viewport()->rect().center());
  EXPECT_EQ(dialog->trend()->points(), (std::vector<int>{2, 18}));
  ASSERT_TRUE(within([&] { return !dialog->trend()->readingHistory(); }));

  // A drag across the plot's last minutes zooms into that stretch; a right click backs out again.
  CTrendDlg& trend = *dialog->trend();
  QWidget& plot = *trend.chartView().viewport();
  const auto [shownFrom, shownTo] = trend.shownRange();
  const QRectF area = trend.chartView().chart()->plotArea();
  const int y = static_cast<int>(area.center().y());
  testing::dragAcross(plot, {static_cast<int>(area.left() + area.width() * 0.8), y},
                      {static_cast<int>(area.right()) - 2, y});
  ASSERT_TRUE(within([&] { return trend.shownRange().first > shownFrom; }));
  EXPECT_LT(trend.shownRange().second, shownTo);
  EXPECT_FALSE(trend.rangeButton(TrendRange::Hour).isChecked());
  EXPECT_EQ(trend.drawnPoints(2), 4);
  const auto zoomedSpan = trend.shownRange().second - trend.shownRange().first;
  QTest::mouseClick(trend.windowHandle(), Qt::RightButton, {}, plot.mapTo(&trend, area.center().toPoint()));
  EXPECT_TRUE(within([&] { return trend.shownRange().second - trend.shownRange().first > zoomedSpan; }));
  EXPECT_EQ(trend.drawnPoints(2), 4);

  // The export holds what is shown: a row for each second either point has a reading, in History.csv's form.
  ASSERT_TRUE(trend.exportCsv("trend.csv"));
  const std::string exported = testing::readFile("trend.csv");
  EXPECT_TRUE(exported.starts_with("\xEF\xBB\xBFTime,温度R1-3,温度R2-1\r\n" + historyTime(now - 300) + ",25.000000,25.000000\r\n"))
      << exported;
}

// The history is read off the UI thread: a trend window closed while its read goes on goes quietly,
// and the next one, its read queued behind the first, reads it afresh.
TEST_F(MainWindowTest, ATrendWindowClosedWhileItsHistoryIsReadGoesQuietly) {
  const std::time_t now = std::time(nullptr);
  std::string history = historyHeader(36);
  const std::vector<float> values(36, 21.5f);
  for (int second = 10000; second >= 1; --second) history += historyRow(values, now - second);
  writeFile("History.csv", history);  // some megabytes, a read that takes a while
  dialog->OnInitDialog();
  dialog->OnTrend(2);
  ASSERT_NE(dialog->trend(), nullptr);
  EXPECT_TRUE(dialog->trend()->readingHistory());
  dialog->trend()->close();
  ASSERT_TRUE(within([&] { return dialog->trend() == nullptr; }));  // deleted on close

  dialog->OnTrend(2);
  ASSERT_TRUE(within([&] { return !dialog->trend()->readingHistory(); }, 30000));
  EXPECT_GT(dialog->trend()->drawnPoints(2), 0);
}

// The trend window of a line of four concentrators of ten points, the line not started: its
// history and live readings are what a test gives it.
class TrendWindowTest : public ::testing::Test {
 protected:
  static bool writeConfig() {
    writeFile("config.ini", testing::ConfigIni{.concentrators = "4", .pointCount = "10", .history = "0"}.text());
    return true;
  }

  CTrendDlg& openTrend(int point) {
    dialog->OnInitDialog();
    dialog->OnTrend(point);
    EXPECT_TRUE(within([&] { return dialog->trend()->isVisible() && !dialog->trend()->readingHistory(); }));
    return *dialog->trend();
  }

  void rightClick(CTrendDlg& trend) {
    const QPoint middle = trend.chartView().chart()->plotArea().center().toPoint();
    QTest::mouseClick(trend.windowHandle(), Qt::RightButton, {}, trend.chartView().viewport()->mapTo(&trend, middle));
  }

  // A drag across the plot between two fractions of its width.
  void drag(CTrendDlg& trend, double from, double to) {
    const QRectF area = trend.chartView().chart()->plotArea();
    const auto at = [&](double fraction) {
      return QPoint(static_cast<int>(area.left() + area.width() * fraction), static_cast<int>(area.center().y()));
    };
    testing::dragAcross(*trend.chartView().viewport(), at(from), at(to));
  }

  TempDir dir;
  bool configWritten = writeConfig();
  SimulatedLine line{3, {"--slaves", "4"}};  // a port to open, so that no box stands in the way
  std::unique_ptr<CVelmoraDlg> dialog = std::make_unique<CVelmoraDlg>(AcquisitionOptions{ComPorts("ports", false)});
};

// 4 x 18 for a while, then 变量点数=10, first by a version that kept no record of it, then by this
// one, and live readings of both layouts: 温度R2-1 shows its own readings only, never concentrator
// 1's, and the window says which stretch it could not place.
TEST_F(TrendWindowTest, AfterAChangeOfLayoutAPointShowsOnlyItsOwnReadings) {
  const std::time_t now = std::time(nullptr);
  std::string unrecorded = historyHeader(72);
  for (int second = 3000; second > 2990; --second) unrecorded += historyRow(lineValues({4, 18}), now - second);
  for (int second = 2900; second > 2890; --second) unrecorded += historyRow(lineValues({4, 10}), now - second);
  writeFile("History-old.csv", unrecorded);
  HistoryLog log;
  for (int second = 600; second > 590; --second) log.AppendScan(lineValues({4, 18}).data(), {4, 18}, now - second);
  for (int second = 300; second > 290; --second) log.AppendScan(lineValues({4, 10}).data(), {4, 10}, now - second);
  ReadingFeed& live = dialog->control().state().readings;
  live.record(0, lineValues({1, 18}));  // concentrator 1 of 18: its 11th point has 温度R2-1's index now
  live.record(10, std::vector<float>(10, 201.0f));

  CTrendDlg& trend = openTrend(10);
  EXPECT_EQ(trend.windowTitle(), "趋势 — 温度R2-1");
  clickAt(trend.rangeButton(TrendRange::All));
  ASSERT_TRUE(trend.exportCsv("trend.csv"));
  std::map<std::string, int> shown;
  std::istringstream exported(testing::readFile("trend.csv"));
  std::string row;
  std::getline(exported, row);  // the header
  while (std::getline(exported, row)) ++shown[row.substr(row.find(',') + 1)];
  EXPECT_EQ(shown, (std::map<std::string, int>{{"201.000000\r", 31}, {"nan\r", 10}}));
  EXPECT_TRUE(trend.unmappedNote().isVisible());
  EXPECT_TRUE(trend.unmappedNote().text().contains(
      QDateTime::fromSecsSinceEpoch(now - 2900).toString("MM-dd HH:mm:ss") + " 至 " +
      QDateTime::fromSecsSinceEpoch(now - 2891).toString("MM-dd HH:mm:ss")))
      << trend.unmappedNote().text().toStdString();
  screenshot(trend, "trend-layout-changed");
}

TEST_F(TrendWindowTest, AllShowsAShortHistoryWholeAndRightClicksGoBackAStep) {
  const std::time_t now = std::time(nullptr);
  HistoryLog log;
  for (int second = 120; second >= 60; second -= 2) log.AppendScan(lineValues({4, 10}).data(), {4, 10}, now - second);
  CTrendDlg& trend = openTrend(10);
  EXPECT_FALSE(trend.unmappedNote().isVisible());
  clickAt(trend.rangeButton(TrendRange::All));
  const auto all = trend.shownRange();
  EXPECT_EQ(all.first, (now - 120) * 1000);
  EXPECT_LT(all.second - all.first, 10 * 60 * 1000);  // not an hour with the history a sliver in it

  // The values fall on round ticks: a step of 1, 2 or 5 times a power of ten, the ends on steps.
  const QValueAxis& axis = trend.valueAxis();
  const double step = axis.tickInterval();
  const double mantissa = step / std::pow(10.0, std::floor(std::log10(step)));
  EXPECT_TRUE(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 || std::abs(mantissa - 5) < 1e-9) << step;
  for (const double end : {axis.min(), axis.max()}) EXPECT_NEAR(end / step, std::round(end / step), 1e-9) << end;
  EXPECT_EQ(axis.tickAnchor(), 0);

  drag(trend, 0.05, 0.3);  // the start of the history
  const auto first = trend.shownRange();
  EXPECT_GT(first.first, all.first);
  drag(trend, 0.2, 0.5);
  const auto second = trend.shownRange();
  EXPECT_GT(second.first, first.first);
  rightClick(trend);
  EXPECT_EQ(trend.shownRange(), first);
  rightClick(trend);
  EXPECT_EQ(trend.shownRange().first, all.first);
  EXPECT_TRUE(trend.rangeButton(TrendRange::All).isChecked());
  rightClick(trend);  // the hour it opened with
  EXPECT_TRUE(trend.rangeButton(TrendRange::Hour).isChecked());
  const auto opened = trend.shownRange();
  EXPECT_EQ(opened.second - opened.first, 3'600'000);
  rightClick(trend);  // nothing before it: the view stays
  EXPECT_EQ(trend.shownRange().first, opened.first);
}

// A month of a row every 20 minutes, with a day that the concentrator was not heard and half a day
// that nothing ran, kept in records.db only: 30天 draws the hourly bands, broken at both, and 1年
// and 全部 the same.
TEST_F(TrendWindowTest, AMonthIsDrawnAsHourlyBandsWithGapsWhereNothingWasHeard) {
  const std::time_t now = std::time(nullptr);
  constexpr std::time_t kDaySeconds = 86400;
  HistoryLog log;
  for (std::time_t ago = 29 * kDaySeconds; ago >= 3600; ago -= 1200) {
    if (ago < 20 * kDaySeconds && ago > 39 * kDaySeconds / 2) continue;  // stopped
    std::vector<float> values = lineValues({4, 10});
    if (ago < 10 * kDaySeconds && ago > 9 * kDaySeconds) std::ranges::fill(values, std::numeric_limits<float>::quiet_NaN());
    log.AppendScan(values.data(), {4, 10}, now - ago);
  }
  HourlyRecords records(".");
  ASSERT_FALSE(records.open());
  ASSERT_FALSE(records.rebuild({4, 10}));
  // Its rows gone from the files, as an archive's are once past their retention: records.db has them.
  std::filesystem::remove("History.csv");

  CTrendDlg& trend = openTrend(10);
  for (const TrendRange range : {TrendRange::Month, TrendRange::Year, TrendRange::All}) {
    clickAt(trend.rangeButton(range));
    EXPECT_TRUE(within([&] { return trend.drawnBands(10) == 3 && !trend.readingHistory(); }))
        << trend.drawnBands(10);
    screenshot(trend, range == TrendRange::Month ? "trend-month" : "trend-year");
  }
  const std::time_t firstRow = now - 29 * kDaySeconds;
  EXPECT_EQ(trend.shownRange().first, (firstRow - firstRow % 3600) * 1000) << "全部 begins with records.db's first hour";
  clickAt(trend.rangeButton(TrendRange::Day));
  EXPECT_EQ(trend.drawnBands(10), 0) << "a day draws the readings";
  screenshot(trend, "trend-day");
}

// A zoom that reaches the newest reading goes on with the present: a reading that comes in is
// drawn, the stretch as long as it was.
// Readings between 2 and 8 with limits at 4 and 6: the values fall on single digits, narrower than
// an ellipsis, and the time on five labels; in a window that is small, as on a screen at scale 1.5,
// every label and title is still whole.
TEST_F(TrendWindowTest, EveryTextOfTheChartIsWholeInASmallWindow) {
  writeFile("config.ini", testing::ConfigIni{.concentrators = "4", .lowerLimit = "4", .upperLimit = "6",
                                             .pointCount = "10", .history = "0"}.text());
  const std::time_t now = std::time(nullptr);
  HistoryLog log;
  for (int second = 600; second >= 60; second -= 30)
    log.AppendScan(std::vector<float>(40, second % 60 ? 2.0f : 8.0f).data(), {4, 10}, now - second);
  CTrendDlg& trend = openTrend(10);
  for (const QSize size : {QSize(1000, 620), QSize(840, 500)}) {
    trend.resize(size);
    EXPECT_TRUE(within([&] { return testing::shortenedChartTexts(trend.chartView()).isEmpty(); }))
        << size.width() << "x" << size.height() << ": "
        << testing::shortenedChartTexts(trend.chartView()).join(", ").toStdString();
    screenshot(trend, ("trend-" + std::to_string(size.width())).c_str());
  }
}

TEST_F(TrendWindowTest, AZoomIntoThePresentFollowsIt) {
  const std::time_t now = std::time(nullptr);
  HistoryLog log;
  for (int second = 120; second >= 1; --second) log.AppendScan(lineValues({4, 10}).data(), {4, 10}, now - second);
  CTrendDlg& trend = openTrend(10);
  drag(trend, 0.8, 0.999);
  const auto zoomed = trend.shownRange();
  const int drawn = trend.drawnPoints(10);
  dialog->control().state().readings.record(10, std::vector<float>(10, 22.5f));
  ASSERT_TRUE(within([&] { return trend.drawnPoints(10) > drawn; }));
  EXPECT_GT(trend.shownRange().second, zoomed.second);
  EXPECT_EQ(trend.shownRange().second - trend.shownRange().first, zoomed.second - zoomed.first);
}

// Point 3 reads 35 over an upper limit of 30 and point 2 is silent (with the simulator's every 7th
// point below 0 and every 11th silent): after the on-delay they alarm, the strip counts them, F4
// shows them, and they are acknowledged one and then all by clicks, never by Enter.
TEST_F(MainWindowTest, AlarmsAreCountedShownAndAcknowledged) {
  dialog->OnInitDialog();
  click(1001);
  CStatusStrip& strip = dialog->statusStrip();
  EXPECT_EQ(strip.alarmLabel().text(), "无报警");
  AlarmLog& alarms = dialog->control().alarms();
  const auto alarmed = [&](const char* label) {
    const auto current = alarms.current();
    return std::any_of(current.begin(), current.end(), [&](const Alarm& a) { return a.label == label; });
  };
  ASSERT_TRUE(testing::tickTurnsUntil(
      dialog->control(), [&] { return alarmed("温度R1-2") && alarmed("温度R1-3") && alarmed("温度R1-11"); }));
  dialog->control().state().running = false;  // no more readings while the test acknowledges
  strip.refresh();
  const std::size_t count = alarms.activeCount();
  EXPECT_EQ(strip.alarmLabel().text(), QStringLiteral("⚠ 报警 %1 · 未确认 %1").arg(count));

  testing::pressKey(*dialog, Qt::Key_F4);
  ASSERT_TRUE(within([&] { return dialog->alarmWindow() && dialog->alarmWindow()->isVisible(); }));
  CAlarmDlg& window = *dialog->alarmWindow();
  QTableWidget& current = window.currentTable();
  ASSERT_EQ(current.rowCount(), static_cast<int>(count));
  EXPECT_EQ(current.item(0, 0)->text(), "● 报警 未确认");
  screenshot(window, "alarms");

  const auto clickRow = [&](int row) {
    clickAt(*current.viewport(),
            current.visualItemRect(current.item(row, 1)).center() - current.viewport()->rect().center());
  };
  // An Enter meant for a box that has closed already acknowledges nothing.
  clickRow(1);
  testing::pressKey(window, Qt::Key_Return);
  EXPECT_EQ(alarms.unacknowledgedCount(), count);
  // The acknowledged alarm moves down the list; the selection stays where it was, on the next one.
  const QString next = current.item(2, 1)->text();
  clickAt(window.acknowledgeButton());
  EXPECT_EQ(alarms.unacknowledgedCount(), count - 1);
  ASSERT_EQ(current.currentRow(), 1);
  EXPECT_EQ(current.item(1, 1)->text(), next);
  clickRow(0);
  clickAt(window.acknowledgeButton());
  EXPECT_EQ(alarms.unacknowledgedCount(), count - 2);
  clickAt(window.acknowledgeAllButton());
  ASSERT_TRUE(within([&] { return window.journalUpToDate(); }));
  EXPECT_EQ(alarms.unacknowledgedCount(), 0u);
  EXPECT_EQ(current.item(0, 0)->text(), "报警 已确认");
  EXPECT_FALSE(window.acknowledgeButton().isEnabled());
  EXPECT_FALSE(window.acknowledgeAllButton().isEnabled());
  EXPECT_EQ(window.journalTable().rowCount(), static_cast<int>(2 * count));  // each alarm, each acknowledgement
  EXPECT_EQ(window.journalTable().item(0, 6)->text(), "确认");               // newest first
  strip.refresh();
  EXPECT_EQ(strip.alarmLabel().text(), QStringLiteral("⚠ 报警 %1 · 未确认 0").arg(count));
}

// A concentrator's own alarm stands in the current list beside the points', its value and limit
// cells empty, and a click acknowledges it alone; the return of a point the layout no longer has
// says why in the journal.
TEST(AlarmWindow, AConcentratorsAlarmIsListedAndAcknowledgedAndARemovedPointsReturnSaysWhy) {
  TempDir dir;
  AlarmLog alarms;
  for (const int concentrator : {1, 4})
    for (int reading = 0; reading < 2; ++reading)
      alarms.onReading({pointIndex(concentrator, 6, 18), concentrator, 18, 51, false, 0, 50});
  alarms.setLayout({2, 18});  // 温度R4-7 is gone
  alarms.onConcentratorTurn(2, ConcentratorHeard::Lost);
  BackgroundReads reads;
  CAlarmDlg window(nullptr, alarms, reads, ".", 18);
  window.show();
  ASSERT_TRUE(within([&] { return window.journalUpToDate() && window.journalTable().rowCount() == 4; }));

  QTableWidget& current = window.currentTable();
  const auto rowOf = [](QTableWidget& table, const QString& label) {
    for (int row = 0; row < table.rowCount(); ++row)
      if (table.item(row, 1)->text() == label) return row;
    return -1;
  };
  const int lost = rowOf(current, "集中器2");
  ASSERT_GE(lost, 0);
  EXPECT_EQ(current.item(lost, 0)->text(), "● 报警 未确认");
  EXPECT_EQ(current.item(lost, 2)->text(), "2");
  EXPECT_EQ(current.item(lost, 3)->text(), "集中器失联");
  EXPECT_EQ(current.item(lost, 4)->text(), "");
  EXPECT_EQ(current.item(lost, 5)->text(), "");
  EXPECT_EQ(current.item(rowOf(current, "温度R4-7"), 0)->text(), "● 已恢复 未确认");

  clickAt(*current.viewport(),
          current.visualItemRect(current.item(lost, 1)).center() - current.viewport()->rect().center());
  clickAt(window.acknowledgeButton());
  EXPECT_EQ(current.item(rowOf(current, "集中器2"), 0)->text(), "报警 已确认");
  EXPECT_EQ(alarms.unacknowledgedCount(), 2u);

  ASSERT_TRUE(within([&] { return window.journalUpToDate() && window.journalTable().rowCount() == 5; }));
  QTableWidget& journal = window.journalTable();
  EXPECT_EQ(journal.item(0, 1)->text(), "集中器2");
  EXPECT_EQ(journal.item(0, 6)->text(), "确认");
  const int removed = rowOf(journal, "温度R4-7");
  ASSERT_GE(removed, 0);
  EXPECT_EQ(journal.item(removed, 6)->text(), "恢复（点已移除）");
}

// After 全部确认 the strip's count agrees with the list at once, even with acquisition stopped and its
// clock still.
TEST_F(MainWindowTest, TheStripAgreesWithTheAlarmsAfterAllAreAcknowledged) {
  dialog->OnInitDialog();
  click(1001);
  AlarmLog& alarms = dialog->control().alarms();
  ASSERT_TRUE(testing::tickTurnsUntil(dialog->control(), [&] { return alarms.unacknowledgedCount() >= 2; }));
  click(1001);  // stopped: the strip no longer looks by itself
  testing::pressKey(*dialog, Qt::Key_F4);
  ASSERT_TRUE(within([&] { return dialog->alarmWindow() && dialog->alarmWindow()->isVisible(); }));
  clickAt(dialog->alarmWindow()->acknowledgeAllButton());
  ASSERT_EQ(alarms.unacknowledgedCount(), 0u);
  const QString agreed = QStringLiteral("⚠ 报警 %1 · 未确认 0").arg(alarms.activeCount());
  EXPECT_TRUE(within([&] { return dialog->statusStrip().alarmLabel().text() == agreed; }))
      << dialog->statusStrip().alarmLabel().text().toStdString();
}

// A look repaints what changed and nothing else: with nothing new, no cell; with one alarm
// acknowledged, its row alone; an unchanged journal is not shown again. The current alarms have
// most of the height.
TEST(AlarmWindow, ALookRepaintsOnlyTheRowsThatChanged) {
  TempDir dir;
  AlarmLog alarms;
  for (const int point : {0, 1})
    for (int reading = 0; reading < 2; ++reading) alarms.onReading({point, 1, 18, 51, false, 0, 50});
  BackgroundReads reads;
  CAlarmDlg window(nullptr, alarms, reads, ".", 18);
  window.resize(960, 640);
  window.show();
  ASSERT_TRUE(within([&] { return window.journalUpToDate() && window.journalTable().rowCount() == 2; }));
  EXPECT_GT(window.currentTable().height(), window.journalTable().height() * 3 / 2);

  QTableWidget& current = window.currentTable();
  QSignalSpy changes(current.model(), &QAbstractItemModel::dataChanged);
  QSignalSpy journalChanges(window.journalTable().model(), &QAbstractItemModel::dataChanged);
  window.refresh();
  EXPECT_EQ(changes.count(), 0);

  alarms.acknowledge(current.item(1, 1)->text() == "温度R1-1" ? 0 : 1);  // it stays second
  window.refresh();
  EXPECT_EQ(current.item(1, 0)->text(), "报警 已确认");
  EXPECT_FALSE(current.item(1, 3)->font().bold());
  EXPECT_TRUE(current.item(0, 3)->font().bold());
  ASSERT_GT(changes.count(), 0);
  for (const QList<QVariant>& change : changes) {
    EXPECT_EQ(change[0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(change[1].value<QModelIndex>().row(), 1);
  }
  EXPECT_EQ(journalChanges.count(), 0);
}

// The window publishes as velmorad does when config.ini names a broker: here a real one, with a real
// subscriber.
TEST_F(MainWindowTest, PublishesEachScanWhenConfigNamesABroker) {
  testing::MqttBroker broker("broker");
  writeFile("config.ini", testing::readFile("config.ini") + testing::PublishingIni{.brokerPort = broker.port()}.text());
  testing::MqttSubscriber historian(broker.port(), {"historian", "plant/L1/scan"});
  ASSERT_TRUE(historian.waitUntilSubscribed());
  dialog->OnInitDialog();
  click(1001);
  ASSERT_TRUE(testing::tickTurnsUntil(dialog->control(), [&] { return historian.messages().size() >= 2; }));
  EXPECT_NE(historian.messages().front().payload.find(R"({"label":"温度R1-3","value":35.0,"status":"high"})"),
            std::string::npos)
      << historian.messages().front().payload;
}

// Each window and box we open takes the keyboard as it opens, opened anew or brought back, so that keys
// go where the operator looks; a box closed gives it to the box opened before it, so that an Esc meant for
// a box never reaches the main window, where it would end the program.
TEST_F(MainWindowTest, EachWindowAndBoxWeOpenTakesTheKeyboard) {
  dialog->OnInitDialog();
  const auto hasKeyboard = [](QWidget* window) {
    return within([window] { return QApplication::activeWindow() == window; });
  };
  const auto pressInFocus = [](Qt::Key key) { QTest::keyClick(QGuiApplication::focusWindow(), key); };
  // The operator's keys in the main window, as they go back to it.
  const auto pressInMain = [&](Qt::Key key) {
    dialog->activateWindow();
    ASSERT_TRUE(hasKeyboard(dialog.get()));
    testing::pressKey(*dialog, key);
  };
  pressInMain(Qt::Key_F3);
  EXPECT_TRUE(hasKeyboard(dialog->diagnostics()));
  pressInMain(Qt::Key_F4);
  EXPECT_TRUE(hasKeyboard(dialog->alarmWindow()));
  pressInMain(Qt::Key_F3);  // open behind the main window, and brought back
  EXPECT_TRUE(hasKeyboard(dialog->diagnostics()));
  dialog->OnTrend(0);
  EXPECT_TRUE(hasKeyboard(dialog->trend()));

  dialog->showMessage("", "一");
  dialog->showMessage("", "二");
  ASSERT_TRUE(within([] { return testing::openMessageBoxes().size() == 2; }));
  const auto boxSaying = [](const char* text) {
    for (QMessageBox* box : testing::openMessageBoxes())
      if (box->text() == text) return box;
    return static_cast<QMessageBox*>(nullptr);
  };
  EXPECT_TRUE(hasKeyboard(boxSaying("二")));
  pressInFocus(Qt::Key_Return);
  ASSERT_TRUE(within([] { return testing::openMessageBoxes().size() == 1; }));
  EXPECT_EQ(testing::openMessageBox()->text(), "一");
  EXPECT_TRUE(hasKeyboard(testing::openMessageBox()));
  pressInFocus(Qt::Key_Escape);
  EXPECT_TRUE(within([] { return testing::openMessageBoxes().isEmpty(); }));
  EXPECT_TRUE(dialog->isVisible());
  // The keyboard goes back to the window that had it, not to the main window hidden behind it, where
  // an Esc meant for the window in front would end the program.
  EXPECT_TRUE(hasKeyboard(dialog->trend()));

  QWidget* activeAbout = nullptr;
  QTimer::singleShot(0, [&] {
    within([&] { return dynamic_cast<CAboutDlg*>(QApplication::activeWindow()) != nullptr; });
    activeAbout = QApplication::activeWindow();
    pressInFocus(Qt::Key_Return);
  });
  dialog->OnAbout();
  EXPECT_NE(activeAbout, nullptr);
}

TEST_F(MainWindowTest, AboutBoxCarriesTheProductTitle) {
  dialog->OnInitDialog();
  QString title;
  QTimer::singleShot(0, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* about = qobject_cast<QDialog*>(widget); about && about != dialog.get() && about->isVisible()) {
        title = about->windowTitle();
        screenshot(*about, "about");
        about->accept();
      }
  });
  dialog->OnAbout();
  EXPECT_EQ(title, "关于 Tarsine V2.1");
}

// The text of a PDF as pdftotext gives it, empty where it could not read it. The text Qt gives a PDF
// names an ideograph whose glyph the CJK face shares with a Kangxi radical (一, 日, 高) by the radical,
// which NFKC gives back; the page itself shows the ideograph.
// A program of the machine the tests run on (poppler's), run to its end, from the Windows build too.
bool hostProgramSucceeds(const std::vector<std::string>& args) {
#ifdef _WIN32
  return testing::runUnixProgram(args);
#else
  return testing::commandOutput(args).first;
#endif
}

QString pdfText(const std::string& pdf) {
  if (!hostProgramSucceeds({"pdftotext", "-layout", pdf, pdf + ".txt"})) return {};
  return QString::fromStdString(testing::readFile(pdf + ".txt")).normalized(QString::NormalizationForm_KC);
}

// Whether `text` holds the foot of page `page` of `pages`: "第 1 页 / 共 2 页", 页 as pdftotext gives it.
bool holdsPageFoot(const QString& text, int page, int pages) {
  return text.contains(QRegularExpression(QStringLiteral("第\\s*%1\\s*\\S\\s*/\\s*共\\s*%2\\s*\\S").arg(page).arg(pages)));
}
bool firstPageRenders(const std::string& pdf) {
  return hostProgramSucceeds({"pdftoppm", "-png", "-r", "40", "-f", "1", "-l", "1", "-singlefile", pdf, "page1"}) &&
         std::filesystem::file_size("page1.png") > 1000;
}

// F5 opens the report of yesterday from History.csv, headed by the line's name and the limits; its
// buttons save the CSV and the PDF under the names they suggest, ask for a printer, and close it.
TEST_F(MainWindowTest, F5ShowsYesterdaysReportToSavePrintAndClose) {
  writeFile("config.ini", testing::readFile("config.ini") + "[数据发布]\n线路名称=一号线\n");
  const QDate yesterday = QDate::currentDate().addDays(-1);
  const std::time_t noon = QDateTime(yesterday, QTime(12, 0)).toSecsSinceEpoch();
  std::string history = "Time";
  for (int column = 1; column <= 36; ++column) history += ",Pos" + std::to_string(column);
  for (const std::time_t time : {noon, noon + 30}) {
    history += "\r\n" + historyTime(time);
    for (int column = 1; column <= 36; ++column) history += column == 2 ? ",31.500000" : ",20.000000";
  }
  writeFile("History.csv", history + "\r\n");
  dialog->OnInitDialog();
  dialog->activateWindow();
  ASSERT_TRUE(within([&] { return QApplication::activeWindow() == dialog.get(); }));
  testing::pressKey(*dialog, Qt::Key_F5);
  ASSERT_TRUE(within([&] { return dialog->dailyReport() && dialog->dailyReport()->isVisible(); }));
  CDailyReportDlg& window = *dialog->dailyReport();
  ASSERT_TRUE(within([&] { return !window.reading(); }));
  EXPECT_EQ(window.dayChooser().date(), yesterday);
  const QString day = yesterday.toString(QStringLiteral("yyyy-MM-dd"));
  EXPECT_TRUE(window.heading().text().startsWith(QStringLiteral("一号线 日报表 ") + day)) << window.heading().text().toStdString();
  EXPECT_TRUE(window.heading().text().contains(QStringLiteral("下限 0 °C，上限 30 °C")));
  ASSERT_EQ(window.table().rowCount(), 36);
  EXPECT_EQ(window.table().item(0, 0)->text(), "温度R1-2");  // the highest first
  EXPECT_EQ(window.table().item(0, 5)->text(), "0.5");      // above 30 for the 30 s to the next row
  screenshot(window, "daily-report");

  const QString stem = QStringLiteral("日报表-") + yesterday.toString(QStringLiteral("yyyyMMdd"));
  for (const auto& [button, extension] : {std::pair{&window.csvButton(), ".csv"}, std::pair{&window.pdfButton(), ".pdf"}}) {
    auto suggested = std::make_shared<QString>();
    QTimer::singleShot(0, [suggested, file = QStringLiteral("saved") + extension] {
      within([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr; });
      auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!chooser) return;
      *suggested = QFileInfo(chooser->selectedFiles().value(0)).fileName();
      chooser->selectFile(QDir::current().absoluteFilePath(file));
      static_cast<QDialog*>(chooser)->accept();  // as its 保存 button does
    });
    clickAt(*button);
    EXPECT_EQ(*suggested, stem + extension);
  }
  EXPECT_EQ(testing::readFile("saved.csv"), dailyReportCsv(window.shown().report));
  EXPECT_TRUE(firstPageRenders("saved.pdf"));
  const QString text = pdfText("saved.pdf");
  EXPECT_TRUE(text.contains(QStringLiteral("一号线 日报表 ") + day)) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("温度R1-2"))) << text.toStdString();
  EXPECT_TRUE(holdsPageFoot(text, 1, 1)) << text.toStdString();

#ifndef _WIN32  // Windows asks in a dialog of its own, not a window of Qt's (docs/windows.md)
  bool askedForPrinter = false;
  QTimer::singleShot(0, [&] {
    within([] { return qobject_cast<QPrintDialog*>(QApplication::activeModalWidget()) != nullptr; });
    if (auto* printDialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget())) {
      askedForPrinter = true;
      printDialog->reject();
    }
  });
  clickAt(window.printButton());
  EXPECT_TRUE(askedForPrinter);
#endif

  clickAt(window.closeButton());
  EXPECT_TRUE(within([&] { return dialog->dailyReport() == nullptr; }));
}

// A report longer than a page goes on over pages, each with the heading, the table's header and its
// number of the whole.
TEST(DailyReportPages, ALongReportRepeatsItsHeaderOnEachPage) {
  TempDir dir;
  ReportOfDay report{{{2024, 3, 10}, {0, 30}, {}}, "", {}};
  for (int point = 0; point < 120; ++point) {
    DailyReportRow row;
    row.readings.label = labelText(point / 40 + 1, point % 40 + 1);
    report.report.rows.push_back(row);
  }
  {
    QPdfWriter pdf(QStringLiteral("long.pdf"));
    pdf.setPageSize(QPageSize(QPageSize::A4));
    paintDailyReport(pdf, report);
  }
  const QString text = pdfText("long.pdf");
  const int pages = static_cast<int>(text.count(QStringLiteral("标签")));
  EXPECT_GE(pages, 3) << text.toStdString();
  EXPECT_EQ(text.count(QStringLiteral("Tarsine 日报表 2024-03-10")), pages);
  for (int page = 1; page <= pages; ++page) EXPECT_TRUE(holdsPageFoot(text, page, pages)) << page;
  EXPECT_EQ(text.count(QStringLiteral("温度R")), 120);
  EXPECT_TRUE(text.contains(QStringLiteral("温度R3-40")));
}

}  // namespace
}  // namespace velmora::ui

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  velmora::ui::loadQtTranslations(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
