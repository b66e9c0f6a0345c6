#include "ui/trend_window.h"

#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QtCharts/QLegendMarker>
#include <algorithm>
#include <cmath>
#include <limits>

#include "records/history_log.h"
#include "records/history_reader.h"
#include "ui/pages.h"

namespace velmora::ui {
namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kCustomSpan = -1;
// records.db's present hour goes on counting: a view that follows the present reads it again after this.
constexpr std::int64_t kHourlyFreshFor = 60'000;
constexpr std::int64_t kShortestPause = 5'000;
constexpr int kMostTimeTicks = 5;
constexpr std::int64_t kShortestAll = 10'000;  // 全部 of a single reading still spans some time
constexpr struct {
  const char* text;
  std::int64_t span;
} kRanges[] = {{"1小时", kHour},    {"8小时", 8 * kHour},  {"24小时", kDay},       {"7天", 7 * kDay},
               {"30天", 30 * kDay}, {"1年", 365 * kDay}, {"自定义", kCustomSpan}, {"全部", 0}};

const QColor kColours[] = {QColor(31, 119, 180), QColor(214, 39, 40),  QColor(44, 160, 44), QColor(148, 103, 189),
                           QColor(255, 127, 14), QColor(23, 190, 207), QColor(140, 86, 75), QColor(227, 119, 194)};

std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The first, lowest, highest and last reading of one pixel column, by index into the samples.
struct Column {
  std::size_t first, lowest, highest, last;
};

// Readings come in time order; one no later than the last adds nothing. Whether it was added.
bool appendLater(TrendSamples& samples, std::int64_t time, float value) {
  if (!samples.times.empty() && time <= samples.times.back()) return false;
  samples.times.push_back(time);
  samples.values.push_back(value);
  return true;
}

// A point's readings in History-old.csv and History.csv, each row read by the layout it was
// written in, where rows could be no one's for certain, and where its records begin; on the
// reading thread.
TrendHistory historySamples(const std::filesystem::path& directory, LinePoint point, HistoryLayout current) {
  const LinePoint points[] = {point};
  PointHistory read = readPointHistory(directory, points, current);
  const HistorySeries& history = read.series.front();
  TrendHistory trend;
  trend.samples.times.reserve(history.times.size());
  for (const std::int64_t seconds : history.times) trend.samples.times.push_back(seconds * 1000);
  trend.samples.values = history.values;
  trend.unmapped = std::move(read.unmapped);
  if (const auto first = firstRecordedHour(directory, labelText(point.concentrator, point.point + 1)))
    trend.firstRecordedHour = *first * 1000;
  return trend;
}

QString stretchText(const HistoryStretch& stretch) {
  const auto at = [](std::int64_t seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("MM-dd HH:mm:ss"));
  };
  return at(stretch.from) + QStringLiteral(" 至 ") + at(stretch.to);
}

// Where the tick labels fall on round numbers: a step of 1, 2 or 5 times a power of ten that
// divides the span into no more than about eight parts.
double roundStep(double span) {
  const double rough = span / 8;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (const double multiple : {1.0, 2.0, 5.0})
    if (multiple * power >= rough) return multiple * power;
  return 10 * power;
}

// The trace whose `field` is `key`, or nullptr.
template <typename Traces, typename Field, typename Key>
auto* findTrace(Traces& traces, Field field, const Key& key) {
  const auto found = std::ranges::find(traces, key, field);
  return found == traces.end() ? nullptr : &*found;
}

void flushColumn(const TrendSamples& samples, const std::optional<Column>& column, std::vector<QPointF>& line) {
  if (!column) return;
  std::size_t order[] = {column->first, column->lowest, column->highest, column->last};
  std::sort(std::begin(order), std::end(order));
  for (std::size_t i = 0; i < std::size(order); ++i)
    if (i == 0 || order[i] != order[i - 1])
      line.emplace_back(static_cast<double>(samples.times[order[i]]), static_cast<double>(samples.values[order[i]]));
}

}  // namespace

