/*
 * Turns the core's present state into a row of short texts, sized so that they fit the strip.
 * Everything goes through refresh(): it fills the labels, decides from what is still moving
 * whether the one-second ticker runs on, and finally fits the font to the texts now shown.
 * Resizing repeats only the fitting. Apart from the last count of unacknowledged alarms, kept for
 * the bell, each pass starts afresh from the core.
 */
#include "ui/status_strip.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <chrono>
#include <cmath>

#include "ui/pages.h"

namespace velmora::ui {
namespace {

// The strings are UTF-8 literals, so the pointers stay valid, and they must be read with
// QString::fromUtf8().
struct HearingLook {
  const char* mark;
  const char* word;
  QColor colour;
};

HearingLook lookOf(Hearing hearing) {
  switch (hearing) {
    case Hearing::Heard:
      return {"●", "正常", QColor(0, 100, 0)};
    case Hearing::Missed:
      return {"◐", "未回复", QColor(140, 70, 0)};
    case Hearing::Lost:
      return {"✕", "失联", QColor(170, 0, 0)};
    // Leaves the switch for the waiting look below. Without a default case, a compiler that checks
    // switches can point out a state added later.
    case Hearing::NotAsked:
      break;
  }
  return {"○", "等待", QColor(80, 80, 80)};
}

QString sinceText(const std::optional<std::chrono::system_clock::time_point>& when) {
  if (!when) return QStringLiteral("无正常回复");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *when).count();
  // Whole minutes are counted downwards and never turn into hours: 59 seconds stay seconds, 150
  // seconds give 2 minutes and two hours give 120.
  return seconds < 60 ? QStringLiteral("%1秒前").arg(seconds) : QStringLiteral("%1分钟前").arg(seconds / 60);
}

QString optionalMs(const std::optional<double>& ms) { return ms ? QString::number(*ms, 'f', 1) : QStringLiteral("—"); }

QString countersText(const ConcentratorStats& stats) {
  return QStringLiteral(
             "请求 %1，正常回复 %2，无回复 %3，损坏 %4，异常 %5\n最后正常回复：%6\n回复时间中位数 %7 ms，p99 %8 ms")
      .arg(stats.requests)
      .arg(stats.goodReplies)
      .arg(stats.noReply)
      .arg(stats.damagedTotal())
      .arg(stats.exceptionTotal())
      .arg(sinceText(stats.lastGoodReply), optionalMs(stats.medianReplyMs), optionalMs(stats.p99ReplyMs));
}

}  // namespace

