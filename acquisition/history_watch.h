#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "acquisition/history_log.h"

namespace velmora {

// What the operator hears of the history file: once when rows start to wait in memory, once when
// some have to be dropped, and once when the file takes rows again; never a box per scan.
class HistoryWatch {
 public:
  struct Notice {
    std::string text;
    std::string detail;
  };

  // The notice that a row's outcome calls for, if any.
  std::optional<Notice> onRow(const HistoryLog::Status& status);

 private:
  enum class Told { Nothing, Waiting, Dropping };

  Told told_ = Told::Nothing;
  std::uint64_t droppedSeen_ = 0;
};

}  // namespace velmora
