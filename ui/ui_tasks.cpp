#include "ui/ui_tasks.h"

#include <QCoreApplication>
#include <QEvent>

namespace velmora::ui {

void UiTasks::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(task));
    wake = !std::exchange(wakePosted_, true);
  }
  // The event carries nothing: it is neither read nor freed by code of ours.
  if (wake) QCoreApplication::postEvent(this, new QEvent(QEvent::User));
}

void UiTasks::customEvent(QEvent*) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    due.swap(waiting_);
    wakePosted_ = false;
  }
  for (auto& task : due) task();
}

}  // namespace velmora::ui
