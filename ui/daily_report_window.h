#pragma once

#include <QDateEdit>
#include <QDialog>
#include <QLabel>
#include <QPagedPaintDevice>
#include <QPushButton>
#include <QTableWidget>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "reports/daily_report.h"
#include "ui/background_reads.h"

namespace velmora::ui {

// A day's report with what heads it: the line's name (线路名称, the program's where it has none).
struct ReportOfDay {
  DailyReport report;
  std::string lineName;
  std::error_code error;  // of the read: the report is empty then
};

// The report on pages of `device` (a PDF writer, a printer), begun and ended here: on each the heading
// with the line, the day and the limits, the table's header and as many rows as fit, and
// "第 n 页 / 共 m 页" at the foot. The PDF and the print share it, so they are the same pages.
void paintDailyReport(QPagedPaintDevice& device, const ReportOfDay& report);

// The daily report (日报表) window: a day to choose, yesterday to start with; the day's figures of every
// point, read by BackgroundReads, never on the UI thread, and shown once read; exported as CSV or PDF,
// or printed. The limits are those in force when the day is read.
// Threads: the UI thread only.
class CDailyReportDlg : public QDialog {
 public:
  // What the report is counted by as the line is set now, and config.ini, where the line's name is.
  // Both are called on the reading thread.
  using BasisOf = std::function<std::pair<ReportLimits, HistoryLayout>()>;

  CDailyReportDlg(QWidget* parent, BackgroundReads& reads, std::filesystem::path directory,
                  std::filesystem::path settingsPath, BasisOf basis);

  bool exportCsv(const QString& path) const;
  bool exportPdf(const QString& path) const;
  // Asks for a printer, and prints there.
  void print();

  // Whether the report of the day chosen is still being read.
  bool reading() const { return readsPending_ > 0; }
  const ReportOfDay& shown() const { return shown_; }

  QDateEdit& dayChooser() { return *day_; }
  QLabel& heading() { return *heading_; }
  QTableWidget& table() { return *table_; }
  QPushButton& csvButton() { return *csv_; }
  QPushButton& pdfButton() { return *pdf_; }
  QPushButton& printButton() { return *print_; }
  QPushButton& closeButton() { return *close_; }

 private:
  ReportDay chosenDay() const;
  void readChosenDay();
  void showReport(ReportOfDay report);
  QString suggestedName(const char* extension) const;

  BackgroundReads& reads_;
  std::filesystem::path directory_;
  std::filesystem::path settingsPath_;
  BasisOf basis_;
  ReportOfDay shown_;
  int readsPending_ = 0;
  QDateEdit* day_;
  QLabel* heading_;
  QTableWidget* table_;
  QPushButton* csv_;
  QPushButton* pdf_;
  QPushButton* print_;
  QPushButton* close_;
};

}  // namespace velmora::ui
