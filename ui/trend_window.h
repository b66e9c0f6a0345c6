#pragma once

#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QDialog>
#include <QListWidget>
#include <QPointF>
#include <QPushButton>
#include <QTimer>
#include <QtCharts/QAreaSeries>
#include <QtCharts/QChartView>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "line/acquisition_control.h"
#include "records/history_layout.h"
#include "records/history_reader.h"
#include "records/hourly_records.h"
#include "ui/background_reads.h"

namespace velmora::ui {

// One point's readings over time: milliseconds since the epoch, NaN for no reading.
struct TrendSamples {
  std::vector<std::int64_t> times;
  std::vector<float> values;
};

// A point's readings from the history files, and where rows could be no one's for certain.
struct TrendHistory {
  TrendSamples samples;
  std::vector<HistoryStretch> unmapped;
  std::optional<std::int64_t> firstRecordedHour;  // ms: records.db's first hour of the point, for 全部
};

// What to draw of `samples` between t0 and t1 (ms) on `columns` pixel columns: for each column the
// first, lowest, highest and last reading, in time order, so that a peak of one sample survives.
// A NaN, or a pause longer than `longestStepMs` with no reading, ends a line: a gap, never a zero.
// Longer than this without a reading is a pause in acquisition, drawn as a gap: three of the point's
// usual steps, so that a missed turn or two still join while a stop of half a minute does not.
std::int64_t pauseThreshold(const TrendSamples& samples);

std::vector<std::vector<QPointF>> decimateForDrawing(const TrendSamples& samples, std::int64_t t0, std::int64_t t1,
                                                     int columns, std::int64_t longestStepMs);

// One pixel column of a point's hourly statistics (ms since the epoch, values in ℃): the lowest
// minimum, the highest maximum and the mean of the hours it holds.
struct BandColumn {
  double time, low, high, mean;
  bool operator==(const BandColumn&) const = default;
};

// What to draw of a point's hourly statistics between t0 and t1 (ms) on `columns` pixel columns, as
// bands of its range with the mean through them. An hour without a reading, or an hour missing, ends
// a band: a gap, where nothing was heard or nothing was running.
std::vector<std::vector<BandColumn>> bandForDrawing(std::span<const HourlyStats> hours, std::int64_t t0,
                                                    std::int64_t t1, int columns);

// The range buttons, in their order.
enum class TrendRange { Hour, EightHours, Day, Week, Month, Year, Custom, All };

// The trend window: up to eight points from History-old.csv and History.csv, continued live from
// the running acquisition, with the limits as lines. Ranges of 1, 8 and 24 hours, 7 and 30 days, a
// year, one of the operator's own (自定义) or all; a drag with the mouse zooms into a stretch of time,
// and a right click goes back to the view before. Up to a day the readings are drawn; beyond it
// records.db's hourly statistics, as a band from each hour's minimum to its maximum with the mean.
// A point is followed by its place on the line, so that after a change of layout neither its
// history nor its live readings are another point's; history that cannot be placed for certain is
// left out, and a line above the chart says so. The range on screen exports as CSV and as PNG.
// The files, up to 2 x 10 MiB, are read by BackgroundReads, never on the UI thread: a point shows
// its live readings at once and its history once read; a window closed meanwhile never gets it.
class CTrendDlg : public QDialog {
 public:
  static constexpr int kMostPoints = 8;

  CTrendDlg(QWidget* parent, AcquisitionControl& control, BackgroundReads& reads,
            std::filesystem::path historyDirectory = ".");

  // Adds a point by its index from 0 (History.csv's column minus one); false when it is there
  // already or eight are shown. Its history follows when read.
  bool addPoint(int point);
  void removePoint(int point);
  const std::vector<int>& points() const { return points_; }

  // Takes what the line has read since, and redraws if the range follows the present.
  void takeLiveReadings();

  bool exportCsv(const QString& path) const;
  bool exportPng(const QString& path);

  // Whether the history of a point added is still being read.
  bool readingHistory() const { return historyReads_ > 0; }

  QChartView& chartView() { return *view_; }
  QPushButton& rangeButton(TrendRange range) { return *ranges_.at(static_cast<std::size_t>(range)); }
  // What 自定义 shows, as its dialog sets it.
  void showCustomRange(std::int64_t t0, std::int64_t t1);
  QValueAxis& valueAxis() { return *valueAxis_; }
  // Says where history could not be placed; hidden while all could.
  QLabel& unmappedNote() { return *unmappedNote_; }
  // The readings shown for a point, after decimation: the points of all its lines (of its means,
  // over more than a day).
  int drawnPoints(int point) const;
  // The bands drawn for a point over more than a day.
  int drawnBands(int point) const;
  std::pair<std::int64_t, std::int64_t> shownRange() const { return {t0_, t1_}; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Trace {
    int point = 0;  // as added, in the layout of then
    LinePoint where;
    QString label;
    TrendSamples samples;
    QColor colour;
    std::vector<QLineSeries*> lines;
    std::vector<QAreaSeries*> bands;
    std::vector<HourlyStats> hourly;    // from records.db, for views beyond a day
    std::int64_t hourlyFrom = 0, hourlyTo = 0;  // what `hourly` covers, ms
    std::int64_t hourlyReadAt = 0;      // ms; the present hour goes on counting
    bool hourlyAsked = false;
    std::optional<std::int64_t> firstRecordedHour;  // ms
  };

  // What is on screen, to go back to.
  struct View {
    std::int64_t t0, t1, span;
    bool following;
    int range;  // the range button checked; -1 for none
  };

  HistoryLayout layout() const;
  void readHistoryOf(const Trace& trace);
  bool banded() const;
  void readHourlyOf(Trace& trace);
  void chooseCustomRange();
  void removeSeriesOf(Trace& trace);
  void addLine(Trace& trace, const QList<QPointF>& points);
  void drawBands(Trace& trace);
  void takeHistory(LinePoint where, TrendHistory history);
  void showUnmapped(const std::vector<HistoryStretch>& unmapped);
  void chooseRange(int index);
  View currentView() const;
  void checkRange(int index);
  void goBack();
  std::int64_t newestReading() const;  // of the points shown; now where there is none
  void followPresent();
  void zoomed(const QDateTime& from, const QDateTime& to);
  void redraw();
  void drawTrace(Trace& trace);
  void drawLimits();
  void setValueRange(double low, double high);
  void fitTimeTicks(const QRectF& plotArea);
  QString pointLabel(int point) const;
  void fillPointList();
  Trace* traceOf(int point);
  Trace* traceOf(LinePoint where);

  AcquisitionControl& control_;
  BackgroundReads& reads_;
  std::filesystem::path historyDirectory_;
  std::vector<int> points_;
  std::vector<Trace> traces_;
  QChart* chart_;
  QChartView* view_;
  QDateTimeAxis* timeAxis_;
  QValueAxis* valueAxis_;
  std::vector<QLineSeries*> limitLines_;
  std::vector<QPushButton*> ranges_;
  QButtonGroup rangeGroup_;
  QComboBox* pointChoice_;
  QListWidget* chosen_;
  QLabel* unmappedNote_;
  QTimer live_;
  std::uint64_t nextReading_ = 0;
  int historyReads_ = 0;
  std::int64_t t0_ = 0, t1_ = 0;
  std::int64_t span_ = 0;  // of the range shown in ms; 0 for all
  bool following_ = true;  // the range ends at the present
  int range_ = 0;  // the range button checked; -1 for none
  std::vector<View> earlier_;
  bool redrawing_ = false;
  bool redrawQueued_ = false;
};

}  // namespace velmora::ui