std::int64_t pauseThreshold(const TrendSamples& samples) {
  std::vector<std::int64_t> steps;
  steps.reserve(samples.times.size());
  for (std::size_t i = 1; i < samples.times.size(); ++i) steps.push_back(samples.times[i] - samples.times[i - 1]);
  if (steps.empty()) return kShortestPause;
  const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), middle, steps.end());
  return std::max(kShortestPause, 3 * *middle);
}

std::vector<std::vector<QPointF>> decimateForDrawing(const TrendSamples& samples, std::int64_t t0, std::int64_t t1,
                                                     int columns, std::int64_t longestStepMs) {
  std::vector<std::vector<QPointF>> lines;
  std::vector<QPointF> line;
  std::optional<Column> column;
  long columnIndex = -1;
  std::optional<std::int64_t> previous;
  const double columnWidth = std::max(1.0, static_cast<double>(t1 - t0) / std::max(1, columns));
  const auto endLine = [&] {
    flushColumn(samples, column, line);
    column.reset();
    if (!line.empty()) lines.push_back(std::exchange(line, {}));
  };
  const auto first = std::lower_bound(samples.times.begin(), samples.times.end(), t0) - samples.times.begin();
  for (auto i = static_cast<std::size_t>(first); i < samples.times.size() && samples.times[i] <= t1; ++i) {
    const float value = samples.values[i];
    if (std::isnan(value) || (previous && samples.times[i] - *previous > longestStepMs)) endLine();
    previous = samples.times[i];
    if (std::isnan(value)) continue;
    const long index = static_cast<long>(static_cast<double>(samples.times[i] - t0) / columnWidth);
    if (!column || index != columnIndex) {
      flushColumn(samples, column, line);
      column = Column{i, i, i, i};
      columnIndex = index;
    }
    if (value < samples.values[column->lowest]) column->lowest = i;
    if (value > samples.values[column->highest]) column->highest = i;
    column->last = i;
  }
  endLine();
  return lines;
}

std::vector<std::vector<BandColumn>> bandForDrawing(std::span<const HourlyStats> hours, std::int64_t t0,
                                                    std::int64_t t1, int columns) {
  // Local hours start an hour apart, give or take a move of half an hour for daylight saving.
  constexpr std::int64_t kLongestHourStep = 5400;
  std::vector<std::vector<BandColumn>> bands;
  std::vector<BandColumn> band;
  const double columnWidth = std::max(1.0, static_cast<double>(t1 - t0) / std::max(1, columns));
  long columnIndex = 0;
  double total = 0, readings = 0, firstMiddle = 0, lastMiddle = 0;
  const auto closeColumn = [&] {
    if (readings == 0) return;
    band.back().mean = total / readings;
    band.back().time = (firstMiddle + lastMiddle) / 2;
    total = readings = 0;
  };
  const auto endBand = [&] {
    closeColumn();
    if (!band.empty()) bands.push_back(std::exchange(band, {}));
  };
  std::optional<std::int64_t> previous;
  for (const HourlyStats& hour : hours) {
    const double middle = static_cast<double>(hour.hour * 1000 + kHour / 2);
    if (middle < static_cast<double>(t0) || middle > static_cast<double>(t1)) continue;
    if (hour.readings == 0 || (previous && hour.hour - *previous > kLongestHourStep)) endBand();
    previous = hour.hour;
    if (hour.readings == 0) continue;
    const long index = static_cast<long>((middle - static_cast<double>(t0)) / columnWidth);
    if (band.empty() || index != columnIndex) {
      closeColumn();
      band.push_back({middle, hour.minimum, hour.maximum, 0});
      columnIndex = index;
      firstMiddle = middle;
    }
    BandColumn& column = band.back();
    column.low = std::min(column.low, hour.minimum);
    column.high = std::max(column.high, hour.maximum);
    total += hour.total;
    readings += hour.readings;
    lastMiddle = middle;
  }
  endBand();
  return bands;
}

