#pragma once

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "line/acquisition_control.h"
#include "publishing/publisher.h"
#include "ui/alarm_window.h"
#include "ui/background_reads.h"
#include "ui/daily_report_window.h"
#include "ui/line_diagnostics.h"
#include "ui/pages.h"
#include "ui/point_picker.h"
#include "ui/settings_pages.h"
#include "ui/status_strip.h"
#include "ui/trend_window.h"
#include "ui/ui_tasks.h"

namespace velmora::ui {

// The main window: five command buttons, the banner, two frames and the page host with its four
// pages, stretched to the screen at start-up. It holds the acquisition and is its window system.
class CVelmoraDlg : public QDialog, public AcquisitionHost {
 public:
  explicit CVelmoraDlg(AcquisitionOptions options = AcquisitionOptions());
  ~CVelmoraDlg() override;

  // The start-up sequence, window steps and acquisition steps in their order.
  void OnInitDialog();

  void OnAcquisitionSettings();
  void OnCommunicationSettings();
  void OnDataAcquisition();
  void ShowPage(QWidget* page);
  void OnAbout();
  // The line diagnostics, modeless: counters and traffic, beside the window.
  void OnLineDiagnostics();
  // The trend of a point, by its index from 0: a new window, or one more point in the open one.
  void OnTrend(int point);
  // The alarms, modeless: current ones to acknowledge, and the journal.
  void OnAlarms();
  // The daily report, modeless: a day's figures of every point, to export or print.
  void OnDailyReport();

  // AcquisitionHost
  void showMessage(const std::string& caption, const std::string& text) override;
  void showNotice(NoticeSubject subject, const std::string& caption, const std::string& text,
                  const std::string& detail) override;
  void showConcentratorMessage(int address, const std::string& caption, const std::string& text) override;
  void postToUi(std::function<void()> task) override;
  void refreshDataPage() override;
  void showDataPage() override;
  void setStartStopText(const std::string& text) override;
  void requestClose() override;
  void serialLinkChanged(bool connected) override;

  AcquisitionControl& control() { return control_; }
  CPageSample& dataPage() { return *dataPage_; }
  CPageSetup& setupPage() { return *setupPage_; }
  CPageCom& comPage() { return *comPage_; }
  QPushButton& button(int id);
  QLabel& banner() { return *banner_; }
  QWidget& pageHost() { return *pageHost_; }
  CStatusStrip& statusStrip() { return *statusStrip_; }
  CLineDiagDlg* diagnostics() { return diagnostics_; }
  CTrendDlg* trend() { return trend_; }
  CAlarmDlg* alarmWindow() { return alarmWindow_; }
  CDailyReportDlg* dailyReport() { return dailyReport_; }
  float scaleX() const { return scaleX_; }
  float scaleY() const { return scaleY_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  // The grid's context menu, asked for by the mouse, the menu key or Shift+F10.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void createControls();
  void stretchToScreen();
  void refitFrame();
  void OnSize(int width, int height);
  void scaleFontsAndGrid(QSize client);
  void addWindowCommands(QMenu& menu);
  // The configured point a grid cell stands for.
  std::optional<int> pointAt(const QModelIndex& cell);
  // The trend first and the window's commands, at `at` on the screen, or at `cell` when null.
  void showGridMenu(const QModelIndex& cell, QPoint at);
  // Opens the trend of the point the operator picks, `preselected` chosen to start with.
  void pickTrendPoint(int preselected);
  void openNotice(NoticeSubject subject, const QString& caption, const QString& text, const QString& detail);

  UiTasks uiTasks_;  // first: the line's and the publisher's threads post to it until they are joined
  AcquisitionControl control_;
  std::unique_ptr<Publisher> publisher_;  // when config.ini names a broker
  BackgroundReads reads_;                 // the trend and alarm windows' file reads
  DialogUnits units_;
  std::vector<QWidget*> children_;     // in the template's order
  std::vector<QPushButton*> buttons_;  // 1001 to 1005
  QLabel* banner_ = nullptr;
  QWidget* pageHost_ = nullptr;
  CStatusStrip* statusStrip_ = nullptr;
  CLineDiagDlg* diagnostics_ = nullptr;  // made when first asked for
  QPointer<CTrendDlg> trend_;            // gone when closed
  CAlarmDlg* alarmWindow_ = nullptr;     // made when first asked for
  QPointer<CDailyReportDlg> dailyReport_;  // gone when closed
  CPageCom* comPage_ = nullptr;
  CPageSample* dataPage_ = nullptr;
  CPageSetup* setupPage_ = nullptr;
  std::atomic<bool> refreshQueued_{false};
  QSize refClient_;
  std::map<NoticeSubject, QPointer<QMessageBox>> notices_;  // the box each subject has open
  std::map<int, QPointer<QMessageBox>> concentratorBoxes_;  // by address, while open
  QMargins fittedMargins_;  // of the window manager's frame, when the window was last fitted
  float scaleX_ = 1.0f;
  float scaleY_ = 1.0f;
};

}  // namespace velmora::ui
