#pragma once

#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <filesystem>
#include <vector>

#include "alarms/alarm_log.h"

namespace velmora::ui {

// The alarm window: the current alarms first, the unacknowledged marked, to acknowledge one or all;
// then the journal, newest first, filtered by point and by a range of days, exported as CSV as
// shown. It reads once a second while it is shown.
class CAlarmDlg : public QDialog {
 public:
  CAlarmDlg(QWidget* parent, AlarmLog& alarms, std::filesystem::path directory, int pointCount);

  void refresh();
  bool exportCsv(const QString& path) const;

  QTableWidget& currentTable() { return *current_; }
  QTableWidget& journalTable() { return *journal_; }
  QPushButton& acknowledgeButton() { return *acknowledge_; }
  QPushButton& acknowledgeAllButton() { return *acknowledgeAll_; }
  QComboBox& pointFilter() { return *pointFilter_; }
  QDateEdit& fromDay() { return *from_; }
  QDateEdit& toDay() { return *to_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void showCurrent();
  // 确认 for a selected alarm that awaits it, 全部确认 while any does.
  void enableAcknowledgement();
  void showJournal();
  std::vector<AlarmEvent> journalShown() const;
  // The journal as read when its files last changed size: read again only then, not every second.
  const std::vector<AlarmEvent>& journal() const;

  AlarmLog& alarms_;
  std::filesystem::path directory_;
  int pointCount_;
  QTableWidget* current_;
  QTableWidget* journal_;
  QPushButton* acknowledge_;
  QPushButton* acknowledgeAll_;
  QComboBox* pointFilter_;
  QDateEdit* from_;
  QDateEdit* to_;
  QTimer ticker_;
  mutable std::vector<AlarmEvent> journalRead_;
  mutable std::pair<std::uintmax_t, std::uintmax_t> journalSizes_{~std::uintmax_t{0}, 0};
};

}  // namespace velmora::ui