CTrendDlg::CTrendDlg(QWidget* parent, AcquisitionControl& control, BackgroundReads& reads,
                     std::filesystem::path historyDirectory)
    : QDialog(parent),
      control_(control),
      reads_(reads),
      historyDirectory_(std::move(historyDirectory)),
      chart_(new QChart),
      view_(new QChartView(chart_)),
      timeAxis_(new QDateTimeAxis),
      valueAxis_(new QValueAxis),
      pointChoice_(new QComboBox),
      chosen_(new QListWidget),
      unmappedNote_(new QLabel) {
  setWindowTitle(QStringLiteral("趋势"));
  resize(1000, 620);
  paintDialogBackground(*this);

  // The day above the time: a label half as wide reaches less far past the plot's ends, where the
  // value axis's title would lose its room to it.
  timeAxis_->setFormat(QStringLiteral("MM-dd<br>HH:mm:ss"));
  timeAxis_->setTitleText(QStringLiteral("时间"));
  // The unit above the plot rather than along its axis, which gives a title turned on its side only
  // the room its labels leave: with labels of one digit, none.
  chart_->setTitle(QStringLiteral("温度 ℃"));
  chart_->addAxis(timeAxis_, Qt::AlignBottom);
  chart_->addAxis(valueAxis_, Qt::AlignLeft);
  chart_->legend()->setAlignment(Qt::AlignBottom);
  view_->setRenderHint(QPainter::Antialiasing);
  valueAxis_->setTickType(QValueAxis::TicksDynamic);
  valueAxis_->setTickAnchor(0);
  view_->setRubberBand(QChartView::HorizontalRubberBand);  // a drag zooms into a stretch of time
  connect(timeAxis_, &QDateTimeAxis::rangeChanged, this, &CTrendDlg::zoomed);
  connect(chart_, &QChart::plotAreaChanged, this, &CTrendDlg::fitTimeTicks);
  // A right click goes back to the view before the last zoom, not the chart's own zoom out.
  view_->viewport()->installEventFilter(this);
  unmappedNote_->setWordWrap(true);
  unmappedNote_->setStyleSheet(QStringLiteral("color: #a04000;"));
  unmappedNote_->hide();

  auto* rangeRow = new QHBoxLayout;
  for (std::size_t i = 0; i < std::size(kRanges); ++i) {
    auto* button = new QPushButton(QString::fromUtf8(kRanges[i].text));
    button->setCheckable(true);
    // Eight of them share a row that a small screen keeps narrow: each may give up the style's
    // margin, never its text.
    button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + button->fontMetrics().height());
    rangeGroup_.addButton(button, static_cast<int>(i));
    ranges_.push_back(button);
    rangeRow->addWidget(button);
  }
  connect(&rangeGroup_, &QButtonGroup::idClicked, this, &CTrendDlg::chooseRange);
  rangeRow->addStretch();

  auto* side = new QVBoxLayout;
  side->addWidget(new QLabel(QStringLiteral("变量点")));
  side->addWidget(pointChoice_);
  auto* add = new QPushButton(QStringLiteral("添加"));
  side->addWidget(add);
  side->addWidget(chosen_);
  auto* remove = new QPushButton(QStringLiteral("移除"));
  side->addWidget(remove);
  // Beside the points rather than after the ranges, which leave no room for them on a small screen.
  side->addWidget(exportButton(this, QStringLiteral("导出 CSV…"), QStringLiteral("趋势.csv"), QStringLiteral("CSV (*.csv)"),
                               [this](const QString& path) { return exportCsv(path); }));
  side->addWidget(exportButton(this, QStringLiteral("导出 PNG…"), QStringLiteral("趋势.png"), QStringLiteral("PNG (*.png)"),
                               [this](const QString& path) { return exportPng(path); }));
  connect(add, &QPushButton::clicked, this, [this] {
    if (pointChoice_->currentIndex() >= 0) addPoint(pointChoice_->currentData().toInt());
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    if (const QListWidgetItem* item = chosen_->currentItem()) removePoint(item->data(Qt::UserRole).toInt());
  });

  auto* body = new QHBoxLayout;
  body->addWidget(view_, 1);
  body->addLayout(side);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(rangeRow);
  layout->addWidget(unmappedNote_);
  layout->addLayout(body, 1);

  fillPointList();
  control_.state().readings.since(UINT64_MAX, nextReading_);
  connect(&live_, &QTimer::timeout, this, &CTrendDlg::takeLiveReadings);
  ranges_[0]->setChecked(true);
  span_ = kRanges[0].span;
  pressNothingOnEnter(*this);
}

