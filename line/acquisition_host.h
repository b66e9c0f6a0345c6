#pragma once

#include <functional>
#include <string>

#include "alarms/alarm_rules.h"

namespace velmora {

// What a lasting notice is about: a later notice on the same subject makes the earlier one untrue.
// PublishQueue: the publishing queue on disk, told apart from the broker's connection.
enum class NoticeSubject { SerialLine, History, HistoryArchive, HourlyRecords, AlarmJournal, Publishing, PublishQueue };

// What the acquisition core needs of a window system, and nothing more. The desktop program
// implements it with Qt; tests and benchmarks with a plain task loop.
class AcquisitionHost {
 public:
  virtual ~AcquisitionHost() = default;

  // A message box with an OK button. An empty caption stands for the application's name. Never
  // waits for the operator: the poll worker calls it too, and must go on polling.
  virtual void showMessage(const std::string& caption, const std::string& text) = 0;

  // A message box like showMessage's, with `detail` beneath the text, that closes the box of the
  // previous notice on the same subject as it opens. Called from any thread; never waits.
  virtual void showNotice(NoticeSubject subject, const std::string& caption, const std::string& text,
                          const std::string& detail) = 0;

  // A message box like showMessage's about concentrator `address`, unless one about it is still open:
  // a fault that comes and goes is a single box until the operator has dismissed it. A host with
  // nothing to dismiss tells each one. Called from any thread; never waits.
  virtual void showConcentratorMessage([[maybe_unused]] int address, const std::string& caption,
                                       const std::string& text) {
    showMessage(caption, text);
  }

  // Runs `task` on the UI thread, later; never waits for it. Called from any thread.
  virtual void postToUi(std::function<void()> task) = 0;

  // The grid's texts or statuses have changed; the data page should repaint. Called by the poll
  // worker, so it must not wait for the UI thread either.
  virtual void refreshDataPage() = 0;

  // The start of acquisition brings the data page to the front.
  virtual void showDataPage() = 0;

  // "启动" while idle, "停止" while acquisition runs.
  virtual void setStartStopText(const std::string& text) = 0;

  // Ends the window, as its close button does; tear-down follows.
  virtual void requestClose() = 0;

  // The open port's device went away (false), or came back after it did (true). On the UI thread.
  virtual void serialLinkChanged(bool connected) = 0;

  // A concentrator's own alarm was raised or returned: its journal row, as it is kept. From the poll
  // worker, or the UI thread when the layout changes; never waits. A window shows it in its status
  // strip and alarm list, and needs nothing more.
  virtual void concentratorAlarmChanged(const AlarmEvent&) {}
};

}  // namespace velmora
