#include "line/poll_worker.h"

#include <cmath>
#include <chrono>
#include <limits>

#include "line/modbus_frame.h"
#include "platform/number_text.h"
#include "settings/product.h"

namespace velmora {
namespace {

// How long `bytes` take on the line as the settings have it.
std::chrono::nanoseconds wireTimeOn(const LineConfig& config, std::size_t bytes) {
  return wireTime(bytes, config.baud, config.parityByte != 0);
}

// The next address after `current`: always 1 for a rotation of 1, else one up until the rotation's
// count and then 1 again. Without a rotation (a count text other than "1" to "4") it stays.
std::uint8_t nextAddress(std::uint8_t current, std::optional<std::uint8_t> rotation) {
  if (!rotation) return current;
  if (*rotation == 1) return 1;
  return current == *rotation ? 1 : static_cast<std::uint8_t>(current + 1);
}

// What a concentrator's alarm hears of its turns, as the strip shows them; nothing before its first.
std::optional<ConcentratorHeard> heardOf(Hearing hearing) {
  switch (hearing) {
    case Hearing::Heard:
      return ConcentratorHeard::Answered;
    case Hearing::Missed:
      return ConcentratorHeard::Missed;
    case Hearing::Lost:
      return ConcentratorHeard::Lost;
    case Hearing::NotAsked:
      break;
  }
  return std::nullopt;
}

}  // namespace

// A cell's text, "23.5 ℃" with one decimal whatever the process's locale, or "通信超时", built
// without allocating: a reply's texts go into the grid in one step.
struct CellTextBuffer {
  char bytes[64];
  std::size_t size = 0;

  void setValue(float value) {
    static constexpr std::string_view kUnit = " ℃";
    // The largest float has 39 digits before the point; with the point, one decimal and the unit it fits.
    const auto end = fixedText(bytes, bytes + sizeof bytes - kUnit.size(), value, 1).ptr;
    size = static_cast<std::size_t>(end - bytes);
    append(kUnit);
  }
  void setText(std::string_view text) {
    size = 0;
    append(text);
  }
  std::string_view view() const { return {bytes, size}; }