QString CTrendDlg::pointLabel(int point) const {
  const int pointCount = control_.state().config.snapshot()->pointCount;
  return pointCount > 0 ? QString::fromStdString(velmora::pointLabel(point, pointCount))
                        : QStringLiteral("Pos%1").arg(point + 1);
}

void CTrendDlg::fillPointList() {
  const auto config = control_.state().config.snapshot();
  const int count = config->concentratorCount * config->pointCount;
  for (int point = 0; point < count; ++point) pointChoice_->addItem(pointLabel(point), point);
}

CTrendDlg::Trace* CTrendDlg::traceOf(int point) { return findTrace(traces_, &Trace::point, point); }

CTrendDlg::Trace* CTrendDlg::traceOf(LinePoint where) { return findTrace(traces_, &Trace::where, where); }

HistoryLayout CTrendDlg::layout() const {
  const auto config = control_.state().config.snapshot();
  return {config->concentratorCount, config->pointCount};
}

bool CTrendDlg::addPoint(int point) {
  if (traceOf(point) || static_cast<int>(traces_.size()) >= kMostPoints) return false;
  // Known by its place on the line from here on: an index means another point in another layout.
  const LinePoint where = linePointOf(point, layout().points);
  Trace trace;
  trace.point = point;
  trace.where = where;
  trace.label = pointLabel(point);
  trace.colour = kColours[traces_.size() % std::size(kColours)];
  // What the line has read lately, also when history logging is off; the files' rows go before it.
  std::uint64_t ignored = 0;
  for (const ReadingFeed::Reading& reading : control_.state().readings.since(0, ignored))
    if (reading.linePoint() == where) appendLater(trace.samples, reading.time, reading.value);
  traces_.push_back(std::move(trace));
  points_.push_back(point);
  auto* item = new QListWidgetItem(traces_.back().label, chosen_);
  item->setData(Qt::UserRole, point);
  item->setForeground(traces_.back().colour);
  setWindowTitle(QStringLiteral("趋势 — ") + traces_.front().label);
  readHistoryOf(traces_.back());
  followPresent();
  return true;
}

void CTrendDlg::readHistoryOf(const Trace& trace) {
  ++historyReads_;
  reads_.start<TrendHistory>(
      this,
      [directory = historyDirectory_, where = trace.where, current = layout()] {
        return historySamples(directory, where, current);
      },
      [this, where = trace.where](TrendHistory history) {
        --historyReads_;
        takeHistory(where, std::move(history));
      });
}

bool CTrendDlg::banded() const { return t1_ - t0_ > kDay; }

