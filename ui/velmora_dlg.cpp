#include "ui/velmora_dlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QStringList>
#include <QThread>
#include <QWindow>
#include <cmath>

#include "settings/product.h"
#include "ui/artwork.h"

namespace velmora::ui {
namespace {

constexpr int kFirstButton = 1001;

struct ControlTemplate {
  const char* text;
  int x, y, width, height;
};

// Dialog 102: the five command buttons, 1001 to 1005.
constexpr ControlTemplate kButtons[] = {
    {"启动", 20, 33, 50, 22},      {"采集设置", 20, 73, 50, 22}, {"通信设置", 20, 113, 50, 22},
    {"数据采集", 20, 153, 50, 22}, {"退出", 20, 193, 50, 22},
};

QFont cjkFont(const QString& face, const QString& fallback) {
  QFont font;
  font.setFamilies(QStringList{face, fallback, "Noto Sans CJK SC", "WenQuanYi Micro Hei"});
  return font;
}

}  // namespace

CVelmoraDlg::CVelmoraDlg(AcquisitionOptions options)
    : control_(*this, std::move(options)), units_(DialogUnits::of(templateFont(9))) {
  setWindowTitle(QString::fromUtf8(product::kWindowTitle));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFont(templateFont(9));
  resize(units_.toPixels(0, 0, 455, 250).size());
  createControls();
  // The worker tells the data page itself once per reply; this catches the rows and labels that the
  // UI thread rebuilds, without a second notice for each reply.
  control_.state().grid.setChangeListener([this] {
    if (QThread::currentThread() == thread()) refreshDataPage();
  });
}

CVelmoraDlg::~CVelmoraDlg() {
  control_.state().grid.setChangeListener(nullptr);
  control_.tearDown();
  publisher_.reset();  // after the worker, which tells it of scans
}

void CVelmoraDlg::createControls() {
  for (const ControlTemplate& b : kButtons) {
    auto* button = new QPushButton(QString::fromUtf8(b.text), this);
    button->setGeometry(units_.toPixels(b.x, b.y, b.width, b.height));
    button->setAutoDefault(false);
    buttons_.push_back(button);
    children_.push_back(button);
  }
  connect(buttons_[0], &QPushButton::clicked, this, [this] {
    control_.OnStartStop();
    statusStrip_->refresh();
  });
  connect(buttons_[1], &QPushButton::clicked, this, [this] { OnAcquisitionSettings(); });
  connect(buttons_[2], &QPushButton::clicked, this, [this] { OnCommunicationSettings(); });
  connect(buttons_[3], &QPushButton::clicked, this, [this] { OnDataAcquisition(); });
  connect(buttons_[4], &QPushButton::clicked, this, [this] { control_.OnExit(); });

  banner_ = decorative(new QLabel(QString::fromUtf8(product::kBanner), this));
  banner_->setGeometry(units_.toPixels(207, 10, 202, 19));
  QPalette bannerColours = banner_->palette();
  bannerColours.setColor(QPalette::WindowText, QColor(0, 100, 100));
  bannerColours.setColor(QPalette::Window, kDialogBackground);
  banner_->setPalette(bannerColours);
  banner_->setAutoFillBackground(true);
  children_.push_back(banner_);

  for (const QRect& area : {units_.toPixels(89, 0, 365, 250), units_.toPixels(0, 0, 90, 250)}) {
    auto* frame = decorative(new QFrame(this));
    frame->setFrameStyle(QFrame::Box | QFrame::Sunken);  // etched
    frame->setGeometry(area);
    children_.push_back(frame);
  }

  pageHost_ = new QWidget(this);
  pageHost_->setObjectName(QStringLiteral("pageHost"));
  pageHost_->setGeometry(units_.toPixels(93, 34, 355, 208));
  QPalette white = pageHost_->palette();
  white.setColor(QPalette::Window, Qt::white);
  pageHost_->setPalette(white);
  pageHost_->setAutoFillBackground(true);
  children_.push_back(pageHost_);

  // In the margin below the page host, beside nothing of the template's.
  statusStrip_ = new CStatusStrip(this, control_);
  statusStrip_->setGeometry(units_.toPixels(93, 242, 355, 8));
  children_.push_back(statusStrip_);
}

QPushButton& CVelmoraDlg::button(int id) { return *buttons_.at(static_cast<std::size_t>(id - kFirstButton)); }

void CVelmoraDlg::OnInitDialog() {
  refClient_ = size();
  comPage_ = new CPageCom(pageHost_, control_);
  dataPage_ = new CPageSample(pageHost_, control_.state().grid, control_.state().statusMatrix);
  setupPage_ = new CPageSetup(pageHost_, control_);
  dataPage_->cellDoubleClicked = [this](int row, int column) {
    if (const auto point = pointAt(dataPage_->model().index(row, column))) OnTrend(*point);
  };
  // The grid's own menu, by right-click, the menu key or Shift+F10, opens the trend without a mouse.
  dataPage_->list().installEventFilter(this);
  dataPage_->list().viewport()->installEventFilter(this);
  for (SettingsPage* page : {static_cast<SettingsPage*>(comPage_), static_cast<SettingsPage*>(setupPage_)})
    page->changed = [this] { statusStrip_->refresh(); };
  stretchToScreen();

  auto* about = new QShortcut(QKeySequence::HelpContents, this);
  connect(about, &QShortcut::activated, this, [this] { OnAbout(); });
  auto* diagnostics = new QShortcut(QKeySequence(Qt::Key_F3), this);
  connect(diagnostics, &QShortcut::activated, this, [this] { OnLineDiagnostics(); });
  auto* alarms = new QShortcut(QKeySequence(Qt::Key_F4), this);
  connect(alarms, &QShortcut::activated, this, [this] { OnAlarms(); });
  auto* dailyReport = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(dailyReport, &QShortcut::activated, this, [this] { OnDailyReport(); });
  setWindowIcon(appIcon());
  show();
  paintDialogBackground(*this);
  scaleFontsAndGrid(size());
  ShowPage(dataPage_);
  control_.loadSettings();
  setupPage_->loadControls();
  comPage_->refreshPortList();  // before the program holds the stored port itself
  control_.openPortAndStart();
  // Only a window that holds its line publishes it: a second one on a held port would take the
  // first one's session at the broker.
  if (control_.link().isOpen()) {
    publisher_ = publisherFor(control_.settingsFile().LoadPublishing(), *this, countersOf(control_.state()),
                              &control_.state().rowsWaiting.publishQueue);
    control_.setObserver(publisher_.get());
  }
  comPage_->fillLineLists();
  statusStrip_->refresh();
}

void CVelmoraDlg::stretchToScreen() {
  winId();  // a platform that knows its frame before showing the window tells it now
  refitFrame();
  // A hidden window hears of its new size only when shown; the fonts and the grid need it now.
  OnSize(width(), height());
}

void CVelmoraDlg::refitFrame() {
  // The whole window, frame included, fills the work area. Without a window manager there is no
  // frame; with one, its title bar and borders are known only once it has framed the shown window,
  // and then come off the client area, whose fonts and grid follow the size it ends up with.
  const QRect workArea = screen()->availableGeometry();
  fittedMargins_ = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  const QSize client = workArea.size().shrunkBy(fittedMargins_);
  move(workArea.topLeft());
  setFixedSize(client);
  if (isVisible()) scaleFontsAndGrid(client);
}

void CVelmoraDlg::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  if (windowHandle() && windowHandle()->frameMargins() != fittedMargins_) refitFrame();
}