 private:
  void append(std::string_view text) {
    text.copy(bytes + size, text.size());
    size += text.size();
  }
};

PollWorker::PollWorker(AcquisitionState& state, SerialLink& link, HistoryLog& history, AlarmLog& alarms,
                       AcquisitionHost& host)
    : state_(state), link_(link), history_(history), alarms_(alarms), host_(host) {}

void PollWorker::run() {
  state_.currentAddress = 1;
  while (state_.workerRun) {
    const auto tick = nextTick();
    auto deadline = tick;
    if (restDue_ && (!deadline || *restDue_ < *deadline)) deadline = restDue_;
    const SerialLink::Woke woke = link_.wait(deadline, !restDue_);
    const auto now = std::chrono::steady_clock::now();
    if (woke == SerialLink::Woke::Readable || (restDue_ && now >= *restDue_)) takeArrivals();
    // Ticks the thread was too busy for make one request, not a burst.
    if (tick && now >= *tick) raiseRequest();
    if (state_.requestPending) sendNextRequest();
  }
}

void PollWorker::startClock(std::chrono::milliseconds period) {
  {
    std::lock_guard lock(clockMutex_);
    clockPeriod_ = period;
    clockOrigin_ = std::chrono::steady_clock::now();
  }
  wake();
}

std::optional<std::chrono::steady_clock::time_point> PollWorker::nextTick() {
  if (!state_.running) return std::nullopt;
  std::lock_guard lock(clockMutex_);
  if (!clockPeriod_) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  return clockOrigin_ + *clockPeriod_ * ((now - clockOrigin_) / *clockPeriod_ + 1);
}

void PollWorker::takeArrivals() {
  const bool firstBytes = receivedThisTurn_ == 0;
  // A reply found whole after its wire time says nothing of how the line hands it over.
  const bool lookedAfterWireTime = firstBytes && restDue_;
  restDue_.reset();
  const std::shared_ptr<const LineConfig> config = state_.config.snapshot();
  receivedThisTurn_ += velmora::takeArrivals(link_, state_.receiveRing, config->pointCount, &state_.statistics);
  const bool whole = state_.receiveRing.frameReady();
  if (firstBytes && receivedThisTurn_ > 0 && !(lookedAfterWireTime && whole)) repliesComeWhole_ = whole;
  if (whole) {
    replyExpected_ = 0;
    processReply();
  } else if (receivedThisTurn_ > 0 && receivedThisTurn_ < replyExpected_) {
    // The reply has begun and the rest is on the wire: no need to wake for each of its bytes.
    restDue_ = std::chrono::steady_clock::now() + wireTimeOn(*config, replyExpected_ - receivedThisTurn_);
  }
}

void PollWorker::raiseRequest() {
  // As a timer's tick raises it: only while acquisition runs.
  if (state_.running) state_.requestPending = true;
}

void PollWorker::tick() {
  raiseRequest();
  wake();
}

void PollWorker::processReply() {
  RingBytes frame{};
  const std::size_t length = state_.receiveRing.takeAll(frame);
  const auto bytes = std::span<const std::uint8_t>(frame).first(length);
  const int address = frame[0];
  if (frame[1] == kExceptionReply) return reportException(frame, length);
  if (frame[1] != kReadHoldingRegisters) return noteDamage(Damage::Garbage, bytes);

  // One snapshot of the settings for the whole reply: the frame was checked against its point count.
  const std::shared_ptr<const LineConfig> config = state_.config.snapshot();
  const int pointCount = config->pointCount;
  if (frame[2] != 4 * pointCount || length < replyLength(pointCount)) return noteDamage(Damage::WrongLength, bytes);
  if (address == 0 || address > config->lastAddress) return noteDamage(Damage::WrongAddress, bytes);
  turnTold_ = true;
  state_.statistics.goodReply(address);
  judgeHearing(address);
  state_.traffic.record(TrafficFrame::Direction::In, TrafficFrame::Meaning::Reply, address, 0, bytes);

  if (address < static_cast<int>(exceptionReported_.size())) exceptionReported_[address] = false;
  if (address == 1) openScan({config->concentratorCount, pointCount});
  std::array<CellTextBuffer, kGridCells> texts;
  std::array<GridModel::CellText, kGridCells> cells;
  std::size_t shown = 0;
  std::array<float, 64> values{};  // a byte count of 4 x 63 is the most a reply can announce
  for (int point = 0; point < pointCount; ++point) {
    const PointBytes raw(&frame[3 + 4 * point], 4);
    values[static_cast<std::size_t>(point)] = decodePointValue(raw);
    // Every point alarms, also one past the grid's 72, whether or not history is logged.
    alarms_.onReading({pointIndex(address, point, pointCount), address, pointCount,
                       values[static_cast<std::size_t>(point)], isTimeoutPattern(raw), config->lowerLimit,
                       config->upperLimit});
    if (const auto cell =
            takePoint(address, point, *config, raw, values[static_cast<std::size_t>(point)], texts[shown])) {
      cells[shown] = {cell->row, cell->valueColumn, texts[shown].view()};
      ++shown;
    }
  }
  // After every status: a repaint that the texts bring about must find the new colours.
  state_.grid.setCellTexts(std::span(cells).first(shown));
  state_.readings.record(pointIndex(address, 0, pointCount), std::span(values).first(pointCount));
  watchAlarmJournal();

  if (address == config->lastAddress) {
    if (scan_) closeScan(*config);
    scan_.reset();
  }
  host_.refreshDataPage();
}

std::optional<GridCell> PollWorker::takePoint(int address, int point, const LineConfig& config, PointBytes raw,
                                              float value, CellTextBuffer& text) {
  const int index = pointIndex(address, point, config.pointCount);
  // Compared as numbers, the float exactly against the whole-number limit; NaN is never outside.
  const bool high = static_cast<double>(value) > config.upperLimit;
  const bool low = static_cast<double>(value) < config.lowerLimit;
  const bool outside = high || low;
  const bool silent = !outside && isTimeoutPattern(raw);
  // The settings may have changed since the scan opened: it keeps the layout it opened with, and a
  // reply of another point count would put its values into other points' columns.
  if (scan_ && scan_->layout.points == config.pointCount && index < static_cast<int>(scan_->values.size())) {
    const auto at = static_cast<std::size_t>(index);
    scan_->values[at] = value;
    scan_->statuses[at] = high     ? PointStatus::High
                          : low    ? PointStatus::Low
                          : silent ? PointStatus::Silent
                          : std::isnan(value) ? PointStatus::Missing
                                              : PointStatus::Normal;
  }

  const auto cell = cellOf(index);
  if (!cell) return std::nullopt;
  if (silent) {
    text.setText("通信超时");
  } else {
    text.setValue(value);
  }
  state_.statusMatrix.set(cell->row, cell->valueColumn,
                          outside  ? CellStatus::OutOfLimits
                          : silent ? CellStatus::TimedOut
                                   : CellStatus::Normal);
  return cell;
}

void PollWorker::openScan(HistoryLayout layout) {
  // A concentrator that does not answer in this scan leaves NaN in its columns, never old values.
  const auto size = static_cast<std::size_t>(layout.concentrators) * static_cast<std::size_t>(layout.points);
  scan_.emplace(OpenScan{layout, std::vector(size, std::numeric_limits<float>::quiet_NaN()),
                         std::vector(size, PointStatus::Missing)});
}

void PollWorker::closeScan(const LineConfig& config) {
  // One time for the row and for the listener, so that each can be found by the other's. The listener
  // first: what it keeps of a scan is kept no later than its row.
  const auto closedAt = std::chrono::system_clock::now();
  if (LineObserver* observer = observer_.load())
    observer->scanClosed({closedAt, scan_->layout.points, scan_->values, scan_->statuses});
  if (config.historyEnabled != 0) logScan(std::chrono::system_clock::to_time_t(closedAt));
}

void PollWorker::logScan(std::time_t when) {
  const HistoryLog::Status status = history_.AppendScan(scan_->values.data(), scan_->layout, when);
  state_.rowsWaiting.history = status.pendingRows;
  if (const auto notice = historyWatch_.onRow(status))
    host_.showNotice(NoticeSubject::History, "", notice->text, notice->detail);
}

void PollWorker::judgeHearing(int address) {
  const std::optional<ConcentratorHeard> heard = heardOf(state_.statistics.hearing(address));
  if (!heard) return;
  for (const AlarmEvent& event : alarms_.onConcentratorTurn(address, *heard)) host_.concentratorAlarmChanged(event);
  watchAlarmJournal();
}

void PollWorker::watchAlarmJournal() {
  if (const auto notice = alarmJournalWatch_.onRow(alarms_.journalStatus()))
    host_.showNotice(NoticeSubject::AlarmJournal, "", notice->text, notice->detail);
}

void PollWorker::noteDamage(Damage why, std::span<const std::uint8_t> bytes,
                            std::chrono::system_clock::time_point receivedAt) {
  turnTold_ = true;
  state_.statistics.damagedReply(awaiting_, why);
  state_.traffic.record(TrafficFrame::Direction::In, TrafficFrame::Meaning::Damaged, awaiting_, static_cast<int>(why),
                        bytes, receivedAt);
  judgeHearing(awaiting_);
}

void PollWorker::closeTurn(std::span<const std::uint8_t> leftover, unsigned pointCount) {
  using enum TrafficFrame::Meaning;
  // Bytes left over are logged at the time they came in, not now, at the next request.
  const auto receivedAt = state_.statistics.lastReceivedAt();
  if (turnTold_) {
    if (!leftover.empty()) state_.traffic.record(TrafficFrame::Direction::In, Unrecognised, 0, 0, leftover, receivedAt);
  } else if (leftover.empty()) {
    state_.statistics.noReply(awaiting_);
    state_.traffic.record(TrafficFrame::Direction::In, NoReply, awaiting_, 0, {});
    judgeHearing(awaiting_);
  } else {
    noteDamage(classifyLeftover(leftover, pointCount), leftover, receivedAt);
  }
}

void PollWorker::reportException(const RingBytes& frame, std::size_t length) {
  const auto bytes = std::span<const std::uint8_t>(frame).first(length);
  if (!isValidException(bytes)) return noteDamage(Damage::BadCrc, bytes);
  turnTold_ = true;
  state_.statistics.exceptionReply(frame[0], frame[2]);
  state_.traffic.record(TrafficFrame::Direction::In, TrafficFrame::Meaning::Exception, frame[0], frame[2],
                        std::span(frame).first(kExceptionLength));
  judgeHearing(frame[0]);
  if (exceptionReported_[frame[0]]) return;
  // Once per concentrator until it answers normally again: a lasting fault is not a box per tick.
  exceptionReported_[frame[0]] = true;
  host_.showConcentratorMessage(frame[0], product::kReadCaption, "读取失败！");
}

void PollWorker::sendNextRequest() {
  // Bytes of a reply still awaited that came while the thread slept or was busy belong to the turn
  // that ends now, not to the next reply.
  if (replyExpected_ != 0) takeArrivals();
  restDue_.reset();
  const std::uint8_t address = state_.currentAddress;
  const std::shared_ptr<const LineConfig> config = state_.config.snapshot();
  const ReadRequest request = buildReadRequest(address, config->pointCount);
  // A new round begins: a scan still open lost its last reply, and must not take this round's.
  if (address == 1) scan_.reset();
  state_.requestPending = false;
  // Emptied before the request leaves, not after: on a fast line the reply can be in before the
  // write returns, and a reset then would leave an older reply at the start for the worker to take
  // again while this one is lost.
  RingBytes leftover{};
  closeTurn(std::span(leftover).first(state_.receiveRing.drain(leftover)), config->pointCount);
  const std::size_t sent = link_.write(request.data(), request.size());
  replyExpected_ = replyLength(config->pointCount);
  receivedThisTurn_ = 0;
  if (!repliesComeWhole_) {
    // A quarter more for the concentrator to turn the line round: a reply a little slow to start is
    // whole when the thread looks, at the cost of showing it a little later than it could be.
    const auto onTheWire = wireTimeOn(*config, request.size() + replyExpected_);
    restDue_ = std::chrono::steady_clock::now() + onTheWire + onTheWire / 4;
  }
  state_.statistics.requestSent(address, sent);
  state_.traffic.record(TrafficFrame::Direction::Out, TrafficFrame::Meaning::Request, address, 0, request);
  awaiting_ = address;
  turnTold_ = false;
  state_.currentAddress = nextAddress(address, config->rotation);
}

}  // namespace velmora
