/*
 * Carries the operator's choices on two settings pages through to AcquisitionControl and tells how
 * that went. On the communication page a list's index stands for a value, which portTable_ and
 * kBaudRates turn back into a number, so entries and tables must stay in step. There
 * fillLineLists() comes first, prepare() then selects what is configured, and OnOpen() reads the
 * selections, opens the port, sets the line and saves. The acquisition page fills itself when
 * built and hands its texts over as typed. The buttons' handlers end in tellChanged(), and both
 * pages share the font fitting of their base class.
 */
#include "ui/settings_pages.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

#include "settings/product.h"
#include "settings/settings_check.h"

namespace velmora::ui {
namespace {

// In the order of the baud list's entries: OnOpen() uses the list's index directly as an index
// into this array.
constexpr int kBaudRates[] = {2400, 4800, 9600, 19200};

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// The caption of the pages' boxes about opening the port and saving the settings.
QString serialCaption() { return QString::fromUtf8(product::kSerialCaption); }

// Why an open failed, in the operator's words, beneath "串口打开失败！".
QComboBox* lineList(QComboBox* list) {
  list->setEditable(true);  // a drop-down with an edit field, as the template has it
  // Text typed by the operator must not become an entry of its own, or the indexes would no longer
  // match kBaudRates, the parity codes and portTable_.
  list->setInsertPolicy(QComboBox::NoInsert);
  return list;
}

// How much of the room a control gives its text that text takes: above 1 where it is cut.
double textShare(QWidget& control) {
  // A label's margin lies inside its contents rectangle, so it is taken off on both sides. Text 60
  // pixels wide in a room of 50 gives 1.2, which is cut; the floor of 1 keeps a label without room
  // from dividing by zero.
  if (auto* label = qobject_cast<QLabel*>(&control)) {
    const int room = label->contentsRect().width() - 2 * label->margin();
    return static_cast<double>(label->fontMetrics().horizontalAdvance(label->text())) / std::max(1, room);
  }
  auto* button = qobject_cast<QAbstractButton*>(&control);
  // Edit fields and combo boxes end here with 0, as do buttons without text, so they never ask for
  // a smaller font.
  if (!button || button->text().isEmpty()) return 0;
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  // The style is asked for the part left to the text, since a check or radio mark takes some of
  // the button's width and its size depends on the style sheet set in setControlFont().
  const QStyle::SubElement contents = qobject_cast<QCheckBox*>(button)      ? QStyle::SE_CheckBoxContents
                                      : qobject_cast<QRadioButton*>(button) ? QStyle::SE_RadioButtonContents
                                                                            : QStyle::SE_PushButtonContents;
  const int room = button->style()->subElementRect(contents, &option, button).width();
  return static_cast<double>(button->fontMetrics().horizontalAdvance(button->text())) / std::max(1, room);
}

QPushButton* button(const char* text) {
  auto* pushButton = new QPushButton(QString::fromUtf8(text));
  // Inside a QDialog a push button is auto-default unless told otherwise, and Enter could then
  // press it.
  pushButton->setAutoDefault(false);
  return pushButton;
}

}  // namespace

// Keys arrive here when the focused control has left them unhandled. Accepting the event stops it
// from going on to the parent widget, where a dialog would act on Enter or Esc. Key_Enter is the
// one on the keypad.
void SettingsPage::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      event->accept();
      return;
    default:
      TemplatePage::keyPressEvent(event);
  }
}

// All controls share one font, so the widest share among them decides: a single text that is cut
// counts for the whole page. The group box takes its font as given, without being measured.
void SettingsPage::applyFonts(const QFont& controlFont, const QFont& groupFont) {
  groupBox().setFont(groupFont);
  // Each font tried is put on the controls, as the marks' size follows it: the last one tried stays.
  fittedFont(controlFont, [this](const QFont& font) {
    setControlFont(font);
    double widest = 0;
    for (QWidget* control : fontControls()) widest = std::max(widest, textShare(*control));
    return widest;
  });
}

