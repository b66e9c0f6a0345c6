#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <functional>
#include <vector>

#include "line/acquisition_control.h"
#include "ui/pages.h"

namespace velmora::ui {

// A settings page: Enter and Esc do nothing here, rather than saving, hiding the page or ending
// the program.
class SettingsPage : public TemplatePage {
 public:
  using TemplatePage::TemplatePage;

  // The group box and the controls that take the window's fonts at start-up.
  virtual QGroupBox& groupBox() = 0;
  virtual std::vector<QWidget*> fontControls() = 0;

  // The window's fonts, scaled with its size, the controls' smaller where a text would be cut; radio
  // and check marks grow with their texts.
  void applyFonts(const QFont& controlFont, const QFont& groupFont);

  // Called after the operator has changed what the line or acquisition is: a port opened or
  // closed, a concentrator count chosen, settings saved.
  std::function<void()> changed;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void setControlFont(const QFont& font);
  void tellChanged();
  QLabel* label(const char* text, int x, int y, int width, int height);
};

// A port list that lists the ports anew each time it drops down.
class PortList : public QComboBox {
 public:
  std::function<void()> beforeDropDown;

 protected:
  void showPopup() override;
};

// The communication page: the port, its baud rate and parity, opened and closed by the operator.
class CPageCom : public SettingsPage {
 public:
  CPageCom(QWidget* host, AcquisitionControl& control);

  void refreshPortList();
  void fillLineLists();  // the baud and parity entries, none selected
  void prepare();        // each time the main window shows the page
  void OnOpen();
  void OnClose();
  void serialLinkChanged(bool connected);

  QComboBox& portList() { return *portList_; }
  QComboBox& baudList() { return *baudList_; }
  QComboBox& parityList() { return *parityList_; }
  QPushButton& openButton() { return *open_; }
  QPushButton& closeButton() { return *close_; }
  QGroupBox& groupBox() override { return *group_; }
  std::vector<QWidget*> fontControls() override;

 private:
  void setListsEnabled(bool enabled);

  AcquisitionControl& control_;
  std::vector<int> portTable_;  // the COM number of each entry of the port list
  QGroupBox* group_;
  QLabel *title_, *portLabel_, *baudLabel_, *parityLabel_;
  PortList* portList_;
  QComboBox *baudList_, *parityList_;
  QPushButton *open_, *close_;
};

// The acquisition settings page: how many concentrators, the limits, the points per concentrator
// and history logging, saved to config.ini and put in force.
class CPageSetup : public SettingsPage {
 public:
  CPageSetup(QWidget* host, AcquisitionControl& control);

  // The settings in force into the controls: once empty at creation, once loaded at start-up.
  void loadControls();
  void presetRadios(int concentrators);
  void OnSave();

  QRadioButton& radio(int concentrators) { return *radios_.at(static_cast<std::size_t>(concentrators - 1)); }
  QLineEdit& lowerLimitEdit() { return *lower_; }
  QLineEdit& upperLimitEdit() { return *upper_; }
  QLineEdit& pointCountEdit() { return *points_; }
  QCheckBox& historyCheck() { return *history_; }
  QPushButton& saveButton() { return *save_; }
  QGroupBox& groupBox() override { return *group_; }
  std::vector<QWidget*> fontControls() override;

 private:
  AcquisitionControl& control_;
  QGroupBox* group_;
  std::vector<QRadioButton*> radios_;
  QButtonGroup radioGroup_;
  QLabel *lowerLabel_, *upperLabel_, *pointsLabel_;
  QLineEdit *lower_, *upper_, *points_;
  QCheckBox* history_;
  QPushButton* save_;
};

}  // namespace velmora::ui
