#include "ui/line_diagnostics.h"

#include <QDateTime>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSaveFile>
#include <QVBoxLayout>
#include <algorithm>
#include <span>

#include "line/modbus_frame.h"
#include "platform/clock_text.h"
#include "ui/dialog_layout.h"
#include "ui/pages.h"

namespace velmora::ui {
namespace {

enum CounterColumn {
  kRequests,
  kGoodReplies,
  kNoReply,
  kFirstDamage,  // one column for each Damage, in its order
  kExceptions = kFirstDamage + kDamageKinds,
  kLastGoodReply,
  kMedianReply,
  kP99Reply,
  kCounterColumns
};

// The damage columns take the words the traffic monitor uses.
QStringList counterHeaders() {
  QStringList list{QStringLiteral("请求"), QStringLiteral("正常回复"), QStringLiteral("无回复")};
  for (std::size_t kind = 0; kind < kDamageKinds; ++kind)
    list << QString::fromUtf8(damageText(static_cast<Damage>(kind)));
  return list << QStringLiteral("异常") << QStringLiteral("最后正常回复") << QStringLiteral("回复中位数 ms")
              << QStringLiteral("回复 p99 ms");
}

const char* const kTrafficHeaders[] = {"时间", "方向", "字节", "含义"};
constexpr int kTrafficColumns = static_cast<int>(std::size(kTrafficHeaders));
constexpr int kBytesColumn = 2;
constexpr int kTotalsRow = kMaxConcentrators;
const QString kNone = QStringLiteral("—");

QStringList headers(std::span<const char* const> texts) {
  QStringList list;
  for (const char* text : texts) list << QString::fromUtf8(text);
  return list;
}

QString timeOfDay(const std::optional<std::chrono::system_clock::time_point>& time) {
  if (!time) return kNone;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));
}

QString milliseconds(const std::optional<double>& value) { return value ? QString::number(*value, 'f', 1) : kNone; }

// "06 从站设备忙: 3", a line for each exception code.
QString exceptionsByCode(const std::map<int, std::uint64_t>& exceptions) {
  QStringList lines;
  for (const auto& [code, count] : exceptions)
    lines << QStringLiteral("%1 %2: %3")
                 .arg(QString::number(code, 16).toUpper().rightJustified(2, u'0'),
                      QString::fromUtf8(exceptionName(code)))
                 .arg(count);
  return lines.join(u'\n');
}

std::array<QString, kCounterColumns> counterTexts(const ConcentratorStats& stats) {
  std::array<QString, kCounterColumns> texts;
  texts[kRequests] = QString::number(stats.requests);
  texts[kGoodReplies] = QString::number(stats.goodReplies);
  texts[kNoReply] = QString::number(stats.noReply);
  for (std::size_t kind = 0; kind < kDamageKinds; ++kind)
    texts[kFirstDamage + kind] = QString::number(stats.damaged[kind]);
  texts[kExceptions] = QString::number(stats.exceptionTotal());
  texts[kLastGoodReply] = timeOfDay(stats.lastGoodReply);
  texts[kMedianReply] = milliseconds(stats.medianReplyMs);
  texts[kP99Reply] = milliseconds(stats.p99ReplyMs);
  return texts;
}

std::array<QString, kTrafficColumns> frameTexts(const TrafficFrame& frame) {
  const bool sent = frame.direction == TrafficFrame::Direction::Out;
  return {QString::fromStdString(timeOfDayText(frame.time)), sent ? QStringLiteral("发送") : QStringLiteral("接收"),
          QString::fromStdString(hexText(frame.data())), QString::fromStdString(meaningText(frame))};
}

// Read-only, with rows of one line of text.
void setUpTable(QTableWidget& table, const QStringList& headers) {
  table.setHorizontalHeaderLabels(headers);
  table.setEditTriggers(QAbstractItemView::NoEditTriggers);
  table.setTabKeyNavigation(false);
  table.setWordWrap(false);
  table.horizontalHeader()->setHighlightSections(false);
  QHeaderView& rows = *table.verticalHeader();
  rows.setHighlightSections(false);
  rows.setSectionResizeMode(QHeaderView::Fixed);
  rows.setDefaultSectionSize(table.fontMetrics().height() + 6);
}

