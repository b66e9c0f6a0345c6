/*
 * Shows the current alarms above the alarm journal, lets the operator acknowledge alarms and
 * exports the journal as CSV. While the dialog is visible, a one-second timer redraws the current
 * alarms from the alarm log and starts a background read of the journal when its files have
 * changed size. The events read are kept in journalEvents_, and the table and the export both draw
 * from them through the same filter. An acknowledgement goes to the alarm log first, then both
 * tables are refreshed, and then the owner's callback runs.
 */
#include "ui/alarm_window.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/pages.h"

// A current alarm's row keeps the key it is acknowledged by.
Q_DECLARE_METATYPE(velmora::AlarmKey)

namespace velmora::ui {
namespace {

// The role before it, Qt::UserRole, holds the alarm's key on the same item.
constexpr int kAwaitsAcknowledgement = Qt::UserRole + 1;  // on a current alarm's first item

// The order must match the texts showCurrent gives to setRow.
const QStringList kCurrentHeaders = {"状态", "位号", "集中器", "条件", "数值", "限值", "报警时间"};
// The order must match eventTexts; the CSV export uses these headers as well.
const QStringList kJournalHeaders = {"时间", "位号", "集中器", "条件", "数值", "限值", "变化"};

// The dot marks the states that still wait for an acknowledgement.
QString stateText(AlarmState state) {
  switch (state) {
    case AlarmState::ActiveUnacknowledged:
      return QStringLiteral("● 报警 未确认");
    case AlarmState::ActiveAcknowledged:
      return QStringLiteral("报警 已确认");
    case AlarmState::ReturnedUnacknowledged:
      return QStringLiteral("● 已恢复 未确认");
    case AlarmState::Normal:
      break;
  }
  return QStringLiteral("正常");
}

// NaN stands for no value and shows as a dash; other values get one decimal, so 7.26 reads 7.3.
QString valueText(float value) { return std::isnan(value) ? QStringLiteral("—") : QString::number(value, 'f', 1); }

// A concentrator's alarm has no value: its cell stays empty.
QString valueText(AlarmCondition condition, float value) {
  return condition == AlarmCondition::ConcentratorLost ? QString() : valueText(value);
}

QString limitText(const std::optional<int>& limit) { return limit ? QString::number(*limit) : QString(); }

QString timeText(std::time_t time) {
  return QDateTime::fromSecsSinceEpoch(time).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Made without a parent; the layout it is later added to gives it one, which then deletes it.
QTableWidget* table(const QStringList& headers) {
  auto* view = new QTableWidget(0, static_cast<int>(headers.size()));
  view->setHorizontalHeaderLabels(headers);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->verticalHeader()->hide();
  view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  view->horizontalHeader()->setStretchLastSection(true);
  return view;
}

// Items are kept and given only what differs: an item whose text is unchanged is not repainted,
// so a refresh costs what changed, not the whole list.
void setRow(QTableWidget& view, int row, const QStringList& texts) {
  // The row must exist already, so callers set the row count first. The view owns the new items
  // and deletes them when rows are removed.
  for (int column = 0; column < static_cast<int>(texts.size()); ++column) {
    if (QTableWidgetItem* item = view.item(row, column)) {
      item->setText(texts[column]);
    } else {
      view.setItem(row, column, new QTableWidgetItem(texts[column]));
    }
  }
}

// Dereferences the item of each column, so setRow must have filled the whole row before. Both
// cases are set each time because a row's items are reused for whichever alarm now stands there.
void markAwaiting(QTableWidget& view, int row, bool awaits) {
  for (int column = 0; column < view.columnCount(); ++column) {
    QTableWidgetItem& item = *view.item(row, column);
    QFont font = item.font();
    font.setBold(awaits);
    item.setFont(font);
    // An empty brush gives the item back the default text colour.
    item.setForeground(awaits ? QBrush(QColor(170, 0, 0)) : QBrush());
  }
}

QStringList eventTexts(const AlarmEvent& event) {
  return {timeText(event.time),
          QString::fromStdString(event.label),
          QString::number(event.concentrator),
          QString::fromStdString(conditionText(event.condition)),
          valueText(event.condition, event.value),
          limitText(event.limit),
          QString::fromStdString(changeAndDetailText(event))};
}

}  // namespace

// The alarm log and the background reads are kept by reference and must outlive the dialog.
CAlarmDlg::CAlarmDlg(QWidget* parent, AlarmLog& alarms, BackgroundReads& reads, std::filesystem::path directory,
                     int pointCount)
    : QDialog(parent),
      alarms_(alarms),
      reads_(reads),
      directory_(std::move(directory)),
      pointCount_(pointCount),
      current_(table(kCurrentHeaders)),
      journal_(table(kJournalHeaders)),
      acknowledge_(new QPushButton(QStringLiteral("确认"))),
      acknowledgeAll_(new QPushButton(QStringLiteral("全部确认"))),
      pointFilter_(new QComboBox),
      from_(new QDateEdit(QDate::currentDate().addDays(-7))),
      to_(new QDateEdit(QDate::currentDate())) {
  setWindowTitle(QStringLiteral("报警"));
  resize(960, 640);
  paintDialogBackground(*this);

  connect(acknowledge_, &QPushButton::clicked, this, [this] {
    const int row = current_->currentRow();
    if (row < 0) return;
    alarms_.acknowledge(current_->item(row, 0)->data(Qt::UserRole).value<AlarmKey>());
    // The acknowledged alarm moves down the list; the selection stays where it was, on the one that
    // took its place, or goes to the first still to acknowledge.
    current_->setCurrentItem(nullptr);
    showAcknowledged();
    // With rows 0 to 2 awaiting, acknowledging row 1 brings the old row 2 into its place, and row
    // 1 is selected. Acknowledging row 2 leaves an acknowledged alarm there, so row 0 is tried. If
    // that one does not await either, nothing is selected.
    const int next = row < current_->rowCount() && awaitsAcknowledgement(row) ? row : 0;
    if (current_->rowCount() > 0 && awaitsAcknowledgement(next)) current_->selectRow(next);
  });
  connect(current_, &QTableWidget::itemSelectionChanged, this, &CAlarmDlg::enableAcknowledgement);
  connect(acknowledgeAll_, &QPushButton::clicked, this, [this] {
    alarms_.acknowledgeAll();
    showAcknowledged();
  });
  auto* currentButtons = new QHBoxLayout;
  currentButtons->addWidget(acknowledge_);
  currentButtons->addWidget(acknowledgeAll_);
  currentButtons->addStretch();
  auto* currentBox = new QGroupBox(QStringLiteral("当前报警"));
  auto* currentLayout = new QVBoxLayout(currentBox);
  currentLayout->addWidget(current_);
  currentLayout->addLayout(currentButtons);

  // The empty string as data means no filter; journalShown tests for it.
  pointFilter_->addItem(QStringLiteral("全部位号"), QString());
  for (QDateEdit* day : {from_, to_}) {
    day->setCalendarPopup(true);
    day->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    connect(day, &QDateEdit::dateChanged, this, [this] { showJournal(); });
  }
  // Connected after the first entry is added, since that entry becomes current and would already
  // call showJournal.
  connect(pointFilter_, &QComboBox::currentIndexChanged, this, [this] { showJournal(); });
  QPushButton* exportCsvButton =
      exportButton(this, QStringLiteral("导出 CSV…"), QStringLiteral("报警.csv"), QStringLiteral("CSV (*.csv)"),
                   [this](const QString& path) { return exportCsv(path); });
  auto* filters = new QHBoxLayout;
  filters->addWidget(new QLabel(QStringLiteral("位号")));
  filters->addWidget(pointFilter_);
  filters->addWidget(new QLabel(QStringLiteral("从")));
  filters->addWidget(from_);
  filters->addWidget(new QLabel(QStringLiteral("到")));
  filters->addWidget(to_);
  filters->addStretch();
  filters->addWidget(exportCsvButton);
  auto* journalBox = new QGroupBox(QStringLiteral("报警记录"));
  auto* journalLayout = new QVBoxLayout(journalBox);
  journalLayout->addLayout(filters);
  journalLayout->addWidget(journal_);

  // The current alarms are what the operator acts on: they get most of the height.
  auto* splitter = new QSplitter(Qt::Vertical);
  splitter->setChildrenCollapsible(false);
  splitter->addWidget(currentBox);
  splitter->addWidget(journalBox);
  splitter->setStretchFactor(0, 2);
  splitter->setStretchFactor(1, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(splitter);
  // Only connected here; showEvent starts the timer and hideEvent stops it.
  connect(&ticker_, &QTimer::timeout, this, &CAlarmDlg::refresh);
  pressNothingOnEnter(*this);
}

void CAlarmDlg::refresh() {
  showCurrent();
  readJournalIfChanged();
}

void CAlarmDlg::showAcknowledged() {
  refresh();
  // The callback may be unset. It runs after the refresh, so it finds the dialog up to date.
  if (acknowledged) acknowledged();
}

void CAlarmDlg::showCurrent() {
  // Rows move as alarms come, go and change state, so the selection is remembered by alarm key and
  // not by row. This must be read before the row count changes, which may delete the selected row.
  const QVariant selected =
      current_->currentRow() >= 0 ? current_->item(current_->currentRow(), 0)->data(Qt::UserRole) : QVariant();
  const std::vector<Alarm> alarms = alarms_.current();
  current_->setRowCount(static_cast<int>(alarms.size()));
  for (int row = 0; row < static_cast<int>(alarms.size()); ++row) {
    const Alarm& alarm = alarms[static_cast<std::size_t>(row)];
    setRow(
        *current_, row,
        {stateText(alarm.state), QString::fromStdString(alarm.label), QString::number(alarm.concentrator),
         QString::fromStdString(conditionText(alarm.condition)), valueText(alarm.condition, alarm.value),
         limitText(alarm.limit), timeText(alarm.since)});
    current_->item(row, 0)->setData(Qt::UserRole, QVariant::fromValue(alarm.key()));
    current_->item(row, 0)->setData(kAwaitsAcknowledgement, isUnacknowledged(alarm.state));
    markAwaiting(*current_, row, isUnacknowledged(alarm.state));
    if (selected.isValid() && selected.value<AlarmKey>() == alarm.key() && current_->currentRow() != row)
      current_->selectRow(row);
  }
  // Needed even when the selection stays put: the selected alarm's state may have changed, and no
  // selection signal comes for that.
  enableAcknowledgement();
}

bool CAlarmDlg::awaitsAcknowledgement(int row) const {
  return current_->item(row, 0)->data(kAwaitsAcknowledgement).toBool();
}

void CAlarmDlg::enableAcknowledgement() {
  const int row = current_->currentRow();
  acknowledge_->setEnabled(row >= 0 && awaitsAcknowledgement(row));
  // Asks the alarm log itself, so it does not depend on the selection.
  acknowledgeAll_->setEnabled(alarms_.unacknowledgedCount() > 0);
}

std::vector<AlarmEvent> CAlarmDlg::journalShown() const {
  const QString point = pointFilter_->currentData().toString();
  const std::time_t from = QDateTime(from_->date(), QTime(0, 0)).toSecsSinceEpoch();
  // Midnight after the last day, left out of the range by the < below, so the whole last day is
  // included. Adding a calendar day instead of 86400 seconds keeps this right when the clocks
  // change.
  const std::time_t to = QDateTime(to_->date().addDays(1), QTime(0, 0)).toSecsSinceEpoch();
  std::vector<AlarmEvent> shown;
  for (const AlarmEvent& event : journalEvents_)
    if (event.time >= from && event.time < to && (point.isEmpty() || QString::fromStdString(event.label) == point))
      shown.push_back(event);
  std::reverse(shown.begin(), shown.end());  // newest first
  return shown;
}

// A file that cannot be measured counts as the largest uintmax_t, so a file that appears or
// disappears also changes the pair.
std::pair<std::uintmax_t, std::uintmax_t> CAlarmDlg::journalSizes() const {
  std::error_code ignored;
  return {std::filesystem::file_size(alarms_.currentPath(), ignored),
          std::filesystem::file_size(alarms_.oldPath(), ignored)};
}

bool CAlarmDlg::journalUpToDate() const { return !readingJournal_ && journalSizes() == journalReadSizes_; }

void CAlarmDlg::readJournalIfChanged() {
  // One read at a time: readingSizes_ belongs to the read under way and must not be overwritten.
  if (readingJournal_) return;
  // Measured before the read starts, so anything appended meanwhile makes the sizes differ later
  // and leads to another read.
  readingSizes_ = journalSizes();
  if (readingSizes_ == journalReadSizes_) return;
  readingJournal_ = true;
  // The reading function gets copies of the directory and the point count and so uses nothing of
  // the dialog.
  reads_.start<std::vector<AlarmEvent>>(
      this, [directory = directory_, pointCount = pointCount_] { return readAlarmJournal(directory, pointCount); },
      [this](std::vector<AlarmEvent> events) { takeJournal(std::move(events)); });
}

void CAlarmDlg::takeJournal(std::vector<AlarmEvent> events) {
  readingJournal_ = false;
  journalEvents_ = std::move(events);
  // The sizes from before the read, not the present ones, which could cover events that were not
  // read.
  journalReadSizes_ = readingSizes_;
  showJournal();
  // When hidden, a further read waits for the next showEvent.
  if (isVisible()) readJournalIfChanged();  // written to while it was read
}

void CAlarmDlg::showJournal() {
  // Also run on a change of filter, from the events already read. Adding points below leaves the
  // current entry as it is, so it does not call this function again.
  const std::vector<AlarmEvent> events = journalShown();
  // The points the journal names, for the filter, kept in the order first met.
  for (const AlarmEvent& event : events)
    if (pointFilter_->findData(QString::fromStdString(event.label)) < 0)
      pointFilter_->addItem(QString::fromStdString(event.label), QString::fromStdString(event.label));
  journal_->setRowCount(static_cast<int>(events.size()));
  for (int row = 0; row < static_cast<int>(events.size()); ++row)
    setRow(*journal_, row, eventTexts(events[static_cast<std::size_t>(row)]));
}

bool CAlarmDlg::exportCsv(const QString& path) const {
  std::string text = csvLine(kJournalHeaders);
  // Writes the events the filters let through, newest first, as the table shows them.
  for (const AlarmEvent& event : journalShown()) text += csvLine(eventTexts(event));
  return saveCsv(path, text);
}

void CAlarmDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Fills the tables at once instead of after the timer's first second.
  refresh();
  current_->setFocus();  // the keys first move among the current alarms
  ticker_.start(1000);
}

void CAlarmDlg::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // A read already under way is not stopped; takeJournal still stores its events.
  ticker_.stop();
}

}  // namespace velmora::ui
