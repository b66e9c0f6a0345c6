#include "ui/pages.h"

#include <algorithm>

#include <QApplication>
#include <QScreen>
#include <QStyle>
#include <QWindow>
#include <QFileDialog>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QStyledItemDelegate>
#include <cmath>

#include "records/csv.h"
#include "settings/product.h"
#include "ui/artwork.h"

namespace velmora::ui {
namespace {

// Cells drawn in their status colours alone: the tint that marks the current cell would cover them.
class StatusCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
  }
};

}  // namespace

void paintDialogBackground(QWidget& widget) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::Window, kDialogBackground);
  widget.setPalette(palette);
  widget.setAutoFillBackground(true);
}

namespace {

// The frame a window manager puts around a window: known only once it has framed the window, and
// until then the owner's stands for it.
QMargins frameOf(const QWidget& window, const QWidget& owner) {
  for (const QWidget* framed : {&window, &owner})
    if (framed->windowHandle() && framed->isVisible()) return framed->windowHandle()->frameMargins();
  return {};
}

// Where the frame's corner goes so that the whole frame lies within `area`, as near to where it is.
QPoint cornerWithin(const QRect& frame, const QRect& area) {
  return {std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width() + 1)),
          std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - frame.height() + 1))};
}

// Asks once more for the keyboard when the window manager has shown the window: a request made before
// can be overtaken by the manager handing the keyboard back to the owner of a box that just closed.
class ActivateWhenShown : public QObject {
 public:
  explicit ActivateWhenShown(QWindow& window) : QObject(&window) { window.installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWindow*>(watched);
    if (event->type() != QEvent::Expose || !window->isExposed()) return false;
    if (QGuiApplication::focusWindow() != window) window->requestActivate();
    deleteLater();
    return false;
  }
};

// Whether `box` keeps the keyboard from `window`: it is the window of one of its owners.
bool blocks(const QWidget& box, const QWindow* window) {
  for (const QWidget* owner = box.parentWidget(); owner; owner = owner->window()->parentWidget())
    if (owner->window()->windowHandle() == window) return true;
  return false;
}

}  // namespace

void bringForward(QWidget& window) {
  const QWidget& owner = window.parentWidget() ? *window.parentWidget()->window() : window;
  const QRect area = owner.screen()->availableGeometry();
  const auto fitSize = [&] { window.resize(window.size().boundedTo(area.size().shrunkBy(frameOf(window, owner)))); };
  fitSize();
  window.show();
  fitSize();  // by its own frame, where the platform tells it as the window shows
  // Placed over its owner, a window as large as the screen may stand out by a frame's width.
  if (const QRect frame = window.frameGeometry(); !area.contains(frame))
    window.windowHandle()->setFramePosition(cornerWithin(frame, area));
  window.raise();
  window.activateWindow();
  if (!window.windowHandle()->isExposed()) new ActivateWhenShown(*window.windowHandle());
}

void pressNothingOnEnter(QWidget& window) {
  for (QPushButton* button : window.findChildren<QPushButton*>()) button->setAutoDefault(false);
}

QMessageBox* showMessageBox(QWidget* owner, const QString& caption, const QString& text, const QString& detail) {
  const QString title = caption.isEmpty() ? QCoreApplication::applicationName() : caption;
  auto* box = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::Ok, owner);
  box->setInformativeText(detail);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setDefaultButton(QMessageBox::Ok);
  // Closed, a box leaves the keyboard to the one opened before it, or else to the window that had it
  // when the box opened, where the window manager would give it to the box's owner: the main window,
  // perhaps hidden behind that window, where an Esc meant for the window in front ends the program.
  QObject::connect(box, &QDialog::finished, [before = QPointer<QWidget>(QApplication::activeWindow())] {
    if (auto* next = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
      bringForward(*next);
    else if (before && before->isVisible())
      before->activateWindow();
  });
  // Nor does the window manager's choice leave the keyboard with a window the newest box holds still.
  QObject::connect(qApp, &QGuiApplication::focusWindowChanged, box, [box](QWindow* focused) {
    if (QApplication::activeModalWidget() == box && blocks(*box, focused)) box->activateWindow();
  });
  // A box only as wide as a short text leaves a window manager no room for its caption beside the
  // title bar's buttons.
  auto* layout = static_cast<QGridLayout*>(box->layout());
  const QFontMetrics metrics(box->font());
  const int captionRoom = metrics.horizontalAdvance(title) + 12 * metrics.height();
  layout->addItem(new QSpacerItem(captionRoom, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), layout->rowCount(), 0,
                  1, layout->columnCount());
  box->open();  // no event loop of its own that could hold up tear-down
  bringForward(*box);
  return box;
}

QPushButton* exportButton(QWidget* owner, const QString& text, const QString& suggestedName, const QString& filter,
                          std::function<bool(const QString& path)> save) {
  return exportButton(owner, text, [suggestedName] { return suggestedName; }, filter, std::move(save));
}