CStatusStrip::CStatusStrip(QWidget* parent, AcquisitionControl& control)
    : QWidget(parent),
      control_(control),
      line_(new QLabel(this)),
      acquisition_(new QLabel(this)),
      alarms_(new QLabel(this)),
      waiting_(new QLabel(this)),
      rebuilding_(new QProgressBar(this)) {
  setObjectName(QStringLiteral("statusStrip"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 0, 4, 0);
  layout->addWidget(line_);
  layout->addWidget(acquisition_);
  // The loop variable is a reference to the array's element, so the new label is stored as it is
  // laid out. The pointers hold nothing valid before this, and refresh() needs them all.
  for (QLabel*& label : concentrators_) layout->addWidget(label = new QLabel(this));
  layout->addWidget(waiting_);
  layout->addWidget(rebuilding_);
  // The bar counts in thousandths of the share that showRebuild() sets: 0.256 becomes 256, shown
  // as 25%.
  rebuilding_->setRange(0, 1000);
  rebuilding_->setFormat(QStringLiteral("重建小时统计 %p%"));
  rebuilding_->setMaximumWidth(220);
  rebuilding_->hide();
  layout->addStretch();
  // Placed after the stretch, which pushes the alarms to the right end.
  layout->addWidget(alarms_);
  QPalette colours = waiting_->palette();
  colours.setColor(QPalette::WindowText, QColor(170, 0, 0));
  waiting_->setPalette(colours);
  connect(&ticker_, &QTimer::timeout, this, [this] { refresh(); });
  refresh();
}

void CStatusStrip::refresh() {
  line_->setText(lineText());
  const bool running = control_.state().running;
  acquisition_->setText(running ? QStringLiteral("▶ 采集中") : QStringLiteral("■ 已停止"));
  // Taken once, so that all concentrators are shown from the same snapshot.
  const LineStats stats = control_.state().statistics.snapshot();
  const int configured = control_.state().config.snapshot()->concentratorCount;
  // Goes through every possible address, not just the configured ones, so that labels no longer
  // needed are hidden when the count drops. Addresses start at 1, the array at 0.
  for (int address = 1; address <= kMaxConcentrators; ++address)
    showConcentrator(concentratorLabel(address), address, stats.concentrators[static_cast<std::size_t>(address - 1)],
                     address <= configured);
  showAlarms();
  // The turns of a concentrator advance only while acquisition runs, and waiting rows go out only as
  // they are written; otherwise the strip stays still. Each refresh puts the tick off by a second:
  // while replies come, their own refreshes keep the strip current without a wake-up of its own.
  const bool rebuilding = showRebuild();
  const bool ticking = showWaiting() || rebuilding || running;
  if (ticking) {
    ticker_.start(1000);
  } else {
    ticker_.stop();
  }
  // Comes last, since it measures the texts and skips the hidden widgets as they have just been
  // set.
  fitTexts();
}

// Each count is read once into a local, so the number tested is also the number shown. Counts of
// zero add no text, and when all are zero the label is hidden and takes no room.
bool CStatusStrip::showWaiting() {
  const RowsWaiting& waiting = control_.state().rowsWaiting;
  QStringList texts;
  if (const std::size_t rows = waiting.history) texts << QStringLiteral("⚠ 历史数据未写入，暂存 %1 行").arg(rows);
  if (const std::size_t rows = waiting.alarmJournal) texts << QStringLiteral("⚠ 报警记录未写入，暂存 %1 行").arg(rows);
  if (const std::size_t records = waiting.publishQueue)
    texts << QStringLiteral("⚠ 发布数据未写入磁盘，暂存 %1 条").arg(records);
  waiting_->setText(texts.join(QStringLiteral(" · ")));
  waiting_->setVisible(!texts.isEmpty());
  return !texts.isEmpty();
}

void CStatusStrip::showAlarms() {
  const AlarmLog& alarms = control_.alarms();
  const std::size_t active = alarms.activeCount();
  const std::size_t unacknowledged = alarms.unacknowledgedCount();
  // Either count alone is enough to show the alarms. Two active alarms that are all acknowledged
  // still give a text with 2 and 0, but in grey; red is kept for unacknowledged ones.
  alarms_->setText(active + unacknowledged == 0
                       ? QStringLiteral("无报警")
                       : QStringLiteral("⚠ 报警 %1 · 未确认 %2").arg(active).arg(unacknowledged));
  QPalette colours = alarms_->palette();
  colours.setColor(QPalette::WindowText, unacknowledged > 0 ? QColor(170, 0, 0) : QColor(60, 60, 60));
  alarms_->setPalette(colours);
  alarms_->setToolTip(QStringLiteral("F4：报警窗口"));
  if (unacknowledged > unacknowledgedSeen_ && alarms.settings().bell) QApplication::beep();
  // Stored whether or not the bell is on, so switching it on does not sound for alarms already
  // counted. A fall is stored too: after 3, then 2, a return to 3 sounds again.
  unacknowledgedSeen_ = unacknowledged;
}

QString CStatusStrip::lineText() const {
  const SerialLink& link = control_.link();
  // A port that was lost and is being retried still counts as chosen, so its name and settings
  // stay on show.
  if (!link.isOpen() && !link.isRetrying()) return QStringLiteral("串口未打开");
  // The settings the port was opened with, as the operator chose them: a driver may report less
  // (a pseudo-terminal always reads back as without parity).
  const auto config = control_.state().config.snapshot();
  const QString port = QStringLiteral("COM%1 %2 %3")
                           .arg(link.portNumber())
                           .arg(config->baud)
                           .arg(QString::fromUtf8(parityName(config->parity)));
  return port + (link.isOpen() ? QStringLiteral(" · 已打开") : QStringLiteral(" · 已断开，重试中"));
}

void CStatusStrip::showConcentrator(QLabel& label, int address, const ConcentratorStats& stats, bool configured) {
  label.setVisible(configured);
  // A hidden label keeps its old text, which does no harm as widthOf() leaves hidden labels out.
  if (!configured) return;
  const Hearing hearing = hearingOf(stats);
  const HearingLook look = lookOf(hearing);
  QString text =
      QStringLiteral("%1号 %2 %3").arg(address).arg(QString::fromUtf8(look.mark), QString::fromUtf8(look.word));
  if (hearing == Hearing::Lost) text += QLatin1Char(' ') + sinceText(stats.lastGoodReply);
  label.setText(text);
  QPalette colours = label.palette();
  colours.setColor(QPalette::WindowText, look.colour);
  label.setPalette(colours);
  label.setToolTip(countersText(stats));
}

bool CStatusStrip::showRebuild() {
  const std::optional<double> share = control_.recordsRebuildShare();
  if (share) rebuilding_->setValue(static_cast<int>(*share * 1000));
  rebuilding_->setVisible(share.has_value());
  // While the records are still being opened there may be no share yet, so the bar is hidden but
  // the ticker must go on to notice when one appears.
  return share.has_value() || control_.recordsOpening();
}

void CStatusStrip::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitTexts();
}

void CStatusStrip::fitTexts() {
  // The strip lies in the margin below the page host: its text takes most of that height, and less
  // where the texts shown would not be whole in its width. Never below what reads on the screen.
  const int smallest = static_cast<int>(std::ceil(8 / devicePixelRatioF()));
  QFont font = this->font();
  // Starts at three fifths of the height and goes down a pixel at a time: a strip 30 high tries
  // 18, 17 and so on. It stops at the first size that fits, or at the smallest even if that is
  // still too wide.
  for (int pixels = std::max(smallest, height() * 3 / 5);; --pixels) {
    font.setPixelSize(pixels);
    if (pixels <= smallest || widthOf(font) <= width()) break;
  }
  // Set only when it differs, to spare the labels, which inherit it, a needless new layout.
  if (font != this->font()) setFont(font);
  // Must equal the gap that widthOf() adds after each text, or the width measured would not be the
  // width used.
  layout()->setSpacing(font.pixelSize());
}

int CStatusStrip::widthOf(const QFont& font) const {
  const QFontMetrics metrics(font);
  const QMargins margins = layout()->contentsMargins();
  // A gap of the font's size after each text: between them, and before the stretch.
  int width = margins.left() + margins.right();
  for (const QLabel* label : findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
    if (!label->isHidden()) width += metrics.horizontalAdvance(label->text()) + font.pixelSize();
  // The bar is counted at its greatest width, so the fit does not depend on how wide the layout
  // has made it.
  if (!rebuilding_->isHidden()) width += rebuilding_->maximumWidth() + font.pixelSize();
  return width;
}

}  // namespace velmora::ui
