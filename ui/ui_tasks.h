#pragma once

#include <QObject>
#include <functional>
#include <mutex>
#include <vector>

namespace velmora::ui {

// Tasks handed to the UI thread from any other, run there in the order given. The tasks pass through
// a mutex of ours and Qt's event queue only wakes the UI thread: Debian's Qt is not built with
// ThreadSanitizer, which cannot see the locks inside its queue and would take every capture a task
// carries for a race. Tasks still waiting when this object is destroyed are dropped.
class UiTasks : public QObject {
 public:
  // Any thread; this object must outlive the call.
  void post(std::function<void()> task);

 protected:
  // The UI thread, through Qt's event loop.
  void customEvent(QEvent* event) override;

 private:
  std::mutex mutex_;  // waiting_ and wakePosted_
  std::vector<std::function<void()>> waiting_;
  bool wakePosted_ = false;
};

}  // namespace velmora::ui