void SettingsPage::setControlFont(const QFont& font) {
  for (QWidget* control : fontControls()) control->setFont(font);
  // The mark is as high as the letters rise above the baseline: an ascent of 12 gives a mark of 12
  // by 12 pixels.
  const QString markSize = QStringLiteral("::indicator { width: %1px; height: %1px; }").arg(QFontMetrics(font).ascent());
  // The class name in front makes a complete selector, such as QCheckBox::indicator. Each call
  // replaces the control's whole style sheet, so trying several fonts in a row leaves no earlier
  // rules behind.
  for (QWidget* control : fontControls())
    if (qobject_cast<QRadioButton*>(control) || qobject_cast<QCheckBox*>(control))
      control->setStyleSheet(QString::fromLatin1(control->metaObject()->className()) + markSize);
}

// The callback is optional, and calling an empty std::function would throw.
void SettingsPage::tellChanged() {
  if (changed) changed();
}

QLabel* SettingsPage::label(const char* text, int x, int y, int width, int height) {
  return place(decorative(new QLabel(QString::fromUtf8(text))), x, y, width, height);
}

void PortList::showPopup() {
  // The hook runs before the base class opens the list, so that the popup is laid out with the new
  // entries.
  if (beforeDropDown) beforeDropDown();
  QComboBox::showPopup();
}

// The lists are still empty after construction: fillLineLists() and refreshPortList() give them
// entries, and prepare() selects the configured baud rate and parity.
CPageCom::CPageCom(QWidget* host, AcquisitionControl& control)
    : SettingsPage(host, 869, 598),
      control_(control),
      group_(place(decorative(new QGroupBox(QStringLiteral("Modbus串口配置"))), 0, 0, 400, 220)),
      title_(label("MODBUS通信设置", 165, 68, 75, 12)),
      portLabel_(label("端口", 149, 89, 17, 12)),
      baudLabel_(label("波特率", 149, 108, 32, 13)),
      parityLabel_(label("校验", 149, 127, 17, 13)),
      portList_(place(new PortList, 185, 87, 55, 30)),
      baudList_(place(lineList(new QComboBox), 185, 106, 55, 30)),
      parityList_(place(lineList(new QComboBox), 185, 125, 55, 30)),
      open_(place(button("打开"), 142, 153, 50, 16)),
      close_(place(button("关闭"), 200, 153, 50, 16)) {
  // Done here rather than among the initialisers, because lineList() returns a plain QComboBox
  // pointer, which does not convert to PortList.
  lineList(portList_);
  // A combo box is as tall as its font wants; the template's height is that of its open list.
  for (QComboBox* list : {static_cast<QComboBox*>(portList_), baudList_, parityList_})
    list->resize(list->width(), list->sizeHint().height());
  portList_->beforeDropDown = [this] { refreshPortList(); };
  // The change is told even when the open failed, since OnOpen() closes the port that was in use
  // before it tries the new one.
  connect(open_, &QPushButton::clicked, this, [this] {
    OnOpen();
    tellChanged();
  });
  connect(close_, &QPushButton::clicked, this, [this] {
    OnClose();
    tellChanged();
  });
}

std::vector<QWidget*> CPageCom::fontControls() {
  return {title_, portLabel_, baudLabel_, parityLabel_, portList_, baudList_, parityList_, open_, close_};
}

// The list and portTable_ are emptied and filled together, so that entry i of the list is always
// port portTable_[i]. Anything that adds or removes an entry must do the same to both.
void CPageCom::refreshPortList() {
  portList_->clear();
  portTable_.clear();
  const ComPorts::Probe probe = control_.link().ports().probe(1, 20);
  for (const int number : probe.available) {
    portTable_.push_back(number);
    portList_->addItem(QStringLiteral("COM%1").arg(number));
  }
  // Ports the user may not open are left out of the list and named in its tooltip instead. The
  // tooltip is set on each refresh, so an old warning goes away once no port is denied.
  QStringList denied;
  for (const int number : probe.denied) denied << QStringLiteral("COM%1").arg(number);
  portList_->setToolTip(denied.isEmpty()
                            ? QString()
                            : QStringLiteral("无权限使用：%1（请把用户加入 dialout 组）").arg(denied.join(", ")));
  if (portList_->count() > 0) {
    portList_->setCurrentIndex(portList_->count() - 1);
  } else {
    portList_->setEnabled(false);  // refreshing never enables the list
  }
}

