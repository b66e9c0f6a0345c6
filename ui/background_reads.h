#pragma once

#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ui/ui_tasks.h"

namespace velmora::ui {

// Reads that may take a while (History.csv and the alarm journal, up to tens of MiB) on a thread of
// their own, one after another, so that no window waits for a disk. Each result comes back on the
// UI thread to the window that asked, or is dropped if that window has closed meanwhile.
// A thread of ours rather than Qt's pool, and results handed back through UiTasks: each hand-over is
// one that ThreadSanitizer sees.
class BackgroundReads {
 public:
  BackgroundReads();
  // Lets the read going on end, drops those not begun, and joins the thread. UI thread.
  ~BackgroundReads();
  BackgroundReads(const BackgroundReads&) = delete;
  BackgroundReads& operator=(const BackgroundReads&) = delete;

  // Runs `read` on the reading thread, then `take` with its result on the UI thread if `window` is
  // still there. `read` must hold nothing of the window's: copies only. UI thread.
  template <typename Result>
  void start(QObject* window, std::function<Result()> read, std::function<void(Result)> take) {
    post([this, window = QPointer<QObject>(window), read = std::move(read), take = std::move(take)]() mutable {
      auto result = std::make_shared<Result>(read());
      results_.post([window = std::move(window), take = std::move(take), result] {
        if (window) take(std::move(*result));
      });
    });
  }

 private:
  void post(std::function<void()> job);
  void run();

  std::mutex mutex_;  // jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  UiTasks results_;
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace velmora::ui