void CTrendDlg::readHourlyOf(Trace& trace) {
  const bool covered = trace.hourlyFrom <= t0_ && trace.hourlyTo >= t1_;
  const bool fresh = !following_ || nowMs() - trace.hourlyReadAt < kHourlyFreshFor;
  if (trace.hourlyAsked || (covered && fresh)) return;
  trace.hourlyAsked = true;
  ++historyReads_;
  const std::int64_t from = t0_ - kHour, to = t1_ + kHour;  // the hours the view's ends cut into
  reads_.start<std::vector<HourlyStats>>(
      this,
      [directory = historyDirectory_, label = labelText(trace.where.concentrator, trace.where.point + 1), from, to] {
        return readHourlyRecords(directory, label, from / 1000, to / 1000);
      },
      [this, where = trace.where, from, to](std::vector<HourlyStats> hours) {
        --historyReads_;
        Trace* trace = traceOf(where);
        if (!trace) return;  // removed while records.db was read
        trace->hourly = std::move(hours);
        trace->hourlyFrom = from;
        trace->hourlyTo = to;
        trace->hourlyReadAt = nowMs();
        trace->hourlyAsked = false;
        redraw();
      });
}

void CTrendDlg::takeHistory(LinePoint where, TrendHistory history) {
  showUnmapped(history.unmapped);
  Trace* trace = traceOf(where);
  if (!trace) return;  // removed while its files were read
  // The readings taken meanwhile that the files do not hold yet follow their rows.
  for (std::size_t i = 0; i < trace->samples.times.size(); ++i)
    appendLater(history.samples, trace->samples.times[i], trace->samples.values[i]);
  trace->samples = std::move(history.samples);
  trace->firstRecordedHour = history.firstRecordedHour;
  followPresent();
}

void CTrendDlg::showUnmapped(const std::vector<HistoryStretch>& unmapped) {
  unmappedNote_->setVisible(!unmapped.empty());
  if (unmapped.empty()) return;
  QString text = QStringLiteral("集中器数或变量点数改过，%1 的历史数据无法确定属于哪个变量点，未绘制")
                     .arg(stretchText(unmapped.front()));
  if (unmapped.size() > 1) text += QStringLiteral("（共 %1 段）").arg(unmapped.size());
  unmappedNote_->setText(text + QStringLiteral("。"));
}

void CTrendDlg::removePoint(int point) {
  Trace* trace = traceOf(point);
  if (!trace) return;
  removeSeriesOf(*trace);
  traces_.erase(traces_.begin() + (trace - traces_.data()));
  points_.erase(std::find(points_.begin(), points_.end(), point));
  for (int row = 0; row < chosen_->count(); ++row)
    if (chosen_->item(row)->data(Qt::UserRole).toInt() == point) {
      delete chosen_->takeItem(row);
      break;
    }
  redraw();
}

void CTrendDlg::chooseRange(int index) {
  if (kRanges[index].span == kCustomSpan) return chooseCustomRange();
  earlier_.push_back(currentView());
  range_ = index;  // the group has checked its button already
  span_ = kRanges[index].span;
  following_ = true;
  followPresent();
}

