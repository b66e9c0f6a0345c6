#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file_io.h"

namespace velmora {

// A fault of some work the operator relies on, told once until the work succeeds again, and then
// its recovery once: never a box per attempt. One thread at a time.
class FaultNotice {
 public:
  // What the operator reads: a text and its detail. Never waits.
  using Tell = std::function<void(const std::string& text, const std::string& detail)>;

  FaultNotice(Tell tell, std::string failedText, std::string recoveredText)
      : tell_(std::move(tell)), failedText_(std::move(failedText)), recoveredText_(std::move(recoveredText)) {}

  // The outcome of an attempt at `fileName`; the detail says why it failed.
  void report(std::error_code error, const std::string& fileName) {
    if (error && !told_) {
      tell_(failedText_, writeFailureText(error, fileName) + "。");
    } else if (!error && told_) {
      tell_(recoveredText_, "");
    }
    told_ = static_cast<bool>(error);
  }

 private:
  Tell tell_;
  std::string failedText_;
  std::string recoveredText_;
  bool told_ = false;
};

}  // namespace velmora