QPushButton* exportButton(QWidget* owner, const QString& text, std::function<QString()> suggestedName,
                          const QString& filter, std::function<bool(const QString& path)> save) {
  auto* button = new QPushButton(text);
  QObject::connect(button, &QPushButton::clicked, owner, [=] {
    const QString path = QFileDialog::getSaveFileName(owner, text, suggestedName(), filter);
    if (!path.isEmpty() && !save(path)) showMessageBox(owner, {}, QStringLiteral("导出失败"), path);
  });
  return button;
}

std::string csvLine(const QStringList& fields) {
  std::vector<std::string> texts;
  for (const QString& field : fields) texts.push_back(field.toStdString());
  return csvRow(texts);
}

bool saveCsv(const QString& path, const std::string& lines) { return saveFile(path, "\xEF\xBB\xBF" + lines); }

bool saveFile(const QString& path, const std::string& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(bytes.data(), static_cast<qint64>(bytes.size()));  // a failed write is told by the commit
  return file.commit();
}

TemplatePage::TemplatePage(QWidget* host, int widthDu, int heightDu)
    : QWidget(host), units_(DialogUnits::of(templateFont(8))) {
  setFont(templateFont(8));
  setGeometry(units_.toPixels(0, 0, widthDu, heightDu));
  paintDialogBackground(*this);
  hide();
}

CPageSample::CPageSample(QWidget* host, GridModel& grid, const StatusMatrix& statuses)
    : TemplatePage(host, 869, 597), model_(grid, statuses), list_(place(new QTableView, 0, 1, 413, 226)) {
  list_->setObjectName(QStringLiteral("grid"));
  list_->setModel(&model_);
  // A selected row would be painted over its status colours and hide an alarm; Tab leaves the grid.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setTabKeyNavigation(false);
  list_->setItemDelegate(new StatusCellDelegate(list_));
  connect(list_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
    if (cellDoubleClicked) cellDoubleClicked(index.row(), index.column());
  });
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->verticalHeader()->hide();
  list_->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
  list_->horizontalHeader()->setHighlightSections(false);
}

void CPageSample::setupGridColumns(double scaleX, double scaleY) {
  list_->setShowGrid(true);
  QFont font = this->font();  // the page's, so that sizing the grid again starts from the same font
  const int pixels = QFontInfo(font).pixelSize();
  font.setPixelSize(std::max(1, truncated(pixels * 1.1 * scaleY)));
  const int labelRoom = truncated(88 * scaleX);
  const int valueRoom = truncated(66 * scaleX);
  // The widest texts the line writes, each whole in its column: a default label; a silent point, a
  // hot joint's reading and a frozen one.
  const int margin = 2 * (list_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list_) + 1);
  font = fittedFont(font, [&](const QFont& candidate) {
    const QFontMetrics metrics(candidate);
    const auto share = [&](const QString& text, int room) {
      return static_cast<double>(metrics.horizontalAdvance(text) + margin) / room;
    };
    return std::max({share(QStringLiteral("温度R4-18"), labelRoom), share(QStringLiteral("通信超时"), valueRoom),
                     share(QStringLiteral("150.0 ℃"), valueRoom), share(QStringLiteral("-40.0 ℃"), valueRoom)});
  });
  list_->setFont(font);
  list_->horizontalHeader()->setFont(font);
  QHeaderView& rows = *list_->verticalHeader();
  rows.setMinimumSectionSize(0);
  rows.setDefaultSectionSize(std::max(truncated(19 * scaleY), QFontMetrics(font).height() + 2));
  rows.setSectionResizeMode(QHeaderView::Fixed);
  QHeaderView& columns = *list_->horizontalHeader();
  columns.setMinimumSectionSize(0);
  columns.setSectionResizeMode(QHeaderView::Fixed);
  list_->setColumnWidth(0, 0);
  for (int column = 1; column < kGridColumns; ++column)
    list_->setColumnWidth(column, column % 2 == 1 ? labelRoom : valueRoom);
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString::fromUtf8(product::kAboutCaption));
  setFont(templateFont(9));
  const DialogUnits units = DialogUnits::of(font());
  setFixedSize(units.toPixels(0, 0, 170, 62).size());
  auto* icon = new QLabel(this);
  icon->setGeometry(units.toPixels(14, 14, 20, 20));
  icon->setPixmap(appIcon().pixmap(icon->size()));
  auto* title = new QLabel(QString::fromUtf8(product::kAboutTitle), this);
  title->setGeometry(units.toPixels(42, 14, 114, 8));
  auto* line = new QLabel(QString::fromUtf8(product::kAboutLine), this);
  line->setGeometry(units.toPixels(42, 26, 114, 8));
  auto* ok = new QPushButton(QStringLiteral("确定"), this);
  ok->setGeometry(units.toPixels(113, 41, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void CAboutDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  bringForward(*this);
}

}  // namespace velmora::ui