// As wide as the widest meaning a reply can have: a damaged one's or an exception's.
int widestReplyMeaning(const QFontMetrics& metrics) {
  int widest = 0;
  TrafficFrame frame;
  frame.address = 4;
  const auto measure = [&](TrafficFrame::Meaning meaning, std::size_t detail) {
    frame.meaning = meaning;
    frame.detail = static_cast<std::uint8_t>(detail);
    widest = std::max(widest, metrics.horizontalAdvance(QString::fromStdString(meaningText(frame))));
  };
  for (std::size_t kind = 0; kind < kDamageKinds; ++kind) measure(TrafficFrame::Meaning::Damaged, kind);
  for (std::size_t code = 0x01; code <= 0x0B; ++code) measure(TrafficFrame::Meaning::Exception, code);
  return widest;
}

int columnPadding(const QFontMetrics& metrics) { return 3 * metrics.averageCharWidth(); }

QPushButton* button(const char* text) {
  auto* pushButton = new QPushButton(QString::fromUtf8(text));
  pushButton->setAutoDefault(false);  // Enter in the window presses nothing by surprise
  return pushButton;
}

}  // namespace

CLineDiagDlg::CLineDiagDlg(QWidget* parent, LineStatistics& statistics, TrafficLog& traffic)
    : QDialog(parent), statistics_(statistics), log_(traffic) {
  setWindowTitle(QStringLiteral("线路诊断"));
  setFont(templateFont(9));
  paintDialogBackground(*this);
  setSizeGripEnabled(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(createCounters());
  layout->addWidget(createTraffic(), 1);
  resize(960, 640);
  pressNothingOnEnter(*this);
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &CLineDiagDlg::refresh);
}

QWidget* CLineDiagDlg::createCounters() {
  counters_ = new QTableWidget(kMaxConcentrators + 1, kCounterColumns, this);
  QStringList rows;
  for (int row = 1; row <= kMaxConcentrators; ++row) rows << QStringLiteral("集中器 %1").arg(row);
  counters_->setVerticalHeaderLabels(rows << QStringLiteral("合计"));
  setUpTable(*counters_, counterHeaders());
  counters_->setSelectionMode(QAbstractItemView::NoSelection);
  counters_->setFocusPolicy(Qt::NoFocus);
  for (int row = 0; row < counters_->rowCount(); ++row)
    for (int column = 0; column < kCounterColumns; ++column) {
      auto* item = new QTableWidgetItem;
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      counters_->setItem(row, column, item);
    }
  // Room for counts of days of polling before a column widens.
  counters_->horizontalHeader()->setMinimumSectionSize(
      counters_->fontMetrics().horizontalAdvance(QStringLiteral("0000000")));
  counters_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // As large as its cells, growing with the numbers, so that the rest of the height goes to the
  // frames; only a screen too narrow for every column scrolls it sideways, its height making room
  // for the scroll bar.
  counters_->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
  counters_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  counters_->setMinimumWidth(counters_->fontMetrics().averageCharWidth() * 40);
  counters_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  bytes_ = new QLabel;
  reset_ = button("清零");
  connect(reset_, &QPushButton::clicked, this, &CLineDiagDlg::resetCounters);
  auto* below = new QHBoxLayout;
  below->addWidget(bytes_);
  below->addStretch();
  below->addWidget(reset_);

  auto* group = new QGroupBox(QStringLiteral("计数"));
  auto* layout = new QVBoxLayout(group);
  layout->addWidget(counters_, 0, Qt::AlignLeft);
  layout->addLayout(below);
  return group;
}

QWidget* CLineDiagDlg::createTraffic() {
  traffic_ = new QTableWidget(0, kTrafficColumns, this);
  setUpTable(*traffic_, headers(kTrafficHeaders));
  traffic_->setSelectionBehavior(QAbstractItemView::SelectRows);
  traffic_->verticalHeader()->hide();
  // Widths from the longest texts rather than from the rows: measuring 2,000 rows each second costs.
  const QFontMetrics metrics(traffic_->font());
  const int padding = columnPadding(metrics);
  traffic_->setColumnWidth(0, metrics.horizontalAdvance(QStringLiteral("00:00:00.000")) + padding);
  traffic_->setColumnWidth(1, metrics.horizontalAdvance(QStringLiteral("接收")) + padding);
  traffic_->setColumnWidth(3, widestReplyMeaning(metrics) + padding);
  // The bytes last on screen, where the longest frames run on into a sideways scroll and push
  // nothing else out of sight; saved in their place between the direction and the meaning.
  traffic_->horizontalHeader()->moveSection(kBytesColumn, kTrafficColumns - 1);
  // Its heading at its start, where the bytes start: centred over a long frame it is out of sight.
  traffic_->horizontalHeaderItem(kBytesColumn)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  pause_ = button("暂停");
  pause_->setCheckable(true);
  connect(pause_, &QPushButton::toggled, this, [this](bool paused) {
    // The button says what a press does next, so a paused monitor is plain to see.
    pause_->setText(paused ? QStringLiteral("继续") : QStringLiteral("暂停"));
    if (!paused) takeNewFrames();
  });
  clear_ = button("清空");
  connect(clear_, &QPushButton::clicked, this, &CLineDiagDlg::clearTraffic);
  save_ = button("保存…");
  save_->setEnabled(false);  // until there is a frame to save
  connect(save_, &QPushButton::clicked, this, &CLineDiagDlg::askAndSave);
  auto* below = new QHBoxLayout;
  below->addWidget(pause_);
  below->addWidget(clear_);
  below->addWidget(save_);
  below->addStretch();

  auto* group = new QGroupBox(QStringLiteral("通信监视"));
  auto* layout = new QVBoxLayout(group);
  layout->addWidget(traffic_);
  layout->addLayout(below);
  return group;
}

