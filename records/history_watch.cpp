/*
 * Turns the log's status after each row into at most one notice for the operator, remembering what
 * was last told so that a long outage stays quiet.
 */
#include "records/history_watch.h"

#include "platform/file_io.h"

namespace velmora {

HistoryWatch::HistoryWatch(std::string fileName, std::string subject)
    : fileName_(std::move(fileName)), subject_(std::move(subject)) {}

std::string HistoryWatch::waitingDetail(const HistoryLog::Status& status) const {
  return writeFailureText(status.lastError, fileName_) + "。暂存 " + std::to_string(status.pendingRows) + " 行，最多暂存 " +
         std::to_string(HistoryLog::kMaxPendingRows) + " 行；文件可以写入后依次写入。";
}

std::optional<HistoryWatch::Notice> HistoryWatch::onRow(const HistoryLog::Status& status) {
  // Only growth counts: 5 dropped rows seen before and 5 now is nothing new, 8 is.
  const bool newlyDropped = status.droppedRows > droppedSeen_;
  droppedSeen_ = status.droppedRows;
  if (status.pendingRows == 0) {
    if (told_ == Told::Nothing) return std::nullopt;
    told_ = Told::Nothing;
    return Notice{subject_ + "已恢复写入。", ""};
  }
  // Dropping may follow Waiting, but not the other way until no row is pending.
  if (newlyDropped && told_ != Told::Dropping) {
    told_ = Told::Dropping;
    return Notice{subject_ + "暂存已满，最早的数据已丢弃。", waitingDetail(status)};
  }
  if (told_ != Told::Nothing) return std::nullopt;
  told_ = Told::Waiting;
  return Notice{subject_ + "写入失败，数据暂存内存。", waitingDetail(status)};
}

}  // namespace velmora
