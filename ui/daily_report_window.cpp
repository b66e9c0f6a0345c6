/*
 * Reads one day's report in the background, shows it in a table, and writes it out as CSV, as PDF
 * or to a printer. A change of day leads to readChosenDay, whose read runs on the reading thread;
 * the result comes back to the UI thread, and if its day is still the one chosen, showReport
 * stores it in shown_. The table, the suggested file names and the exports work from shown_, not
 * from the date field, so they agree with one another. PDF and print share paintDailyReport, which
 * derives its layout from measured font heights.
 */
#include "ui/daily_report_window.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrinter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "settings/product.h"
#include "settings/settings_file.h"
#include "ui/pages.h"

namespace velmora::ui {
namespace {

// Shares of the page's width, by column: the label and the texts of time and minutes are the widest.
constexpr std::array<double, kDailyReportColumns.size()> kColumnWeights = {1.5, 1, 1, 1.2, 1, 1.1, 1.2, 1.2, 1, 1};

QFont reportFont(double points, bool bold) {
  QFont font;
  // Latin letters and figures from a Latin face, the Chinese from the first CJK face there is: a CJK face
  // draws figures beside Chinese with glyphs that a PDF's text cannot be copied from.
  font.setFamilies({QStringLiteral("Arial"), QStringLiteral("DejaVu Sans"), QStringLiteral("Microsoft YaHei"),
                    QStringLiteral("SimSun"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("WenQuanYi Micro Hei")});
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

QString headingText(const ReportOfDay& shown) {
  return QString::fromStdString(dailyReportTitle(shown.lineName, shown.report.day));
}

QString limitsText(const ReportOfDay& shown) {
  return QString::fromStdString(dailyReportLimitsText(shown.report.limits));
}

// Where each column begins across `width`, and where the last ends.
std::vector<double> columnEdges(double width) {
  // The weights add up to 11.2, so across a width of 1120 the label gets 150 and a column of
  // weight 1 gets 100. The result has one edge more than there are columns.
  const double total = std::accumulate(kColumnWeights.begin(), kColumnWeights.end(), 0.0);
  std::vector<double> edges{0};
  for (const double weight : kColumnWeights) edges.push_back(edges.back() + width * weight / total);
  return edges;
}

// One line of the table at `top`: the label on the left, the figures to the right of their cells.
void paintTableRow(QPainter& painter, const std::vector<double>& edges, double top, double height,
                   const std::vector<std::string>& texts, double padding) {
  for (std::size_t column = 0; column < texts.size(); ++column) {
    // Reads the edge after the column too, so `texts` must not be longer than the column list.
    // With edges at 150 and 250 and a padding of 3, the text has 94 units from 153 on.
    const QRectF cell(edges[column] + padding, top, edges[column + 1] - edges[column] - 2 * padding, height);
    const Qt::Alignment across = column == 0 ? Qt::AlignLeft : Qt::AlignRight;
    painter.drawText(cell, across | Qt::AlignVCenter, QString::fromStdString(texts[column]));
  }
  painter.drawLine(QPointF(edges.front(), top + height), QPointF(edges.back(), top + height));
}

}  // namespace

void paintDailyReport(QPagedPaintDevice& device, const ReportOfDay& shown) {
  QPainter painter(&device);
  const QFont title = reportFont(14, true), body = reportFont(9, false), header = reportFont(9, true);
  const double width = device.width(), height = device.height();
  // The font is measured for the device, so this height is in the device's own units. Row height,
  // padding, heading, foot and pen width are multiples of it or of the title's height, which keeps
  // the proportions at any resolution.
  const double line = QFontMetricsF(body, &device).height();
  const double rowHeight = line * 1.6, padding = line * 0.3;
  const double headingHeight = QFontMetricsF(title, &device).height() * 1.3 + line * 2;
  const double tableTop = headingHeight, footTop = height - line * 1.5;
  // The header takes a row of each page.
  const int rowsPerPage = std::max(1, static_cast<int>((footTop - tableTop - line) / rowHeight) - 1);
  const auto& rows = shown.report.rows;
  // Rounded up: 40 rows at 19 a page give 58 / 19, so 3 pages. No rows give 0, raised to 1, so
  // that an empty day still gets a page with its heading and the notice.
  const int pages = std::max(1, static_cast<int>((rows.size() + rowsPerPage - 1) / rowsPerPage));
  const std::vector<double> edges = columnEdges(width);
  const std::vector<std::string> columns(kDailyReportColumns.begin(), kDailyReportColumns.end());
  for (int page = 0; page < pages; ++page) {
    // The painter already begins on a first page, so a new one is asked for only between pages.
    if (page > 0) device.newPage();
    painter.setPen(QPen(Qt::black, line / 20));
    painter.setFont(title);
    painter.drawText(QRectF(0, 0, width, headingHeight - line * 2), Qt::AlignLeft | Qt::AlignVCenter,
                     headingText(shown));
    painter.setFont(body);
    painter.drawText(QRectF(0, headingHeight - line * 2, width, line * 1.5), Qt::AlignLeft | Qt::AlignVCenter,
                     limitsText(shown));
    painter.setFont(header);
    painter.drawLine(QPointF(0, tableTop), QPointF(width, tableTop));
    paintTableRow(painter, edges, tableTop, rowHeight, columns, padding);
    painter.setFont(body);
    // On the second page, at 19 rows a page, this is row 19 and `end` is at most 38. The + 1 in
    // the row's position below leaves room for the header.
    const std::size_t first = static_cast<std::size_t>(page) * static_cast<std::size_t>(rowsPerPage);
    const std::size_t end = std::min(rows.size(), first + static_cast<std::size_t>(rowsPerPage));
    for (std::size_t row = first; row < end; ++row)
      paintTableRow(painter, edges, tableTop + rowHeight * static_cast<double>(row - first + 1), rowHeight,
                    dailyReportTexts(rows[row]), padding);
    if (rows.empty())
      painter.drawText(QRectF(0, tableTop + rowHeight, width, rowHeight), Qt::AlignCenter,
                       QStringLiteral("这一天没有历史记录。"));
    painter.drawText(QRectF(0, footTop, width, line * 1.5), Qt::AlignCenter,
                     QStringLiteral("第 %1 页 / 共 %2 页").arg(page + 1).arg(pages));
  }
}

CDailyReportDlg::CDailyReportDlg(QWidget* parent, BackgroundReads& reads, std::filesystem::path directory,
                                 std::filesystem::path settingsPath, BasisOf basis)
    : QDialog(parent),
      reads_(reads),
      directory_(std::move(directory)),
      settingsPath_(std::move(settingsPath)),
      basis_(std::move(basis)),
      day_(new QDateEdit(QDate::currentDate().addDays(-1))),
      heading_(new QLabel),
      table_(new QTableWidget(0, static_cast<int>(kDailyReportColumns.size()))),
      csv_(exportButton(
          this, QStringLiteral("导出CSV…"), [this] { return suggestedName(".csv"); }, QStringLiteral("CSV (*.csv)"),
          [this](const QString& path) { return exportCsv(path); })),
      pdf_(exportButton(
          this, QStringLiteral("导出PDF…"), [this] { return suggestedName(".pdf"); }, QStringLiteral("PDF (*.pdf)"),
          [this](const QString& path) { return exportPdf(path); })),
      print_(new QPushButton(QStringLiteral("打印…"))),
      close_(new QPushButton(QStringLiteral("关闭"))) {
  setWindowTitle(QStringLiteral("日报表"));
  day_->setCalendarPopup(true);
  day_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  day_->setMaximumDate(QDate::currentDate());
  QFont bold = heading_->font();
  bold.setBold(true);
  heading_->setFont(bold);

  QStringList columns;
  for (const char* column : kDailyReportColumns) columns << QString::fromUtf8(column);
  table_->setHorizontalHeaderLabels(columns);
  table_->verticalHeader()->hide();
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // The columns share the width; the label's takes what its texts need.
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  // Has to follow the call for all sections, which would set the label's column back to Stretch.
  table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);

  auto* dayRow = new QHBoxLayout;
  dayRow->addWidget(new QLabel(QStringLiteral("日期")));
  dayRow->addWidget(day_);
  dayRow->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  for (QPushButton* button : {csv_, pdf_, print_, close_}) buttons->addWidget(button);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(dayRow);
  layout->addWidget(heading_);
  layout->addWidget(table_);
  layout->addLayout(buttons);
  resize(860, 520);

  // Connected after the date and its maximum are set, so building the window starts no read by
  // this way.
  connect(day_, &QDateEdit::dateChanged, this, [this] { readChosenDay(); });
  connect(print_, &QPushButton::clicked, this, [this] { print(); });
  connect(close_, &QPushButton::clicked, this, &QDialog::close);
  pressNothingOnEnter(*this);
  // The date given at construction raises no dateChanged here, so the first read is started by
  // hand.
  readChosenDay();
}

ReportDay CDailyReportDlg::chosenDay() const {
  const QDate date = day_->date();
  return {date.year(), date.month(), date.day()};
}

void CDailyReportDlg::readChosenDay() {
  // A count rather than a flag: choosing three days quickly starts three reads, and reading()
  // stays true until the last has come back.
  ++readsPending_;
  heading_->setText(QStringLiteral("正在读取 %1 的历史记录……").arg(day_->date().toString(QStringLiteral("yyyy-MM-dd"))));
  // Until the new report arrives shown_ still holds the former day, which must not be exported
  // under the newly chosen one.
  for (QPushButton* button : {csv_, pdf_, print_}) button->setEnabled(false);
  // The read captures copies and not `this`, since the window may close while it runs. The second
  // function may use `this`: it is called on the UI thread, and only while the window exists.
  reads_.start<ReportOfDay>(
      this,
      [directory = directory_, settingsPath = settingsPath_, basis = basis_, day = chosenDay()] {
        ReportOfDay read;
        const auto [limits, layout] = basis();
        // The day travels with the result, so that the hand-over can tell which choice it answers.
        // The limits are kept as well, because the heading and the pages print them.
        read.report = {day, limits, {}};
        read.lineName = SettingsFile(settingsPath).LoadPublishing().lineName;
        read.error = readDailyReport(directory, day, limits, layout, read.report);
        return read;
      },
      [this](ReportOfDay read) {
        // Counted down before the day is compared, so that a result that is dropped also ends its
        // read. After choosing A, B and A again, both results for A are shown and B's is dropped.
        --readsPending_;
        // A day chosen since has its own read coming.
        if (read.report.day == chosenDay()) showReport(std::move(read));
      });
}

void CDailyReportDlg::showReport(ReportOfDay report) {
  // Stored first, because the heading and the rows below are taken from shown_, as the exports are
  // later.
  shown_ = std::move(report);
  QString heading = headingText(shown_) + QStringLiteral("　") + limitsText(shown_);
  if (shown_.error)
    heading += QStringLiteral("　历史归档读取失败：%1").arg(QString::fromStdString(shown_.error.message()));
  else if (shown_.report.rows.empty())
    heading += QStringLiteral("　这一天没有历史记录。");
  heading_->setText(heading);
  const auto& rows = shown_.report.rows;
  // Drops surplus rows of the former day; the cells that remain get new items below. The table
  // owns its items and deletes those that setItem replaces.
  table_->setRowCount(static_cast<int>(rows.size()));
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const std::vector<std::string> texts = dailyReportTexts(rows[row]);
    for (std::size_t column = 0; column < texts.size(); ++column) {
      auto* item = new QTableWidgetItem(QString::fromStdString(texts[column]));
      if (column > 0) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      table_->setItem(static_cast<int>(row), static_cast<int>(column), item);
    }
  }
  // Only a failed read keeps the buttons off. A day without records can still be exported and
  // printed.
  for (QPushButton* button : {csv_, pdf_, print_}) button->setEnabled(!shown_.error);
}

// Named after the day shown, which is the day the file will contain.
QString CDailyReportDlg::suggestedName(const char* extension) const {
  return QString::fromStdString(dailyReportFileName(shown_.report.day, extension));
}

bool CDailyReportDlg::exportCsv(const QString& path) const { return saveFile(path, dailyReportCsv(shown_.report)); }

bool CDailyReportDlg::exportPdf(const QString& path) const {
  // Made in memory and then saved whole, so that a failed write leaves no half file.
  QByteArray bytes;
  {
    // The inner block ends the writer first and then the buffer, so the document is complete
    // before `bytes` is saved.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter pdf(&buffer);
    pdf.setTitle(headingText(shown_));
    pdf.setCreator(QString::fromUtf8(product::kWindowTitle));
    pdf.setPageSize(QPageSize(QPageSize::A4));
    // The same paper and margins as in print(); change both together, or the pages may break at
    // different rows.
    pdf.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
    paintDailyReport(pdf, shown_);
  }
  return saveFile(path, bytes.toStdString());
}

void CDailyReportDlg::print() {
  QPrinter printer(QPrinter::HighResolution);
  printer.setDocName(headingText(shown_));
  printer.setPageSize(QPageSize(QPageSize::A4));
  printer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
  QPrintDialog dialog(&printer, this);
  dialog.setWindowTitle(QStringLiteral("打印日报表"));
  // Painted only after the dialog is accepted, so the layout is measured on the printer and paper
  // chosen there. Cancelling prints nothing.
  if (dialog.exec() == QDialog::Accepted) paintDailyReport(printer, shown_);
}

}  // namespace velmora::ui