void CLineDiagDlg::refresh() {
  showCounters();
  if (!pause_->isChecked()) takeNewFrames();
}

void CLineDiagDlg::showCounters() {
  const LineStats stats = statistics_.snapshot();
  for (int row = 0; row <= kTotalsRow; ++row) {
    const ConcentratorStats shown = row == kTotalsRow ? stats.totals() : stats.concentrators[row];
    const auto texts = counterTexts(shown);
    for (int column = 0; column < kCounterColumns; ++column) counters_->item(row, column)->setText(texts[column]);
    counters_->item(row, kExceptions)->setToolTip(exceptionsByCode(shown.exceptions));
  }
  bytes_->setText(QStringLiteral("接收 %1 字节 / 发送 %2 字节").arg(stats.bytesIn).arg(stats.bytesOut));
}

void CLineDiagDlg::takeNewFrames() {
  const std::vector<TrafficFrame> frames = log_.since(nextFrame_, nextFrame_);
  if (frames.empty()) return;
  appendFrames(frames);
  traffic_->scrollToBottom();
}

void CLineDiagDlg::appendFrames(const std::vector<TrafficFrame>& frames) {
  const int first = traffic_->rowCount();
  traffic_->setRowCount(first + static_cast<int>(frames.size()));
  const QFontMetrics metrics(traffic_->font());
  int bytesWidth = traffic_->columnWidth(kBytesColumn);
  for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
    const auto texts = frameTexts(frames[static_cast<std::size_t>(i)]);
    for (int column = 0; column < kTrafficColumns; ++column)
      traffic_->setItem(first + i, column, new QTableWidgetItem(texts[static_cast<std::size_t>(column)]));
    bytesWidth = std::max(bytesWidth, metrics.horizontalAdvance(texts[kBytesColumn]) + columnPadding(metrics));
  }
  const int excess = traffic_->rowCount() - static_cast<int>(TrafficLog::kCapacity);
  if (excess > 0) traffic_->model()->removeRows(0, excess);
  // Each frame whole, however long; never narrower again, so that the view holds still.
  traffic_->setColumnWidth(kBytesColumn, bytesWidth);
  save_->setEnabled(true);
}

void CLineDiagDlg::resetCounters() {
  statistics_.reset();
  showCounters();
}

void CLineDiagDlg::clearTraffic() {
  log_.clear();
  traffic_->setRowCount(0);
  save_->setEnabled(false);
}

QString CLineDiagDlg::shownFramesText() const {
  QString text;
  for (int row = 0; row < traffic_->rowCount(); ++row) {
    QStringList fields;
    for (int column = 0; column < kTrafficColumns; ++column) fields << traffic_->item(row, column)->text();
    text += fields.join(u'\t') + u'\n';
  }
  return text;
}

bool CLineDiagDlg::saveTo(const QString& path) {
  QSaveFile file(path);
  if (file.open(QIODevice::WriteOnly)) {
    file.write(shownFramesText().toUtf8());  // a failed write is told by the commit
    if (file.commit()) return true;
  }
  showMessageBox(this, {}, QStringLiteral("保存失败"), file.errorString());
  return false;
}

void CLineDiagDlg::askAndSave() {
  const QString suggested = QDateTime::currentDateTime().toString(QStringLiteral("'通信记录-'yyyyMMdd-HHmmss'.txt'"));
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("保存通信记录"), suggested,
                                                    QStringLiteral("文本文件 (*.txt);;所有文件 (*)"));
  if (!path.isEmpty()) saveTo(path);
}

void CLineDiagDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  refresh();  // not a second of stale or empty tables
  timer_.start();
}

void CLineDiagDlg::hideEvent(QHideEvent* event) {
  timer_.stop();
  QDialog::hideEvent(event);
}

}  // namespace velmora::ui