void CTrendDlg::chooseCustomRange() {
  QDialog ask(this);
  ask.setWindowTitle(QStringLiteral("自定义时间范围"));
  auto* from = new QDateTimeEdit(QDateTime::fromMSecsSinceEpoch(t0_));
  auto* to = new QDateTimeEdit(QDateTime::fromMSecsSinceEpoch(t1_));
  for (QDateTimeEdit* edit : {from, to}) {
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  const auto checkOrder = [=] { buttons->button(QDialogButtonBox::Ok)->setEnabled(from->dateTime() < to->dateTime()); };
  connect(from, &QDateTimeEdit::dateTimeChanged, &ask, checkOrder);
  connect(to, &QDateTimeEdit::dateTimeChanged, &ask, checkOrder);
  connect(buttons, &QDialogButtonBox::accepted, &ask, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
  auto* form = new QFormLayout(&ask);
  form->addRow(QStringLiteral("从"), from);
  form->addRow(QStringLiteral("到"), to);
  form->addRow(buttons);
  if (ask.exec() == QDialog::Accepted) return showCustomRange(from->dateTime().toMSecsSinceEpoch(), to->dateTime().toMSecsSinceEpoch());
  checkRange(range_);  // the button the operator left
}

void CTrendDlg::showCustomRange(std::int64_t t0, std::int64_t t1) {
  earlier_.push_back(currentView());
  checkRange(static_cast<int>(TrendRange::Custom));
  t0_ = t0;
  t1_ = t1;
  span_ = t1 - t0;
  following_ = false;
  redraw();
}

CTrendDlg::View CTrendDlg::currentView() const { return {t0_, t1_, span_, following_, range_}; }

void CTrendDlg::checkRange(int index) {
  range_ = index;
  if (index >= 0) return ranges_.at(static_cast<std::size_t>(index))->setChecked(true);
  rangeGroup_.setExclusive(false);
  for (QPushButton* button : ranges_) button->setChecked(false);
  rangeGroup_.setExclusive(true);
}

void CTrendDlg::goBack() {
  if (earlier_.empty()) return;
  const View view = earlier_.back();
  earlier_.pop_back();
  t0_ = view.t0;
  t1_ = view.t1;
  span_ = view.span;
  following_ = view.following;
  checkRange(view.range);
  followPresent();
}

std::int64_t CTrendDlg::newestReading() const {
  std::int64_t newest = std::numeric_limits<std::int64_t>::min();
  for (const Trace& trace : traces_)
    if (!trace.samples.times.empty()) newest = std::max(newest, trace.samples.times.back());
  return newest == std::numeric_limits<std::int64_t>::min() ? nowMs() : newest;
}

void CTrendDlg::followPresent() {
  if (!following_) return redraw();
  std::int64_t first = std::numeric_limits<std::int64_t>::max();
  for (const Trace& trace : traces_) {
    if (!trace.samples.times.empty()) first = std::min(first, trace.samples.times.front());
    // records.db reaches back beyond the files as far as the archive did; within the files' first
    // hour, their first reading is where the history begins.
    const bool recordedBefore = trace.firstRecordedHour && (trace.samples.times.empty() ||
                                                            *trace.firstRecordedHour + kHour <= trace.samples.times.front());
    if (recordedBefore) first = std::min(first, *trace.firstRecordedHour);
  }
  t1_ = std::max(nowMs(), newestReading());
  if (span_ > 0) {
    t0_ = t1_ - span_;
  } else {
    // The whole history, however short; an hour where there is none.
    t0_ = first > t1_ ? t1_ - kHour : std::min(first, t1_ - kShortestAll);
  }
  redraw();
}

void CTrendDlg::zoomed(const QDateTime& from, const QDateTime& to) {
  if (redrawing_) return;
  earlier_.push_back(currentView());
  // The operator chose a stretch of time. One that reaches the newest reading, give or take a
  // pixel or two, goes on with the present as readings come in; any other stays where it is.
  following_ = to.toMSecsSinceEpoch() >= newestReading() - (t1_ - t0_) / 100;
  t0_ = from.toMSecsSinceEpoch();
  t1_ = to.toMSecsSinceEpoch();
  span_ = t1_ - t0_;
  checkRange(-1);
  // The chart is still inside its zoom, which goes on with the series it has: they may be replaced
  // only once it has returned.
  if (!redrawQueued_) {
    redrawQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          redrawQueued_ = false;
          redraw();
        },
        Qt::QueuedConnection);
  }
}

void CTrendDlg::takeLiveReadings() {
  bool added = false;
  for (const ReadingFeed::Reading& reading : control_.state().readings.since(nextReading_, nextReading_))
    if (Trace* trace = traceOf(reading.linePoint()))
      added |= appendLater(trace->samples, reading.time, reading.value);
  if (added) followPresent();
}

void CTrendDlg::redraw() {
  redrawing_ = true;
  // Beyond a day the hour matters more than the second, and the year may change within the view.
  timeAxis_->setFormat(banded() ? QStringLiteral("yyyy-MM-dd<br>HH:mm") : QStringLiteral("MM-dd<br>HH:mm:ss"));
  timeAxis_->setRange(QDateTime::fromMSecsSinceEpoch(t0_), QDateTime::fromMSecsSinceEpoch(t1_));
  for (Trace& trace : traces_) drawTrace(trace);
  drawLimits();
  redrawing_ = false;
}

