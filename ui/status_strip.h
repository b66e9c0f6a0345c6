#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>
#include <array>

#include "line/acquisition_control.h"

namespace velmora::ui {

// The line's health at a glance, along the bottom of the main window on every page: the port and
// its state, whether acquisition runs, and how each configured concentrator has been heard of
// late, in a mark and a word as well as a colour; rows and records that wait in memory for a disk that
// refuses them, until they are out; how far records.db is counted again, while it is. Tooltips give the counters. It reads the core and changes nothing.
class CStatusStrip : public QWidget {
 public:
  CStatusStrip(QWidget* parent, AcquisitionControl& control);

  // What the core says now. Once a second while acquisition runs or rows wait, and whenever the
  // window hears of a change of the line or of acquisition.
  void refresh();

  QLabel& lineLabel() { return *line_; }
  QLabel& acquisitionLabel() { return *acquisition_; }
  QLabel& alarmLabel() { return *alarms_; }
  QLabel& waitingLabel() { return *waiting_; }
  QProgressBar& rebuildBar() { return *rebuilding_; }
  QLabel& concentratorLabel(int address) { return *concentrators_.at(static_cast<std::size_t>(address - 1)); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString lineText() const;
  void showConcentrator(QLabel& label, int address, const ConcentratorStats& stats, bool configured);
  void showAlarms();
  // Whether anything waits in memory; the strip keeps refreshing until it is out.
  bool showWaiting();
  // Whether records.db is being counted again, or may be: the strip keeps refreshing until it is done.
  bool showRebuild();
  // The largest font, up to most of the strip's height, in which every text shown is whole.
  void fitTexts();
  int widthOf(const QFont& font) const;

  AcquisitionControl& control_;
  QLabel* line_;
  QLabel* acquisition_;
  QLabel* alarms_;
  QLabel* waiting_;
  QProgressBar* rebuilding_;
  std::size_t unacknowledgedSeen_ = 0;  // for the bell: it sounds when there are more
  std::array<QLabel*, kMaxConcentrators> concentrators_;
  QTimer ticker_;
};

}  // namespace velmora::ui
