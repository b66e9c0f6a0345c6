#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <cstdint>

#include "line/line_statistics.h"
#include "line/traffic_log.h"

namespace velmora::ui {

// The line diagnostics window: the counters of each concentrator and of the line, and the last
// frames on the line. It only reads the core, but for its reset and clear buttons; it wakes once a
// second while it is shown and not at all while it is closed.
class CLineDiagDlg : public QDialog {
 public:
  CLineDiagDlg(QWidget* parent, LineStatistics& statistics, TrafficLog& traffic);

  // Takes the counters and the frames recorded since the last time (unless paused) into the view.
  void refresh();
  // Writes the frames in view as UTF-8 text, a line a frame; tells the operator when it cannot.
  bool saveTo(const QString& path);

  QTableWidget& countersTable() { return *counters_; }
  QLabel& bytesLabel() { return *bytes_; }
  QPushButton& resetButton() { return *reset_; }
  QTableWidget& trafficTable() { return *traffic_; }
  QPushButton& pauseButton() { return *pause_; }
  QPushButton& clearButton() { return *clear_; }
  QPushButton& saveButton() { return *save_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* createCounters();
  QWidget* createTraffic();
  void showCounters();
  void takeNewFrames();
  void appendFrames(const std::vector<TrafficFrame>& frames);
  void resetCounters();
  void clearTraffic();
  QString shownFramesText() const;
  void askAndSave();

  LineStatistics& statistics_;
  TrafficLog& log_;
  std::uint64_t nextFrame_ = 0;
  QTimer timer_;
  QTableWidget* counters_ = nullptr;
  QLabel* bytes_ = nullptr;
  QPushButton* reset_ = nullptr;
  QTableWidget* traffic_ = nullptr;
  QPushButton* pause_ = nullptr;
  QPushButton* clear_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace velmora::ui
