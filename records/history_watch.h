#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/history_log.h"

namespace velmora {

// What the operator hears of a file of rows, History.csv or Alarms.csv: once when rows start to
// wait in memory, once when some have to be dropped, and once when the file takes rows again; never a
// box per scan.
class HistoryWatch {
 public:
  // The file's name and what its rows are, in the operator's words.
  explicit HistoryWatch(std::string fileName = "History.csv", std::string subject = "历史数据");

  struct Notice {
    std::string text;
    std::string detail;
  };

  // The notice that a row's outcome calls for, if any.
  std::optional<Notice> onRow(const HistoryLog::Status& status);

 private:
  enum class Told { Nothing, Waiting, Dropping };

  std::string waitingDetail(const HistoryLog::Status& status) const;

  std::string fileName_;
  std::string subject_;
  Told told_ = Told::Nothing;
  std::uint64_t droppedSeen_ = 0;
};

}  // namespace velmora
