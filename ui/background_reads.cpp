/*
 * Runs queued jobs one at a time on a single thread, which sleeps until a job or the stop flag is
 * there.
 */
#include "ui/background_reads.h"

namespace velmora::ui {

BackgroundReads::BackgroundReads() : thread_([this] { run(); }) {}

BackgroundReads::~BackgroundReads() {
  // Outlives the lock and the join, so what the dropped jobs hold is freed with the mutex
  // released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_one();
  thread_.join();
}

void BackgroundReads::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BackgroundReads::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace velmora::ui