void CTrendDlg::removeSeriesOf(Trace& trace) {
  for (QLineSeries* line : trace.lines) {
    chart_->removeSeries(line);
    delete line;
  }
  for (QAreaSeries* band : trace.bands) {
    chart_->removeSeries(band);
    delete band;
  }
  trace.lines.clear();
  trace.bands.clear();
}

void CTrendDlg::addLine(Trace& trace, const QList<QPointF>& points) {
  auto* line = new QLineSeries;
  line->setName(trace.label);
  line->setColor(trace.colour);
  line->replace(points);
  chart_->addSeries(line);
  line->attachAxis(timeAxis_);
  line->attachAxis(valueAxis_);
  // One entry in the legend for each point, however many gaps break its line.
  if (!trace.lines.empty())
    for (QLegendMarker* marker : chart_->legend()->markers(line)) marker->setVisible(false);
  trace.lines.push_back(line);
}

void CTrendDlg::drawBands(Trace& trace) {
  readHourlyOf(trace);
  const int columns = std::max(100, static_cast<int>(chart_->plotArea().width()));
  for (const std::vector<BandColumn>& columnsOfBand : bandForDrawing(trace.hourly, t0_, t1_, columns)) {
    auto* upper = new QLineSeries;
    auto* lower = new QLineSeries;
    QList<QPointF> means;
    for (const BandColumn& column : columnsOfBand) {
      upper->append(column.time, column.high);
      lower->append(column.time, column.low);
      means.append({column.time, column.mean});
    }
    auto* band = new QAreaSeries(upper, lower);
    upper->setParent(band);
    lower->setParent(band);
    QColor fill = trace.colour;
    fill.setAlpha(60);
    band->setBrush(fill);
    band->setPen(QPen(fill, 1));
    chart_->addSeries(band);
    band->attachAxis(timeAxis_);
    band->attachAxis(valueAxis_);
    for (QLegendMarker* marker : chart_->legend()->markers(band)) marker->setVisible(false);
    trace.bands.push_back(band);
    addLine(trace, means);
  }
}

void CTrendDlg::drawTrace(Trace& trace) {
  removeSeriesOf(trace);
  if (banded()) return drawBands(trace);
  const int columns = std::max(100, static_cast<int>(chart_->plotArea().width()));
  for (const std::vector<QPointF>& points : decimateForDrawing(trace.samples, t0_, t1_, columns, pauseThreshold(trace.samples)))
    addLine(trace, QList<QPointF>(points.begin(), points.end()));
}

void CTrendDlg::drawLimits() {
  for (QLineSeries* line : limitLines_) {
    chart_->removeSeries(line);
    delete line;
  }
  limitLines_.clear();
  const auto config = control_.state().config.snapshot();
  const double lower = config->lowerLimit;
  const double upper = config->upperLimit;
  double low = std::min(lower, upper), high = std::max(lower, upper);
  const auto widen = [&](const QLineSeries& line) {
    for (const QPointF& point : line.points()) {
      low = std::min(low, point.y());
      high = std::max(high, point.y());
    }
  };
  for (const Trace& trace : traces_) {
    for (const QLineSeries* line : trace.lines) widen(*line);
    for (const QAreaSeries* band : trace.bands) {
      widen(*band->upperSeries());
      widen(*band->lowerSeries());
    }
  }
  const double margin = std::max(1.0, (high - low) * 0.05);
  setValueRange(low - margin, high + margin);
  for (const auto& [name, value] : {std::pair{QStringLiteral("下限"), lower}, {QStringLiteral("上限"), upper}}) {
    auto* line = new QLineSeries;
    line->setName(QStringLiteral("%1 %2").arg(name).arg(value));
    QPen pen(QColor(120, 120, 120));
    pen.setStyle(Qt::DashLine);
    pen.setWidth(2);
    line->setPen(pen);
    line->append(static_cast<double>(t0_), value);
    line->append(static_cast<double>(t1_), value);
    chart_->addSeries(line);
    line->attachAxis(timeAxis_);
    line->attachAxis(valueAxis_);
    limitLines_.push_back(line);
  }
}

