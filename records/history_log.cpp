#include "records/history_log.h"

#include <new>
#include <utility>

#include "platform/file_io.h"
#include "platform/number_text.h"

namespace velmora {

std::string historyHeader(std::size_t valueCount) {
  std::string header = "Time";
  for (std::size_t i = 1; i <= valueCount; ++i) header += ",Pos" + std::to_string(i);
  return header + "\r\n";
}

std::string historyRow(std::span<const float> values, std::time_t when) {
  std::string row = historyTime(when);
  char number[64];
  for (const float value : values) {
    const auto result = fixedText(number, number + sizeof number, value, 6);
    row += ',';
    row.append(number, result.ptr);
  }
  return row + "\r\n";
}

HistoryLog::HistoryLog(std::filesystem::path directory, std::uint64_t rollOverBytes)
    : directory_(std::move(directory)), rollOverBytes_(rollOverBytes) {}

HistoryLog::Status HistoryLog::AppendScan(const float* values, HistoryLayout layout, std::time_t when) noexcept {
  Status status;
  try {
    pending_.keep(Row{layout, when, historyRow(std::span(values, layout.width()), when)});
    status.lastError = flush();
  } catch (const std::bad_alloc&) {
    status.lastError = std::make_error_code(std::errc::not_enough_memory);
  }
  status.pendingRows = pending_.size();
  status.droppedRows = pending_.dropped();
  return status;
}

std::error_code HistoryLog::flush() {
  if (const std::error_code error = recordLayoutChanges()) return error;
  const std::size_t width = pending_.front().layout.width();
  // Built once per width rather than for every row: it is only written when a file begins.
  if (headerWidth_ != width) {
    header_ = historyHeader(width);
    headerWidth_ = width;
  }
  const auto [written, error] =
      appendRolling(currentPath(), oldPath(), rollOverBytes_, header_, pending_.text(), [this] {
        if (archive_) archive_->take(oldPath());
      });
  if (written) pending_.clear();
  return error;
}

std::error_code HistoryLog::recordLayoutChanges() {
  if (!recordRead_) {
    const std::vector<LayoutChange> changes = readLayoutRecord(directory_);
    if (!changes.empty()) recorded_ = changes.back().layout;
    recordRead_ = true;
  }
  std::string lines;
  std::optional<HistoryLayout> last = recorded_;
  for (const Row& row : pending_.rows())
    if (row.layout != last) {
      lines += layoutRecordRow({row.when, row.layout});
      last = row.layout;
    }
  if (lines.empty()) return {};
  // Never rolled: a line per change of settings stays small.
  const auto [written, error] =
      appendRolling(layoutPath(), layoutPath(), UINT64_MAX, layoutRecordHeader(), lines);
  if (!written) return error;
  recorded_ = last;
  return {};
}

AppendOutcome appendRolling(const std::filesystem::path& current, const std::filesystem::path& old,
                            std::uint64_t rollOverBytes, std::string_view header, std::string_view rows,
                            const std::function<void()>& beforeRollOver) {
  std::error_code error;
  FileHandle file = openToAppendLocked(current, error);
  if (error) return {false, error};

  FileStatus before;
  if ((error = statusOf(file, before))) return {false, error};
  // A file with nothing in it yet gets its header, also one left empty by an earlier failed write.
  std::string headed;
  std::string_view bytes = rows;
  if (before.size == 0) bytes = headed.append(header).append(rows);

  if ((error = writeAll(file, bytes))) {
    // Take back a partial row, so that the file holds whole rows only and the row can go out again.
    if (before.regular) static_cast<void>(truncateTo(file, before.size));
    return {false, error};
  }

  // Locked since its size was taken: nobody else has written to it meanwhile.
  const bool grownBeyond = before.regular && before.size + bytes.size() > rollOverBytes;
  // Rolled while still locked, so that no other writer appends between the size and the rename;
  // rename replaces the old file in one step, so a stop at any moment leaves both files whole.
  if (grownBeyond && beforeRollOver) beforeRollOver();
  if (grownBeyond) error = moveReplacing(current, old);
  if (const auto closeError = file.close(); !error) error = closeError;
  return {true, error};
}

}  // namespace velmora