// To be called once: the entries are appended, and a second round would give indexes past the end
// of kBaudRates.
void CPageCom::fillLineLists() {
  for (const int baud : kBaudRates) baudList_->addItem(QString::number(baud));
  for (const char* parity : kParityNames) parityList_->addItem(QString::fromUtf8(parity));
  // A combo box selects its first entry when it is filled from empty. Clearing that keeps OnOpen()
  // from taking 2400 for a choice the operator never made.
  baudList_->setCurrentIndex(-1);
  parityList_->setCurrentIndex(-1);
}

void CPageCom::prepare() {
  const SettingsValues& settings = control_.settings();
  // The entry need only begin with the saved text: both "9600" and "96" find index 2. Without a
  // match the selection stays as it was.
  const int baud = baudList_->findText(fromStd(settings.baudText), Qt::MatchStartsWith);
  if (baud >= 0) baudList_->setCurrentIndex(baud);
  // The parity is stored as an index into the list, so it is checked against the number of
  // entries; a value outside it selects none.
  const int parity = control_.state().config.snapshot()->parity;
  parityList_->setCurrentIndex(parity >= 0 && parity < parityList_->count() ? parity : -1);
  if (control_.link().isOpen()) {
    // Sets the shown text without selecting an entry, so the port in use appears even when the
    // list does not hold it.
    portList_->setEditText(QStringLiteral("COM") + fromStd(settings.portText));
    setListsEnabled(false);
  }
}

// The port comes from the selected entry, not from the text in the edit field. With COM3 and COM7
// listed, index 1 gives 7; without a valid selection the port is 0, which stands for none.
void CPageCom::OnOpen() {
  const int selected = portList_->currentIndex();
  const int port = selected >= 0 && selected < static_cast<int>(portTable_.size())
                       ? portTable_[static_cast<std::size_t>(selected)]
                       : 0;
  SerialLink& link = control_.link();
  // The old port is let go before the new one is opened, as both may be the same. After a failed
  // open the line therefore stays closed.
  link.close();
  // Port 0 is never passed to the link; it becomes the error no_such_device and takes the same
  // path as a failed open.
  if (const std::error_code error = port ? link.open(port) : std::make_error_code(std::errc::no_such_device)) {
    showMessageBox(this, serialCaption(), QStringLiteral("串口打开失败！"), fromStd(openFailureReason(error)));
    return;
  }
  showMessageBox(this, serialCaption(), QStringLiteral("串口打开成功！"));

  // A list without a selection keeps what the port has.
  const tty::LineState current = link.lineState().value_or(tty::LineState{});
  tty::LineState wanted = current;
  if (baudList_->currentIndex() >= 0) wanted.baud = kBaudRates[baudList_->currentIndex()];
  if (parityList_->currentIndex() >= 0) wanted.parity = parityList_->currentIndex();
  // A refused line state is reported but does not end the opening: the port stays open, the lists
  // are locked and the wanted values are still saved.
  if (const std::error_code error = link.setLineState(wanted))
    showMessageBox(this, {}, fromStd(lineStateFailureText(wanted, error)));
  setListsEnabled(false);
  if (const std::error_code error = control_.saveSerialSettings(port, wanted.baud, wanted.parity))
    showMessageBox(this, serialCaption(), QStringLiteral("串口配置保存失败！"), fromStd(error.message()));
}

// The lists are enabled before the refresh, because the refresh disables the port list again when
// it finds no port. In the other order an empty list would end up enabled.
void CPageCom::OnClose() {
  control_.link().close();
  setListsEnabled(true);
  refreshPortList();
}

void CPageCom::serialLinkChanged(bool connected) {
  // While the line is down the operator may pick another port; once it is back it is in use again.
  setListsEnabled(!connected);
}

void CPageCom::setListsEnabled(bool enabled) {
  for (QComboBox* list : {static_cast<QComboBox*>(portList_), baudList_, parityList_}) list->setEnabled(enabled);
}