void CVelmoraDlg::scaleFontsAndGrid(QSize client) {
  // Factors of the client area against the template's, as the start-up stretch gives them.
  const QSize original = units_.toPixels(0, 0, 455, 250).size();
  const double fx = static_cast<float>(client.width()) / static_cast<float>(original.width());
  const double fy = static_cast<float>(client.height()) / static_cast<float>(original.height());

  // The dialog's own font, as a height in pixels, is what the button and group fonts scale.
  const int dialogPixels = QFontInfo(templateFont(9)).pixelSize();
  QFont bannerFont = cjkFont(QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"));
  bannerFont.setPointSizeF(truncated(180 * fx) / 10.0);
  QFont buttonFont = cjkFont(QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"));
  buttonFont.setPixelSize(std::max(1, truncated(dialogPixels * fy)));
  QFont groupFont = cjkFont(QStringLiteral("宋体"), QStringLiteral("SimSun"));
  groupFont.setPixelSize(std::max(1, truncated(dialogPixels * 0.8 * fy)));

  banner_->setFont(bannerFont);
  dataPage_->setupGridColumns(fx, fy);
  for (QPushButton* button : buttons_) button->setFont(buttonFont);
  for (SettingsPage* page : {static_cast<SettingsPage*>(comPage_), static_cast<SettingsPage*>(setupPage_)})
    page->applyFonts(buttonFont, groupFont);
}

void CVelmoraDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  OnSize(event->size().width(), event->size().height());
}

void CVelmoraDlg::OnSize(int width, int height) {
  // A minimised window reports an empty client area; the next size would divide by it.
  if (width <= 0 || height <= 0 || refClient_.isEmpty() || QSize(width, height) == refClient_) return;
  const float fx = static_cast<float>(width) / static_cast<float>(refClient_.width());
  const float fy = static_cast<float>(height) / static_cast<float>(refClient_.height());
  for (QWidget* child : children_) {
    child->setGeometry(scaleEdges(child->geometry(), fx, fy));
    if (child != pageHost_) continue;
    for (QWidget* page : pageHost_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      const QPoint corner = page->pos();  // measured from the host's corner
      page->setGeometry(scalePage(page->geometry(), fx, fy));
      for (QWidget* control : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        control->setGeometry(scaleEdges(control->geometry().translated(corner), fx, fy));
    }
  }
  scaleX_ = fx;
  scaleY_ = fy;
  refClient_ = QSize(width, height);
}

void CVelmoraDlg::ShowPage(QWidget* page) {
  for (QWidget* each :
       {static_cast<QWidget*>(dataPage_), static_cast<QWidget*>(setupPage_), static_cast<QWidget*>(comPage_)})
    each->setVisible(each == page);
}

void CVelmoraDlg::OnAcquisitionSettings() {
  if (control_.state().running) {
    showMessage("", "正在采样，如果要进行配置，先停止采样!");
    return;
  }
  setupPage_->presetRadios(control_.state().config.snapshot()->concentratorCount);
  ShowPage(setupPage_);
}

void CVelmoraDlg::OnCommunicationSettings() {
  ShowPage(comPage_);
  comPage_->prepare();
}

void CVelmoraDlg::OnDataAcquisition() {
  ShowPage(dataPage_);
  AcquisitionState& state = control_.state();
  const auto config = state.config.snapshot();
  fillLabels(state.grid, config->concentratorCount, config->pointCount);
}

void CVelmoraDlg::OnAbout() {
  CAboutDlg about(this);
  about.exec();
}

void CVelmoraDlg::OnLineDiagnostics() {
  if (!diagnostics_) diagnostics_ = new CLineDiagDlg(this, control_.state().statistics, control_.state().traffic);
  bringForward(*diagnostics_);
}

void CVelmoraDlg::OnAlarms() {
  if (!alarmWindow_) {
    alarmWindow_ = new CAlarmDlg(this, control_.alarms(), reads_, control_.alarms().currentPath().parent_path(),
                                 control_.state().config.snapshot()->pointCount);
    // The strip's count agrees with the list at once, whether or not acquisition runs its clock.
    alarmWindow_->acknowledged = [this] { statusStrip_->refresh(); };
  }
  bringForward(*alarmWindow_);
}

void CVelmoraDlg::OnDailyReport() {
  if (!dailyReport_) {
    AcquisitionControl& control = control_;
    dailyReport_ = new CDailyReportDlg(this, reads_, control_.alarms().currentPath().parent_path(),
                                       control_.settingsFile().path(), [&control] {
                                         const auto config = control.state().config.snapshot();
                                         return std::pair(ReportLimits{config->lowerLimit, config->upperLimit},
                                                          HistoryLayout{config->concentratorCount, config->pointCount});
                                       });
    // Opened anew, it starts again from yesterday.
    dailyReport_->setAttribute(Qt::WA_DeleteOnClose);
  }
  bringForward(*dailyReport_);
}

void CVelmoraDlg::OnTrend(int point) {
  if (!trend_) {
    trend_ = new CTrendDlg(this, control_, reads_);
    trend_->setAttribute(Qt::WA_DeleteOnClose);
  }
  trend_->addPoint(point);
  bringForward(*trend_);
}

void CVelmoraDlg::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  addWindowCommands(menu);
  menu.exec(event->globalPos());
}

void CVelmoraDlg::addWindowCommands(QMenu& menu) {
  menu.addAction(QString::fromUtf8(product::kAboutMenuText), this, [this] { OnAbout(); });
  menu.addAction(QStringLiteral("线路诊断(&D)...\tF3"), this, [this] { OnLineDiagnostics(); });
  menu.addAction(QStringLiteral("报警(&L)...\tF4"), this, [this] { OnAlarms(); });
  menu.addAction(QStringLiteral("日报表(&R)...\tF5"), this, [this] { OnDailyReport(); });
}

std::optional<int> CVelmoraDlg::pointAt(const QModelIndex& cell) {
  // A label and its value cell both stand for the point.
  const int point = (cell.column() - 1) / 2 * kGridRows + cell.row();
  const auto config = control_.state().config.snapshot();
  if (!cell.isValid() || cell.column() < 1 || point >= config->concentratorCount * config->pointCount)
    return std::nullopt;
  return point;
}

bool CVelmoraDlg::eventFilter(QObject* watched, QEvent* event) {
  QTableView& grid = dataPage_->list();
  if (event->type() == QEvent::ContextMenu) {
    const auto* request = static_cast<QContextMenuEvent*>(event);
    // A click opens the menu where it is, about the cell under the pointer if it was on one; a key
    // opens it on the current cell.
    const bool clicked = request->reason() == QContextMenuEvent::Mouse;
    const bool onCell = clicked && watched == grid.viewport();
    showGridMenu(onCell ? grid.indexAt(request->pos()) : grid.currentIndex(),
                 clicked ? request->globalPos() : QPoint());
    return true;
  }
  if (event->type() == QEvent::KeyPress && watched == &grid &&
      static_cast<QKeyEvent*>(event)->keyCombination() == QKeyCombination(Qt::ShiftModifier, Qt::Key_F10)) {
    showGridMenu(grid.currentIndex(), QPoint());
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void CVelmoraDlg::showGridMenu(const QModelIndex& cell, QPoint at) {
  QTableView& grid = dataPage_->list();
  const bool byKeyboard = at.isNull();
  if (byKeyboard) {
    const QRect cellArea = grid.visualRect(cell);
    at = grid.viewport()->mapToGlobal(cellArea.isValid() ? cellArea.center() : QPoint());
  }
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* trend = menu->addAction(QStringLiteral("趋势(&T)..."), this,
                                   [this, point = pointAt(cell)] { pickTrendPoint(point.value_or(0)); });
  menu->addSeparator();
  addWindowCommands(*menu);
  menu->popup(at);
  // Opened from the keyboard, the first command is lit as on the desktop, so that Enter takes it.
  if (byKeyboard) menu->setActiveAction(trend);
}

void CVelmoraDlg::pickTrendPoint(int preselected) {
  const auto config = control_.state().config.snapshot();
  auto* picker =
      new CPointPickerDlg(this, config->concentratorCount * config->pointCount, config->pointCount, preselected);
  picker->setAttribute(Qt::WA_DeleteOnClose);
  connect(picker, &QDialog::accepted, this, [this, picker] { OnTrend(picker->chosenPoint()); });
  picker->open();
}

void CVelmoraDlg::showMessage(const std::string& caption, const std::string& text) {
  postToUi(
      [this, caption, text] { showMessageBox(this, QString::fromStdString(caption), QString::fromStdString(text)); });
}

void CVelmoraDlg::showNotice(NoticeSubject subject, const std::string& caption, const std::string& text,
                             const std::string& detail) {
  postToUi([this, subject, caption, text, detail] {
    openNotice(subject, QString::fromStdString(caption), QString::fromStdString(text), QString::fromStdString(detail));
  });
}

void CVelmoraDlg::showConcentratorMessage(int address, const std::string& caption, const std::string& text) {
  postToUi([this, address, caption, text] {
    QPointer<QMessageBox>& open = concentratorBoxes_[address];
    // A dismissed box lingers hidden until its deletion comes round.
    if (!open || !open->isVisible())
      open = showMessageBox(this, QString::fromStdString(caption), QString::fromStdString(text));
  });
}

void CVelmoraDlg::openNotice(NoticeSubject subject, const QString& caption, const QString& text,
                             const QString& detail) {
  QPointer<QMessageBox>& open = notices_[subject];
  if (open) open->close();
  open = showMessageBox(this, caption, text, detail);
}

void CVelmoraDlg::postToUi(std::function<void()> task) { uiTasks_.post(std::move(task)); }

void CVelmoraDlg::refreshDataPage() {
  // However many cells the worker writes, the view repaints once per turn of the event loop.
  if (refreshQueued_.exchange(true)) return;
  postToUi([this] {
    refreshQueued_ = false;
    if (dataPage_) dataPage_->refresh();
    if (statusStrip_) statusStrip_->refresh();
  });
}

void CVelmoraDlg::showDataPage() { ShowPage(dataPage_); }

void CVelmoraDlg::setStartStopText(const std::string& text) { buttons_[0]->setText(QString::fromStdString(text)); }

void CVelmoraDlg::serialLinkChanged(bool connected) {
  comPage_->serialLinkChanged(connected);
  statusStrip_->refresh();
  openNotice(
      NoticeSubject::SerialLine, QString::fromUtf8(product::kSerialCaption),
      connected ? QStringLiteral("串口已重新连接，采集继续。") : QStringLiteral("串口已断开，正在每秒重试连接……"), {});
}

void CVelmoraDlg::requestClose() { QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection); }

}  // namespace velmora::ui