void CTrendDlg::fitTimeTicks(const QRectF& plotArea) {
  // As many times as the width holds whole, with a gap of half a label between them; a label is as
  // wide as the longer of its two lines.
  const QFontMetricsF metrics(timeAxis_->labelsFont());
  double widest = 0;
  for (const QString& line : QDateTime::currentDateTime().toString(timeAxis_->format()).split(QStringLiteral("<br>")))
    widest = std::max(widest, metrics.horizontalAdvance(line));
  const double label = widest * 1.5;
  timeAxis_->setTickCount(std::clamp(static_cast<int>(plotArea.width() / label) + 1, 2, kMostTimeTicks));
}

void CTrendDlg::setValueRange(double low, double high) {
  const double step = roundStep(high - low);
  const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
  valueAxis_->setTickInterval(step);
  valueAxis_->setLabelFormat(QStringLiteral("%.") + QString::number(decimals) + QStringLiteral("f"));
  valueAxis_->setRange(std::floor(low / step) * step, std::ceil(high / step) * step);
}

int CTrendDlg::drawnBands(int point) const {
  const Trace* trace = findTrace(traces_, &Trace::point, point);
  return trace ? static_cast<int>(trace->bands.size()) : 0;
}

int CTrendDlg::drawnPoints(int point) const {
  int count = 0;
  if (const Trace* trace = findTrace(traces_, &Trace::point, point))
    for (const QLineSeries* line : trace->lines) count += static_cast<int>(line->count());
  return count;
}

bool CTrendDlg::exportCsv(const QString& path) const {
  // Every second of the range that any chosen point has a reading for, in History.csv's form.
  std::vector<std::int64_t> seconds;
  for (const Trace& trace : traces_)
    for (const std::int64_t time : trace.samples.times)
      if (time >= t0_ && time <= t1_) seconds.push_back(time / 1000);
  std::sort(seconds.begin(), seconds.end());
  seconds.erase(std::unique(seconds.begin(), seconds.end()), seconds.end());

  QStringList header{QStringLiteral("Time")};
  for (const Trace& trace : traces_) header << trace.label;
  std::string text = csvLine(header);
  std::vector<float> row(traces_.size());
  for (const std::int64_t second : seconds) {
    for (std::size_t i = 0; i < traces_.size(); ++i) {
      const TrendSamples& samples = traces_[i].samples;
      const auto at = std::lower_bound(samples.times.begin(), samples.times.end(), second * 1000);
      const bool found = at != samples.times.end() && *at / 1000 == second;
      row[i] = found ? samples.values[static_cast<std::size_t>(at - samples.times.begin())]
                     : std::numeric_limits<float>::quiet_NaN();
    }
    text += historyRow(row, static_cast<std::time_t>(second));
  }
  return saveCsv(path, text);
}

bool CTrendDlg::exportPng(const QString& path) { return view_->grab().save(path, "PNG"); }

void CTrendDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  live_.start(1000);
  followPresent();
}

bool CTrendDlg::eventFilter(QObject* watched, QEvent* event) {
  const bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
  const bool release = event->type() == QEvent::MouseButtonRelease;
  if (watched != view_->viewport() || !(press || release) ||
      static_cast<QMouseEvent*>(event)->button() != Qt::RightButton)
    return QDialog::eventFilter(watched, event);
  if (release) goBack();
  return true;
}

void CTrendDlg::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  live_.stop();
}

}  // namespace velmora::ui