CPageSetup::CPageSetup(QWidget* host, AcquisitionControl& control)
    : SettingsPage(host, 871, 597),
      control_(control),
      group_(place(decorative(new QGroupBox(QStringLiteral("集中器配置"))), 0, 0, 410, 220)),
      radios_{place(new QRadioButton(QStringLiteral("连接1号集中器")), 92, 55, 87, 10),
              place(new QRadioButton(QStringLiteral("连接1~2号集中器")), 92, 78, 77, 10),
              place(new QRadioButton(QStringLiteral("连接1~3号集中器")), 92, 100, 87, 10),
              place(new QRadioButton(QStringLiteral("连接1~4号集中器")), 92, 121, 77, 10)},
      lowerLabel_(label("温度下限", 206, 59, 34, 9)),
      upperLabel_(label("温度上限", 206, 79, 34, 11)),
      pointsLabel_(label("接收器连接点数", 77, 145, 57, 9)),
      lower_(place(new QLineEdit, 248, 58, 48, 15)),
      upper_(place(new QLineEdit, 248, 76, 48, 15)),
      points_(place(new QLineEdit, 141, 143, 48, 15)),
      history_(place(new QCheckBox(QStringLiteral("保存历史数据")), 215, 99, 64, 10)),
      save_(place(button("保存设置"), 222, 124, 50, 34)) {
  points_->setMaxLength(10);
  // Every control of this page stands on the dialog's grey, the edit boxes too.
  for (QLineEdit* edit : {lower_, upper_, points_}) {
    QPalette grey = edit->palette();
    grey.setColor(QPalette::Base, kDialogBackground);
    edit->setPalette(grey);
  }
  // A button's id in the group is its number of concentrators, from 1, while radios_ counts from
  // 0.
  for (int n = 1; n <= 4; ++n) {
    radioGroup_.addButton(radios_[static_cast<std::size_t>(n - 1)], n);
    // Also a click on the one already chosen: the grid empties again.
    connect(radios_[static_cast<std::size_t>(n - 1)], &QRadioButton::clicked, this,
            [this, n] {
              control_.setConcentratorCount(n);
              tellChanged();
            });
  }
  connect(save_, &QPushButton::clicked, this, [this] {
    OnSave();
    tellChanged();
  });
  // The tab order of the template.
  QWidget* order[] = {save_, radios_[0], radios_[1], radios_[2], radios_[3], lower_, upper_, points_, history_};
  // setTabOrder() links two controls at a time, so the whole order is a chain of neighbouring
  // pairs.
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  loadControls();
}

std::vector<QWidget*> CPageSetup::fontControls() {
  return {radios_[0], radios_[1], radios_[2], radios_[3],   lowerLabel_, upperLabel_,
          lower_,     upper_,     save_,      pointsLabel_, points_,     history_};
}

// The limits and the point count are shown as the texts held in the settings, not formatted anew
// from numbers.
void CPageSetup::loadControls() {
  const SettingsValues& settings = control_.settings();
  lower_->setText(fromStd(settings.lowerLimitText));
  upper_->setText(fromStd(settings.upperLimitText));
  points_->setText(fromStd(settings.pointCountText));
  history_->setChecked(control_.state().config.snapshot()->historyEnabled != 0);
}

// A count outside 1 to 4 leaves the buttons as they are, as radio() would throw on it. Checking a
// button from code sends no clicked signal, so setConcentratorCount() is not called from here.
void CPageSetup::presetRadios(int concentrators) {
  if (concentrators >= 1 && concentrators <= 4) radio(concentrators).setChecked(true);
}

void CPageSetup::OnSave() {
  const std::error_code error =
      control_.saveSystemSettings(lower_->text().toStdString(), upper_->text().toStdString(),
                                  points_->text().toStdString(), history_->isChecked() ? 1 : 0);

  // An open port's own baud rate is used for the warnings; when no line state can be had, the
  // configured one stands in.
  const auto line = control_.link().lineState();
  const int baud = line ? line->baud : control_.state().config.snapshot()->baud;
  QStringList detail;
  // The settings are read after the save, so the warnings concern what was just entered. They do
  // not hold the save back and are shown whether or not the file was written.
  for (const std::string& warning : settingsWarnings(control_.settings(), baud, kGridCells)) detail << fromStd(warning);
  if (!error) {
    showMessageBox(this, serialCaption(), QStringLiteral("系统配置保存成功！"), detail.join('\n'));
    return;
  }
  // The reason for the failure goes first, above any warnings.
  detail.prepend(QStringLiteral("config.ini 无法写入：%1。新的设置在本次运行中仍然生效，下次启动将恢复原来的设置。")
                     .arg(fromStd(error.message())));
  showMessageBox(this, serialCaption(), QStringLiteral("系统配置保存失败！"), detail.join('\n'));
}

}  // namespace velmora::ui
