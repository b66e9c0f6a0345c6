#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::testing {

// The texts a part of the program told the operator, in order, whatever thread told them.
class Told {
 public:
  std::function<void(const std::string& text, const std::string& detail)> teller() {
    return [this](const std::string& text, const std::string&) {
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace velmora::testing
