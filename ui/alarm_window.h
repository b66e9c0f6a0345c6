#pragma once

#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <vector>

#include "alarms/alarm_log.h"
#include "ui/background_reads.h"

namespace velmora::ui {

// The alarm window: the current alarms first, the unacknowledged marked, to acknowledge one or all;
// then the journal, newest first, filtered by point and by a range of days, exported as CSV as
// shown. It looks once a second while it is shown; the journal's files, read again whenever their
// sizes change, are read by BackgroundReads, never on the UI thread, and shown once read.
class CAlarmDlg : public QDialog {
 public:
  CAlarmDlg(QWidget* parent, AlarmLog& alarms, BackgroundReads& reads, std::filesystem::path directory,
            int pointCount);

  // Shows the alarms as they are now; the journal once read anew, when its files have changed.
  void refresh();
  bool exportCsv(const QString& path) const;

  // Whether the journal shown is the files as they are now: no read pending, no change since.
  bool journalUpToDate() const;

  QTableWidget& currentTable() { return *current_; }
  QTableWidget& journalTable() { return *journal_; }
  QPushButton& acknowledgeButton() { return *acknowledge_; }
  QPushButton& acknowledgeAllButton() { return *acknowledgeAll_; }
  QComboBox& pointFilter() { return *pointFilter_; }
  QDateEdit& fromDay() { return *from_; }
  QDateEdit& toDay() { return *to_; }

  // After an acknowledgement made here, once the list shows it.
  std::function<void()> acknowledged;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void showCurrent();
  void showAcknowledged();
  bool awaitsAcknowledgement(int row) const;
  // 确认 for a selected alarm that awaits it, 全部确认 while any does.
  void enableAcknowledgement();
  void showJournal();
  std::vector<AlarmEvent> journalShown() const;
  // Starts reading the journal when its files have changed size since the last read, unless a read
  // is going on: when that one is taken, the sizes are looked at again.
  void readJournalIfChanged();
  void takeJournal(std::vector<AlarmEvent> events);
  std::pair<std::uintmax_t, std::uintmax_t> journalSizes() const;

  AlarmLog& alarms_;
  BackgroundReads& reads_;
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
  // The journal as last read, the sizes of its files then, and their sizes when the read going on began.
  std::vector<AlarmEvent> journalEvents_;
  std::pair<std::uintmax_t, std::uintmax_t> journalReadSizes_{~std::uintmax_t{0}, 0};
  std::pair<std::uintmax_t, std::uintmax_t> readingSizes_;
  bool readingJournal_ = false;
};

}  // namespace velmora::ui
