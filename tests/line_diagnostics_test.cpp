// The line diagnostics window under the offscreen platform, fed by a real LineStatistics and TrafficLog.
#include "ui/line_diagnostics.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QScrollBar>

#include "support/qt_helpers.h"
#include "support/temp_dir.h"

namespace velmora::ui {
namespace {

using testing::clickAt;
using testing::dismissMessageBoxes;
using testing::openMessageBox;
using testing::readFile;
using testing::screenshot;
using testing::TempDir;
using testing::within;
using Direction = TrafficFrame::Direction;
using Meaning = TrafficFrame::Meaning;

// Rows count from 0 and concentrators from 1, so concentrator 3 is row 2 and the line's totals
// come right after the last concentrator.
constexpr int kTotalsRow = kMaxConcentrators;

class LineDiagnosticsTest : public ::testing::Test {
 protected:
  void show() {
    dialog.show();
    // An ASSERT here leaves show() alone; the test that called it goes on.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  }

  // What the counters table shows under the column headed `header`.
  QTableWidgetItem& counter(int row, const QString& header) {
    QTableWidget& table = dialog.countersTable();
    for (int column = 0; column < table.columnCount(); ++column)
      if (table.horizontalHeaderItem(column)->text() == header) return *table.item(row, column);
    ADD_FAILURE() << "no column " << header.toStdString();
    return *table.item(row, 0);
  }
  QString counterText(int row, const char* header) { return counter(row, QString::fromUtf8(header)).text(); }

  // The columns are time, direction, bytes and meaning, in this order; the tests index into the
  // list accordingly.
  QStringList frameRow(int row) {
    QStringList texts;
    for (int column = 0; column < dialog.trafficTable().columnCount(); ++column)
      texts << dialog.trafficTable().item(row, column)->text();
    return texts;
  }
  int frameRows() { return dialog.trafficTable().rowCount(); }
  // The bytes written as shown, "01 03".
  void record(Direction direction, Meaning meaning, int address, int detail, const char* hex) {
    // fromHex() skips the spaces, so the same text serves as input and as what the table is
    // expected to show.
    const QByteArray bytes = QByteArray::fromHex(hex);
    traffic.record(direction, meaning, address, detail,
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  TempDir dir;
  LineStatistics statistics;
  TrafficLog traffic;
  // Holds references to the two objects above it, so it has to be declared after them and is
  // destroyed first.
  CLineDiagDlg dialog{nullptr, statistics, traffic};
};

const QRegularExpression kClock(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"));
const QRegularExpression kClockMs(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$"));
const QRegularExpression kOneDecimal(QStringLiteral("^\\d+\\.\\d$"));

TEST_F(LineDiagnosticsTest, CountsEachConcentratorAndTheLineUntilReset) {
  for (int i = 0; i < 3; ++i) statistics.requestSent(1, 8);
  statistics.goodReply(1);
  statistics.goodReply(1);
  statistics.noReply(1);
  for (int i = 0; i < 4; ++i) statistics.requestSent(3, 8);
  // One of each kind and two of Garbage, so a count put under the wrong heading would show there.
  for (Damage why : {Damage::BadCrc, Damage::WrongLength, Damage::Garbage, Damage::Garbage, Damage::WrongAddress})
    statistics.damagedReply(3, why);
  for (int code : {6, 6, 6, 2}) statistics.exceptionReply(3, code);
  // Concentrator 2 is not checked by itself; it makes the line's exceptions 5 where concentrator 3
  // has 4, which shows that the totals add up the whole line.
  statistics.exceptionReply(2, 6);
  statistics.bytesReceived(77);
  show();
  screenshot(dialog, "line-diagnostics");

  EXPECT_EQ(dialog.windowTitle(), "线路诊断");
  EXPECT_EQ(dialog.countersTable().verticalHeaderItem(0)->text(), "集中器 1");
  EXPECT_EQ(dialog.countersTable().verticalHeaderItem(kTotalsRow)->text(), "合计");
  struct Expected {
    const char* header;
    const char* first;  // concentrator 1
    const char* third;  // concentrator 3
    const char* line;
  };
  const Expected table[] = {
      {"请求", "3", "4", "7"},     {"正常回复", "2", "0", "2"}, {"无回复", "1", "0", "1"},
      {"CRC 错误", "0", "1", "1"}, {"长度错误", "0", "1", "1"}, {"杂散字节", "0", "2", "2"},
      {"地址错误", "0", "1", "1"}, {"异常", "0", "4", "5"},
  };
  for (const Expected& e : table) {
    EXPECT_EQ(counterText(0, e.header), e.first) << e.header;
    EXPECT_EQ(counterText(2, e.header), e.third) << e.header;
    EXPECT_EQ(counterText(kTotalsRow, e.header), e.line) << e.header;
  }
  EXPECT_TRUE(kClock.match(counterText(0, "最后正常回复")).hasMatch()) << counterText(0, "最后正常回复").toStdString();
  // Concentrator 1 is the one that replied properly, so the latest good reply on the line is its
  // own.
  EXPECT_EQ(counterText(kTotalsRow, "最后正常回复"), counterText(0, "最后正常回复"));
  EXPECT_EQ(counterText(2, "最后正常回复"), "—");
  for (const char* latency : {"回复中位数 ms", "回复 p99 ms"}) {
    EXPECT_TRUE(kOneDecimal.match(counterText(0, latency)).hasMatch()) << counterText(0, latency).toStdString();
    EXPECT_EQ(counterText(2, latency), "—");
  }
  // Exception codes are listed in ascending order, though 6 was recorded before 2. On the totals
  // row code 06 has 4: three from concentrator 3 and one from concentrator 2.
  EXPECT_EQ(counter(2, "异常").toolTip(), "02 非法数据地址: 1\n06 从站设备忙: 3");
  EXPECT_EQ(counter(kTotalsRow, "异常").toolTip(), "02 非法数据地址: 1\n06 从站设备忙: 4");
  EXPECT_EQ(counter(0, "异常").toolTip(), "");
  // Sent bytes come from the requests: 3 + 4 of them at 8 bytes each make 56.
  EXPECT_EQ(dialog.bytesLabel().text(), "接收 77 字节 / 发送 56 字节");

  // The counts start again; when each concentrator was last heard, which the strip shows, stays.
  const QString lastHeard = counterText(0, "最后正常回复");
  clickAt(dialog.resetButton());
  EXPECT_EQ(statistics.snapshot().requests(), 0u);
  for (int row : {0, 2, kTotalsRow}) {
    for (const Expected& e : table) EXPECT_EQ(counterText(row, e.header), "0") << row << " " << e.header;
    for (const char* none : {"回复中位数 ms", "回复 p99 ms"}) EXPECT_EQ(counterText(row, none), "—");
    EXPECT_EQ(counter(row, "异常").toolTip(), "");
  }
  EXPECT_EQ(counterText(0, "最后正常回复"), lastHeard);
  EXPECT_EQ(counterText(2, "最后正常回复"), "—");
  EXPECT_EQ(dialog.bytesLabel().text(), "接收 0 字节 / 发送 0 字节");
}

TEST_F(LineDiagnosticsTest, TrafficMonitorShowsPausesClearsAndSavesTheFrames) {
  struct Frame {
    Direction direction;
    Meaning meaning;
    int address, detail;
    const char* hex;
    const char* directionText;
    const char* meaningText;
  };
  const Frame frames[] = {
      {Direction::Out, Meaning::Request, 1, 0, "01 03 00 04 00 24 05 D8", "发送", "请求 1"},
      {Direction::In, Meaning::Reply, 1, 0, "01 03 04 41 BC", "接收", "回复 1"},
      {Direction::In, Meaning::Exception, 2, 6, "02 83 06", "接收", "异常 2/06 从站设备忙"},
      {Direction::In, Meaning::Damaged, 4, static_cast<int>(Damage::BadCrc), "04 03", "接收", "损坏 4：CRC 错误"},
      {Direction::In, Meaning::Unrecognised, 0, 0, "FF 00", "接收", "无法识别的字节"},
  };
  for (const Frame& f : frames) record(f.direction, f.meaning, f.address, f.detail, f.hex);
  show();
  screenshot(dialog, "line-diagnostics-traffic");
  ASSERT_EQ(frameRows(), static_cast<int>(std::size(frames)));
  for (int row = 0; row < frameRows(); ++row) {
    const QStringList shown = frameRow(row);
    EXPECT_TRUE(kClockMs.match(shown[0]).hasMatch()) << shown[0].toStdString();
    const Frame& f = frames[row];
    // The time is the moment of recording and not known beforehand, so it is checked by its form
    // and left out here.
    EXPECT_EQ(shown.mid(1), (QStringList{f.directionText, f.hex, f.meaningText}));
  }

  const auto path = dir.path() / "traffic.txt";
  ASSERT_TRUE(dialog.saveTo(QString::fromStdString(path.string())));
  QString expected;
  // A saved line is a table row joined by tabs, so the file is compared with what is shown and not
  // with the log.
  for (int row = 0; row < frameRows(); ++row) expected += frameRow(row).join(u'\t') + u'\n';
  EXPECT_EQ(readFile(path), expected.toStdString());
  // The folder does not exist, so saving fails. saveTo() returns while its message box is still
  // open, which lets the next lines look at the box before dismissing it.
  EXPECT_FALSE(dialog.saveTo(QString::fromStdString((dir.path() / "missing" / "traffic.txt").string())));
  ASSERT_NE(openMessageBox(), nullptr);
  EXPECT_FALSE(openMessageBox()->informativeText().isEmpty());
  EXPECT_EQ(dismissMessageBoxes(), QStringList{"保存失败"});

  clickAt(dialog.pauseButton());
  // While paused the log still takes the frame; the view ignores it even on an explicit refresh
  // and stays at 5 rows.
  record(Direction::Out, Meaning::Request, 2, 0, "02 03");
  dialog.refresh();
  EXPECT_EQ(frameRows(), 5);
  clickAt(dialog.pauseButton());  // the frame recorded meanwhile comes in at once
  ASSERT_EQ(frameRows(), 6);
  EXPECT_EQ(frameRow(5)[3], "请求 2");

  // More than the log keeps, over two refreshes: the view keeps the newest, and shows the last.
  for (int i = 0; i < 2500; ++i) {
    // Each frame carries its own number as two bytes, so the rows left at the end tell which
    // frames were kept. Of 2500 the newest 2000 remain: the first is 500, or 01F4, and the last
    // 2499, or 09C3.
    record(Direction::In, Meaning::Unrecognised, 0, 0, qPrintable(QString::asprintf("%04X", i)));
    // The first refresh fills the view with 1506 rows. The second brings 1000 more, so the view
    // has to drop its oldest rows itself and cannot rely on the log's limit.
    if (i == 1499) dialog.refresh();
  }
  dialog.refresh();
  ASSERT_EQ(frameRows(), static_cast<int>(TrafficLog::kCapacity));
  EXPECT_EQ(frameRow(0)[2], "01 F4");  // frame 500
  EXPECT_EQ(frameRow(frameRows() - 1)[2], "09 C3");
  const QScrollBar& scroll = *dialog.trafficTable().verticalScrollBar();
  // Without anything to scroll, the next check would compare 0 with 0 and hold for any view.
  EXPECT_GT(scroll.maximum(), 0);
  EXPECT_EQ(scroll.value(), scroll.maximum());

  clickAt(dialog.clearButton());
  EXPECT_EQ(frameRows(), 0);
  std::uint64_t next = 0;
  EXPECT_TRUE(traffic.since(0, next).empty());  // gone from the log too
  record(Direction::Out, Meaning::Request, 3, 0, "03 03");
  dialog.refresh();
  ASSERT_EQ(frameRows(), 1);
  EXPECT_EQ(frameRow(0)[3], "请求 3");
}

// 保存 stands for the frames shown: before the first and after 清空 there is nothing it could save, and
// it cannot be pressed rather than write an empty file without a word.
TEST_F(LineDiagnosticsTest, SaveCanBePressedOnlyWhileFramesAreShown) {
  show();
  EXPECT_FALSE(dialog.saveButton().isEnabled());
  record(Direction::Out, Meaning::Request, 1, 0, "01 03");
  dialog.refresh();
  EXPECT_TRUE(dialog.saveButton().isEnabled());
  clickAt(dialog.clearButton());
  EXPECT_FALSE(dialog.saveButton().isEnabled());
}

TEST_F(LineDiagnosticsTest, TakesTheLineEachSecondOnlyWhileShown) {
  show();
  EXPECT_EQ(counterText(0, "请求"), "0");
  statistics.requestSent(1, 8);
  record(Direction::Out, Meaning::Request, 1, 0, "01 03");
  // There is no call to refresh(), so the new count and frame can only arrive through the dialog's
  // own timer.
  EXPECT_TRUE(within([&] { return counterText(0, "请求") == "1" && frameRows() == 1; }));

  dialog.close();
  statistics.requestSent(1, 8);
  record(Direction::Out, Meaning::Request, 1, 0, "01 03");
  // Longer than the one second between updates, so a timer still running after close() would have
  // changed the table by now. The dialog object itself lives on and keeps its old contents.
  QTest::qWait(1500);
  EXPECT_EQ(counterText(0, "请求"), "1");
  EXPECT_EQ(frameRows(), 1);

  show();  // up to date as it opens
  // Read without waiting for the next second: opening has to fetch what was counted and recorded
  // while the window was closed.
  EXPECT_EQ(counterText(0, "请求"), "2");
  EXPECT_EQ(frameRows(), 2);
}

}  // namespace
}  // namespace velmora::ui
