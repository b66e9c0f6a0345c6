/*
 * Runs posted tasks one after another on a thread of its own and notes the other calls under a
 * single mutex, which a test then reads back as copies. A test normally enters through call(),
 * which queues work by postToUi() and blocks until loop() has run it. Destruction lets the tasks
 * already queued run before it joins the thread, so whatever they refer to has to outlive the
 * host.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line/acquisition_host.h"

namespace velmora::testing {

// A window system without windows: its own UI thread running posted tasks in order, and a record
// of everything the core asked of it.
class RecordingHost : public AcquisitionHost {
 public:
  struct Message {
    std::string caption;
    std::string text;
    bool operator==(const Message&) const = default;
  };

  struct Notice {
    NoticeSubject subject;
    std::string text;
    std::string detail;
  };

  RecordingHost() : ui_([this] { loop(); }) {}
  ~RecordingHost() override {
    {
      // Released before the join: loop() needs this mutex to take the remaining tasks and to see
      // stopping_.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    ui_.join();
  }

  void showMessage(const std::string& caption, const std::string& text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back({caption, text});
  }
  // The second argument is not kept, so a test cannot check it.
  void showNotice(NoticeSubject subject, const std::string&, const std::string& text,
                  const std::string& detail) override {
    std::lock_guard lock(mutex_);
    notices_.push_back({subject, text, detail});
  }
  void postToUi(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }
  void refreshDataPage() override {
    {
      std::lock_guard lock(mutex_);
      ++refreshes_;
      lastRefresh_ = std::chrono::steady_clock::now();
    }
    refreshed_.notify_all();
  }
  void showDataPage() override {
    std::lock_guard lock(mutex_);
    ++dataPageShown_;
  }
  void setStartStopText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    startStopText_ = text;
  }
  void requestClose() override {
    std::lock_guard lock(mutex_);
    closeRequested_ = true;
  }
  void serialLinkChanged(bool connected) override {
    std::lock_guard lock(mutex_);
    linkChanges_.push_back(connected);
  }

  // Runs `task` on the UI thread and waits for it, as an operator's click would be handled.
  template <typename Task>
  auto call(Task task) {
    // A packaged_task can only be moved while std::function needs a copyable target, hence the
    // capture by reference. An exception from the task is rethrown by get() in the caller. Never
    // use this from a task on the UI thread: it would wait for itself.
    std::packaged_task<decltype(task())()> packaged(std::move(task));
    auto result = packaged.get_future();
    postToUi([&packaged] { packaged(); });
    return result.get();
  }

  // Waits until the data page has been told `count` times in all; says whether it has.
  bool waitForRefreshes(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // The count runs from construction, so a total already reached returns at once.
    return refreshed_.wait_for(lock, timeout, [&] { return refreshes_ >= count; });
  }
  std::chrono::steady_clock::time_point lastRefresh() const { return read(lastRefresh_); }

  std::vector<Message> messages() const { return read(messages_); }
  std::vector<Notice> notices() const { return read(notices_); }
  int refreshes() const { return read(refreshes_); }
  int dataPageShown() const { return read(dataPageShown_); }
  std::string startStopText() const { return read(startStopText_); }
  bool closeRequested() const { return read(closeRequested_); }
  std::vector<bool> linkChanges() const { return read(linkChanges_); }

 private:
  template <typename T>
  T read(const T& field) const {
    // The copy is made before the lock is released.
    std::lock_guard lock(mutex_);
    return field;
  }

  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // Checked instead of stopping_, so that tasks queued before the stop still run.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Run without the lock, as a task may call back into this host and the mutex is not
      // recursive.
      task();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable refreshed_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<Message> messages_;
  std::vector<Notice> notices_;
  int refreshes_ = 0;
  std::chrono::steady_clock::time_point lastRefresh_;
  int dataPageShown_ = 0;
  std::string startStopText_;
  bool closeRequested_ = false;
  std::vector<bool> linkChanges_;
  // Declared last because members are built in this order and the thread uses the mutex, the queue
  // and stopping_ at once.
  std::thread ui_;
};

}  // namespace velmora::testing
