/*
 * Turns the status after each history row into at most one operator notice. told_ remembers the
 * last notice, so a lasting fault is not announced again until the file has recovered.
 */
#include "acquisition/history_watch.h"

#include <cerrno>

namespace velmora {
namespace {

std::string reasonText(std::error_code error) {
  switch (error.value()) {
    case EWOULDBLOCK:
      return "History.csv 正被其他程序占用";
    case EACCES:
    case EPERM:
      return "没有写入 History.csv 的权限";
    case ENOSPC:
    case EDQUOT:
      return "磁盘已满";
    case EROFS:
      return "文件夹只读";
    default:
      return error.message();
  }
}

std::string waitingDetail(const HistoryLog::Status& status) {
  return reasonText(status.lastError) + "。暂存 " + std::to_string(status.pendingRows) + " 行，最多暂存 " +
         std::to_string(HistoryLog::kMaxPendingRows) + " 行；文件可以写入后依次写入。";
}

}  // namespace

std::optional<HistoryWatch::Notice> HistoryWatch::onRow(const HistoryLog::Status& status) {
  const bool newlyDropped = status.droppedRows > droppedSeen_;
  // Updated before the early returns, so the same loss is not taken as new on a later row. With
  // pendingRows 1, 2, 0 and no drops, the calls give the waiting notice, nothing, then the
  // recovery notice.
  droppedSeen_ = status.droppedRows;
  if (status.pendingRows == 0) {
    if (told_ == Told::Nothing) return std::nullopt;
    told_ = Told::Nothing;
    return Notice{"历史数据已恢复写入。", ""};
  }
  if (newlyDropped && told_ != Told::Dropping) {
    told_ = Told::Dropping;
    return Notice{"历史数据暂存已满，最早的数据已丢弃。", waitingDetail(status)};
  }
  if (told_ != Told::Nothing) return std::nullopt;
  told_ = Told::Waiting;
  return Notice{"历史数据写入失败，数据暂存内存。", waitingDetail(status)};
}

}  // namespace velmora
