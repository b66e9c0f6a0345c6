/*
 * Drives an AlarmLog through point readings, concentrator turns, acknowledgements, restarts and
 * layout changes, and compares what it returns with what it lists and what it writes to
 * Alarms.csv. Each change shows up twice, as an event handed back to the caller and as a journal
 * row, and several tests hold the two against each other. Restart tests build a second log over
 * the same files and call restore before using it, so the journal alone carries the state across.
 * Each test, or each case of a table, works in its own TempDir, so no rows leak from one to the
 * next.
 */
#include "alarms/alarm_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>

#include "platform/file_io.h"
#include "settings/line_layout.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Also a NaN, as the silent reading's value is, so the value alone cannot tell the two apart; the
// silent flag does. Not heard changes no count and no alarm, while silent counts toward an alarm.
constexpr float kNotHeard = std::numeric_limits<float>::quiet_NaN();
// The first three bytes are the UTF-8 byte order mark. Rows end in CRLF, which linesOf relies on
// to split them.
constexpr std::string_view kHeader = "\xEF\xBB\xBF时间,位号,集中器,条件,数值,限值,变化,说明\r\n";
// A journal written before rows could carry a detail.
constexpr std::string_view kOldHeader = "\xEF\xBB\xBF时间,位号,集中器,条件,数值,限值,变化\r\n";

// The limits themselves are still normal values: with the defaults, 50 is not high and 0 is not
// low, and either one breaks a count of readings in a row.
struct Limits {
  int lower = 0;
  int upper = 50;
};

// The concentrator is fixed at 1 with 18 points, so point has to stay within 0 to 17 to agree with
// it.
AlarmReading readingOf(int point, float value, Limits limits = {}, bool silent = false) {
  return {point, 1, 18, value, silent, limits.lower, limits.upper};
}

// The bit pattern is a NaN with its sign bit set. The silent flag goes with it, which is what sets
// it apart from kNotHeard.
AlarmReading silentReading(int point) { return readingOf(point, std::bit_cast<float>(0xFFFFFFFFu), {}, true); }

// "条件,数值,限值,变化" as a row of Alarms.csv holds them, made here from an event's fields.
std::string changeOf(const AlarmEvent& event) {
  // NaN is spelled out here because printf may write this one as "-nan", depending on the library,
  // while the journal holds "nan".
  char value[32] = "nan";
  if (!std::isnan(event.value)) std::snprintf(value, sizeof value, "%.1f", static_cast<double>(event.value));
  // An event without a limit leaves its field empty but keeps the comma, as in "通信超时,nan,,报警". A
  // concentrator's row has an empty value too, which this never produces, so those rows are
  // checked by other means.
  return conditionText(event.condition) + "," + value + "," + (event.limit ? std::to_string(*event.limit) : "") + "," +
         changeText(event.change);
}

// Splits on CRLF and drops whatever follows the last one, so a row without its line end is not
// counted: "a\r\nb" gives only "a".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The changes Alarms.csv holds, past its header, without the time, the label and the concentrator.
std::vector<std::string> journalChanges() {
  std::vector<std::string> changes;
  const auto lines = linesOf(readFile("Alarms.csv"));
  // Starts at 1 to pass over the header. A text with no lines gives no changes.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Each pass cuts one field and its comma, so "time,label,1,高于上限,51.0,50,报警" ends as
    // "高于上限,51.0,50,报警", the form changeOf makes.
    for (int field = 0; field < 3; ++field) line.remove_prefix(line.find(',') + 1);
    changes.emplace_back(line);
  }
  return changes;
}

// Looks the alarm up by point index under the present layout. The log lists only alarms that are
// not yet normal, so a point not found counts as Normal.
AlarmState stateOf(const AlarmLog& log, int point) {
  for (const Alarm& alarm : log.current())
    if (alarm.point == point) return alarm.state;
  return AlarmState::Normal;
}

// Looks up by key instead, which also reaches a concentrator's own alarm and the alarm of a point
// the layout no longer has; neither can be found by a point index.
AlarmState stateOf(const AlarmLog& log, const AlarmKey& key) {
  for (const Alarm& alarm : log.current())
    if (alarm.key() == key) return alarm.state;
  return AlarmState::Normal;
}

// Unlike journalChanges, these rows keep the label and the concentrator, which the tests with more
// than one source of alarms need.
std::vector<std::string> journalRows() { return testing::rowsAfterTime("Alarms.csv"); }

std::vector<std::string> labelsOf(const std::vector<AlarmEvent>& events) {
  std::vector<std::string> labels;
  for (const AlarmEvent& event : events) labels.push_back(event.label);
  return labels;
}

std::vector<std::string> labelsOf(const std::vector<Alarm>& alarms) {
  std::vector<std::string> labels;
  for (const Alarm& alarm : alarms) labels.push_back(alarm.label);
  return labels;
}

// Runs each case's steps on point 7 of a fresh log. The state machine's rules are all in the
// table: when a count starts over, when an alarm returns, and when one alarm replaces another.
TEST(AlarmLog, ReadingsAndAcknowledgementsMakeTheJournalledChanges) {
  using enum AlarmState;
  struct Case {
    const char* what;
    const char* steps;  // a value, S silent, N not heard, A acknowledge
    // Expected both from the returned events and from the journal, in this order.
    std::vector<std::string> changes;
    AlarmState state;
    // A case that names one setting leaves the other at its default. The cases without settings
    // show an alarm on the second reading in a row, and a return at 48 but not at 48.5 for a limit
    // of 50.
    AlarmSettings settings = {};
    // Applies to the number and N steps only; a silent reading has the default limits.
    Limits limits = {};
  };
  // An acknowledgement's row repeats the value that raised the alarm: "51 51 40 A" journals 51.0,
  // not 40.0. With limits 10 to 12 and a deadband of 5, a high alarm returns only at 7 or below,
  // so in "13 13 9 11 9 9" the 9s leave it standing, 11 breaks the low count, and the last two 9s
  // replace it with no return row. In "51 51 -1 -1" the first -1 both returns the high alarm and
  // counts as the first low reading, so the second one alarms.
  const Case cases[] = {
      {"one reading out is not yet an alarm", "51 49 51 50 51", {}, Normal},
      {"the on-delay counts readings in a row", "51 52", {"高于上限,52.0,50,报警"}, ActiveUnacknowledged},
      {"a concentrator not heard breaks no count", "51 N 52", {"高于上限,52.0,50,报警"}, ActiveUnacknowledged},
      {"inside the limit but not by the deadband stays active",
       "51 51 49 48.5 48",
       {"高于上限,51.0,50,报警", "高于上限,48.0,50,恢复"},
       ReturnedUnacknowledged},
      {"a low alarm returns above the limit plus the deadband",
       "-1 0 -1 -1.5 1.5 2",
       {"低于下限,-1.5,0,报警", "低于下限,2.0,0,恢复"},
       ReturnedUnacknowledged},
      {"returned and back is new again",
       "51 51 40 51 51",
       {"高于上限,51.0,50,报警", "高于上限,40.0,50,恢复", "高于上限,51.0,50,报警"},
       ActiveUnacknowledged},
      {"acknowledged, returned and back is new again",
       "51 51 A 40 51 51",
       {"高于上限,51.0,50,报警", "高于上限,51.0,50,确认", "高于上限,40.0,50,恢复", "高于上限,51.0,50,报警"},
       ActiveUnacknowledged},
      {"an active alarm acknowledged stays active, once",
       "51 51 A A 52",
       {"高于上限,51.0,50,报警", "高于上限,51.0,50,确认"},
       ActiveAcknowledged},
      {"a returned alarm acknowledged is normal",
       "51 51 40 A A",
       {"高于上限,51.0,50,报警", "高于上限,40.0,50,恢复", "高于上限,51.0,50,确认"},
       Normal},
      {"an acknowledged alarm that returns is normal",
       "51 51 A 40",
       {"高于上限,51.0,50,报警", "高于上限,51.0,50,确认", "高于上限,40.0,50,恢复"},
       Normal},
      {"nothing to acknowledge on a normal point", "A 40 A", {}, Normal},
      {"silent alarms over the on-delay and returns on the first value",
       "S 20 S S N 20",
       {"通信超时,nan,,报警", "通信超时,20.0,,恢复"},
       ReturnedUnacknowledged},
      {"a silent alarm stays while silent or not heard", "S S S N S", {"通信超时,nan,,报警"}, ActiveUnacknowledged},
      {"a high reading between silent ones keeps the high alarm",
       "51 51 S 51 S",
       {"高于上限,51.0,50,报警"},
       ActiveUnacknowledged},
      {"a silent sensor, once confirmed, replaces a high alarm, which needs acknowledging again",
       "51 51 A S S",
       {"高于上限,51.0,50,报警", "高于上限,51.0,50,确认", "通信超时,nan,,报警"},
       ActiveUnacknowledged},
      {"silent returns on a high value, which then counts toward its own alarm",
       "S S 60 60",
       {"通信超时,nan,,报警", "通信超时,60.0,,恢复", "高于上限,60.0,50,报警"},
       ActiveUnacknowledged},
      {"high straight to low returns, then alarms low",
       "51 51 -1 -1",
       {"高于上限,51.0,50,报警", "高于上限,-1.0,50,恢复", "低于下限,-1.0,0,报警"},
       ActiveUnacknowledged},
      {"a low confirmed while a high is within the deadband replaces it",
       "13 13 9 11 9 9",
       {"高于上限,13.0,12,报警", "低于下限,9.0,10,报警"},
       ActiveUnacknowledged,
       {.deadband = 5},
       {10, 12}},
      {"an on-delay of one alarms at once",
       "51 49 48",
       {"高于上限,51.0,50,报警", "高于上限,48.0,50,恢复"},
       ReturnedUnacknowledged,
       {.onDelay = 1}},
      {"no deadband returns at the limit",
       "51 51 50",
       {"高于上限,51.0,50,报警", "高于上限,50.0,50,恢复"},
       ReturnedUnacknowledged,
       {.deadband = 0}},
      {"settings out of range are taken at the nearest allowed",
       "51 51 50",
       {"高于上限,51.0,50,报警", "高于上限,50.0,50,恢复"},
       ReturnedUnacknowledged,
       {.onDelay = -3, .deadband = -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.steps);
    // Declared before the log so that it is destroyed after it, when the log is done with its
    // files.
    TempDir dir;
    AlarmLog log;
    log.setSettings(c.settings);
    std::vector<std::string> returned;
    std::istringstream steps(c.steps);
    for (std::string step; steps >> step;) {
      // Anything but A, S and N goes to std::stof, which throws on a step that does not start with
      // a number.
      const auto events = step == "A"   ? log.acknowledge(7)
                          : step == "S" ? log.onReading(silentReading(7))
                          : step == "N" ? log.onReading(readingOf(7, kNotHeard, c.limits))
                                        : log.onReading(readingOf(7, std::stof(step), c.limits));
      for (const AlarmEvent& event : events) returned.push_back(changeOf(event));
    }
    // The same list is expected from both sides, so an event returned but not written, or written
    // but not returned, fails here.
    EXPECT_EQ(returned, c.changes);
    EXPECT_EQ(journalChanges(), c.changes);
    EXPECT_EQ(stateOf(log, 7), c.state);
  }
}

// Checks the exact text of the file, then reads it back and compares it with the events the log
// returned.
TEST(AlarmLog, TheJournalIsASpreadsheetFileThatReadsBack) {
  TempDir dir;
  AlarmLog log;
  // Concentrator 2 of 40 points each: point 80 is its 41st, past the grid.
  const AlarmReading high{80, 2, 40, 51.5f, false, 0, 50};
  const AlarmReading silent{3, 1, 40, std::bit_cast<float>(0xFFFFFFFFu), true, 0, 50};
  std::vector<AlarmEvent> events;
  // The two points take turns, so each must keep its own count: the third reading raises the high
  // alarm and the fourth the silent one, although neither point had two readings next to each
  // other.
  for (const AlarmReading& reading : {high, silent, high, silent})
    for (AlarmEvent& event : log.onReading(reading)) events.push_back(std::move(event));
  // Acknowledges in order of concentrator and place, not of raising, so 温度R1-4 comes before
  // 温度R2-41 in the rows below.
  for (AlarmEvent& event : log.acknowledgeAll()) events.push_back(std::move(event));

  const std::string text = readFile("Alarms.csv");
  ASSERT_TRUE(text.starts_with(kHeader)) << text;
  const std::string stamp = "\\d{8}-\\d\\d:\\d\\d:\\d\\d,";
  // regex_match has to cover the whole text after the header, so an extra row or a missing line
  // end fails as well. Only the time is left open.
  EXPECT_TRUE(std::regex_match(text.substr(kHeader.size()),
                               std::regex(stamp + "温度R2-41,2,高于上限,51.5,50,报警\r\n" +  //
                                          stamp + "温度R1-4,1,通信超时,nan,,报警\r\n" +      //
                                          stamp + "温度R1-4,1,通信超时,nan,,确认\r\n" +      //
                                          stamp + "温度R2-41,2,高于上限,51.5,50,确认\r\n")))
      << text;

  // The point count is needed to turn a label back into an index: 温度R2-41 with 40 points is (2 -
  // 1) * 40 + 40 = 80.
  const auto read = readAlarmJournal(".", 40);
  ASSERT_EQ(read.size(), events.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    // Rows hold whole seconds, so this also expects the returned event's time to be no finer than
    // that.
    EXPECT_EQ(read[i].time, events[i].time);
    EXPECT_EQ(read[i].point, events[i].point);
    EXPECT_EQ(read[i].label, events[i].label);
    EXPECT_EQ(read[i].concentrator, events[i].concentrator);
    // Compared as text because a NaN is not equal to itself, so the silent rows could not be
    // compared by value.
    EXPECT_EQ(changeOf(read[i]), changeOf(events[i]));
  }
  // An acknowledged alarm is still active until its reading returns, so both remain counted here.
  EXPECT_EQ(log.activeCount(), 2u);
  EXPECT_EQ(log.unacknowledgedCount(), 0u);
}

TEST(AlarmLog, RollsOverAboveTheThresholdAndReadsBothFiles) {
  TempDir dir;
  // In bytes, the header is 63 and each of these rows 60: 63 + 2 * 60 = 183 stays below 200, and
  // the third row brings it to 243.
  AlarmLog log(".", 200);  // the header and two rows stay below it, a third goes above
  const std::vector<float> values = {51, 51, 40, 51, 51};
  std::vector<std::string> changes;
  for (const float value : values) {
    for (const AlarmEvent& event : log.onReading(readingOf(0, value))) changes.push_back(changeOf(event));
    // The values give a raise, a return and a second raise, the last on the fifth reading. The old
    // file has to appear with that row, not before it and not at the next write.
    EXPECT_EQ(fs::exists("Alarms-old.csv"), changes.size() == 3);
  }
  ASSERT_EQ(changes.size(), 3u);
  // The full file was renamed away and no new one is started until there is a row to write.
  EXPECT_FALSE(fs::exists("Alarms.csv"));
  log.acknowledgeAll();
  // Written by hand, as the events of acknowledgeAll are not collected; it carries the 51.0 that
  // raised the alarm.
  changes.push_back("高于上限,51.0,50,确认");

  EXPECT_TRUE(readFile("Alarms-old.csv").starts_with(kHeader));
  // The header and three rows: the row that went over the threshold stays in the old file.
  EXPECT_EQ(linesOf(readFile("Alarms-old.csv")).size(), 4u);
  EXPECT_TRUE(readFile("Alarms.csv").starts_with(kHeader));  // a new file, with its own header
  std::vector<std::string> read;
  // The old file has to be read before the current one for the changes to come out in the order
  // they happened.
  for (const AlarmEvent& event : readAlarmJournal(".", 18)) read.push_back(changeOf(event));
  EXPECT_EQ(read, changes);
}

// While another handle holds the lock, changes still take effect and are returned, and their rows
// queue up in memory. The next call after the release writes them, ahead of newer rows.
TEST(AlarmLog, RowsWaitWhileTheFileIsHeldAndGoOutFirstAfterwards) {
  TempDir dir;
  AlarmLog log;
  log.onReading(readingOf(0, 51));
  log.onReading(readingOf(0, 51));
  std::error_code heldBy;
  FileHandle holder = openToAppendLocked("Alarms.csv", heldBy);  // as another copy of the program holds it
  ASSERT_FALSE(heldBy);

  EXPECT_EQ(log.onReading(readingOf(0, 40)).size(), 1u);  // the operator hears of it all the same
  EXPECT_EQ(log.acknowledge(0).size(), 1u);
  // Makes no change, but the log tries the waiting rows again and fails again, so the error and
  // the count of two stand.
  log.onReading(readingOf(0, kNotHeard));
  const auto held = log.journalStatus();
  EXPECT_EQ(held.lastError, std::errc::resource_unavailable_try_again);
  EXPECT_EQ(held.pendingRows, 2u);
  // Only the row of the first alarm, written before the lock was taken, is in the file.
  EXPECT_EQ(journalChanges().size(), 1u);
  // Assigning an empty handle closes the one held, which lets go of the lock.
  holder = FileHandle();

  log.onReading(readingOf(0, kNotHeard));  // no change, yet the waiting rows go out
  const auto freed = log.journalStatus();
  EXPECT_FALSE(freed.lastError);
  EXPECT_EQ(freed.pendingRows, 0u);
  // The return and the acknowledgement left the point normal, so two high readings raise a new
  // alarm, whose row must follow those that waited.
  log.onReading(readingOf(0, 51));
  log.onReading(readingOf(0, 51));
  EXPECT_EQ(journalChanges(), (std::vector<std::string>{"高于上限,51.0,50,报警", "高于上限,40.0,50,恢复",
                                                        "高于上限,51.0,50,确认", "高于上限,51.0,50,报警"}));
}

// Leaves points in different states, destroys the log, and expects a new one to rebuild those
// states from the journal alone.
TEST(AlarmLog, ARestartKeepsEveryAlarmNotYetNormal) {
  TempDir dir;
  {
    AlarmLog log;
    const auto run = [&](int point, std::initializer_list<float> values) {
      for (const float value : values) log.onReading(readingOf(point, value));
    };
    run(0, {51, 51});  // active, unacknowledged
    run(1, {51, 51});
    log.acknowledge(1);    // active, acknowledged
    run(2, {51, 51, 40});  // returned, unacknowledged
    run(3, {51, 51, 40});
    log.acknowledge(3);  // normal
    log.onReading(silentReading(4));
    log.onReading(silentReading(4));  // silent, unacknowledged
  }
  AlarmLog log;
  // Takes the points per concentrator, which the labels in the journal need to become point
  // indexes again.
  log.restore(18);
  EXPECT_EQ(stateOf(log, 0), AlarmState::ActiveUnacknowledged);
  EXPECT_EQ(stateOf(log, 1), AlarmState::ActiveAcknowledged);
  EXPECT_EQ(stateOf(log, 2), AlarmState::ReturnedUnacknowledged);
  EXPECT_EQ(stateOf(log, 3), AlarmState::Normal);
  EXPECT_EQ(stateOf(log, 4), AlarmState::ActiveUnacknowledged);
  // Points 0, 1 and 4 are active. The unacknowledged are 0, 2 and 4: point 2 has returned but
  // still waits for its acknowledgement, and point 1 is active but already acknowledged.
  EXPECT_EQ(log.activeCount(), 3u);
  EXPECT_EQ(log.unacknowledgedCount(), 3u);

  // The next readings decide from there: still high is no new alarm, back inside returns.
  EXPECT_TRUE(log.onReading(readingOf(1, 52)).empty());
  // One reading is enough for a return, as the on-delay applies to raising only.
  const auto returned = log.onReading(readingOf(0, 40));
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(changeOf(returned[0]), "高于上限,40.0,50,恢复");
  EXPECT_EQ(returned[0].label, "温度R1-1");
}

TEST(AlarmLog, RestorePassesOverWhatIsNotAWholeRowAndListsUnacknowledgedNewestFirst) {
  TempDir dir;
  // The alarm is raised in the old file and acknowledged in the current one, so its state comes
  // out right only if both are read, the old one first.
  writeFile("Alarms-old.csv", std::string(kOldHeader) + "20260105-08:00:00,温度R1-1,1,高于上限,51.0,50,报警\r\n");
  // Each line breaks the format in one place, such as too few or too many fields, month 13, a
  // label that disagrees with its concentrator, place 0, or a limit that is no whole number. All
  // but the first two name 温度R1-5, or a place that does not exist, so a row wrongly accepted would
  // show up in the list.
  const char* notRows[] = {
      "garbage",
      "",
      "20260105-08:01:00,温度R1-5,1,高于上限,51.0,50",
      "20260105-08:01:00,温度R1-5,1,高于上限,51.0,50,报警,more",
      "20261305-08:01:00,温度R1-5,1,高于上限,51.0,50,报警",
      "2026010-508:01:00,温度R1-5,1,高于上限,51.0,50,报警",
      "20260105-08:01:00,温度R1-5,2,高于上限,51.0,50,报警",
      "20260105-08:01:00,温度R1-0,1,高于上限,51.0,50,报警",
      "20260105-08:01:00,温度R1-5,1,高于,51.0,50,报警",
      "20260105-08:01:00,温度R1-5,1,高于上限,5x,50,报警",
      "20260105-08:01:00,温度R1-5,1,高于上限,51.0,5.5,报警",
      "20260105-08:01:00,温度R1-5,1,高于上限,51.0,50,警报",
  };
  std::string current = std::string(kOldHeader) + "20260105-09:00:00,温度R1-1,1,高于上限,51.0,50,确认\r\n";
  for (const char* line : notRows) current += std::string(line) + "\r\n";
  // Whole rows that do not fit the alarm as it is then, which restore passes over.
  current += "20260105-09:01:00,温度R1-1,1,低于下限,20.0,0,恢复\r\n";
  // A second acknowledgement: the row is whole and is read, but the alarm is already acknowledged.
  current += "20260105-09:02:00,温度R1-1,1,高于上限,51.0,50,确认\r\n";
  // Its time is earlier than the rows before it, which does not keep it from being applied.
  current += "20260105-07:00:00,温度R2-1,2,低于下限,-3.0,0,报警\r\n";
  current += "20260105-10:00:00,温度R1-2,1,通信超时,nan,,报警\r\n";
  current += "20260105-10:01:00,温度R1-2,1,通信超时,20.0,,恢复\r\n";
  // A second return, which leaves the alarm as the first one did.
  current += "20260105-10:02:00,温度R1-2,1,通信超时,21.0,,恢复\r\n";
  current += "20260105-11:00:00,温度R1-3,1,高于上限,51.0,50,报警";  // cut off in the middle of a write
  writeFile("Alarms.csv", current);

  // One row from the old file and seven from the current one. The rows that do not fit the alarm's
  // state count here, as only restore judges that; the one without its line end does not.
  EXPECT_EQ(readAlarmJournal(".", 18).size(), 8u);
  AlarmLog log;
  log.restore(18);
  std::vector<std::string> listed;
  for (const Alarm& alarm : log.current())
    listed.push_back(alarm.label + " " + std::to_string(alarm.point) + " " + conditionText(alarm.condition));
  // Unacknowledged alarms come first, newest first among themselves. 温度R1-1 is acknowledged and so
  // goes last, although it was raised at 08:00, after 温度R2-1 at 07:00. 温度R2-1 has index (2 - 1) *
  // 18 = 18.
  EXPECT_EQ(listed, (std::vector<std::string>{"温度R1-2 1 通信超时", "温度R2-1 18 低于下限", "温度R1-1 0 高于上限"}));
  EXPECT_EQ(stateOf(log, 0), AlarmState::ActiveAcknowledged);
  EXPECT_EQ(stateOf(log, 1), AlarmState::ReturnedUnacknowledged);
}

// Alarms are kept by concentrator and place, not by index. Index 18 with 18 points and index 10
// with 10 are both the first point of concentrator 2, so the two readings add up to one alarm.
TEST(AlarmLog, AnAlarmKeepsToItsPointWhenThePointCountChanges) {
  TempDir dir;
  AlarmLog log;
  log.onReading({18, 2, 18, 51, false, 0, 50});  // 温度R2-1, with 18 points a concentrator
  log.onReading({10, 2, 10, 51, false, 0, 50});  // the same point, with 10
  ASSERT_EQ(log.current().size(), 1u);
  EXPECT_EQ(log.current()[0].label, "温度R2-1");
  EXPECT_EQ(log.current()[0].point, 10);
  // The old index no longer names the point once a reading has come in under the new point count.
  EXPECT_TRUE(log.acknowledge(18).empty());
  EXPECT_EQ(log.acknowledge(10).size(), 1u);
}

// A concentrator's own alarm by its turns as the line counts them (A answered, M missed, L lost),
// acknowledged (K), and across a restart (R): the rows of Alarms.csv and the state it ends in.
TEST(AlarmLog, AConcentratorsAlarmFollowsItsTurns) {
  using enum AlarmState;
  struct Case {
    const char* what;
    const char* steps;
    std::vector<std::string> changes;
    AlarmState state;
  };
  // There is no on-delay here, as the first L raises the alarm. M neither raises nor returns one,
  // so only A ends a loss.
  const Case cases[] = {
      {"missed turns short of lost are no alarm", "M M A M M", {}, Normal},
      {"lost raises it once", "M M L L L", {"报警"}, ActiveUnacknowledged},
      {"the first good reply returns it", "L L A A", {"报警", "恢复"}, ReturnedUnacknowledged},
      {"acknowledged while lost it stays active, once", "L K K L", {"报警", "确认"}, ActiveAcknowledged},
      {"acknowledged, then heard, is normal", "L K A", {"报警", "确认", "恢复"}, Normal},
      {"returned, then acknowledged, is normal", "L A K", {"报警", "恢复", "确认"}, Normal},
      {"lost again after it returned is new again", "L A M L", {"报警", "恢复", "报警"}, ActiveUnacknowledged},
      {"nothing to acknowledge while heard", "K A K", {}, Normal},
      {"a restart keeps it active, and missed turns after it do not return it",
       "L R M M A",
       {"报警", "恢复"},
       ReturnedUnacknowledged},
      {"a restart keeps it acknowledged", "L K R L A", {"报警", "确认", "恢复"}, Normal},
      {"a restart keeps a return to acknowledge", "L A R K", {"报警", "恢复", "确认"}, Normal},
  };
  // A key without a place stands for the concentrator itself, not one of its points.
  const AlarmKey second{2, std::nullopt};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.steps);
    TempDir dir;
    // Optional so that a restart step can replace the log: emplace destroys the old one before it
    // builds the new one on the same files.
    std::optional<AlarmLog> log(std::in_place);
    std::istringstream steps(c.steps);
    for (std::string step; steps >> step;) {
      if (step == "K") {
        log->acknowledge(second);
      } else if (step == "R") {
        log.emplace();
        log->restore(18);
      } else {
        log->onConcentratorTurn(2, step == "A"   ? ConcentratorHeard::Answered
                                   : step == "M" ? ConcentratorHeard::Missed
                                                 : ConcentratorHeard::Lost);
      }
    }
    std::vector<std::string> rows;
    // Value and limit are both empty, hence the three commas before the change.
    for (const std::string& change : c.changes) rows.push_back("集中器2,2,集中器失联,,," + change);
    EXPECT_EQ(journalRows(), rows);
    EXPECT_EQ(stateOf(*log, second), c.state);
  }
}

// A concentrator's alarm is listed, counted and acknowledged beside the points', and no point's index
// names it.
TEST(AlarmLog, AConcentratorsAlarmStandsBesideThePointsAndNoPointIndexNamesIt) {
  TempDir dir;
  AlarmLog log;
  log.onReading(readingOf(0, 51));
  log.onReading(readingOf(0, 51));
  log.onConcentratorTurn(1, ConcentratorHeard::Lost);
  const auto current = log.current();
  ASSERT_EQ(labelsOf(current), (std::vector<std::string>{"集中器1", "温度R1-1"}));
  EXPECT_EQ(current[0].point, kNoPoint);
  EXPECT_EQ(current[0].concentrator, 1);
  EXPECT_EQ(current[0].condition, AlarmCondition::ConcentratorLost);
  EXPECT_TRUE(std::isnan(current[0].value));
  EXPECT_FALSE(current[0].limit);
  EXPECT_EQ(log.activeCount(), 2u);
  EXPECT_EQ(log.unacknowledgedCount(), 2u);

  // A concentrator's alarm carries kNoPoint as its point, yet acknowledging kNoPoint must not
  // match it; only its key does.
  EXPECT_TRUE(log.acknowledge(kNoPoint).empty());
  EXPECT_EQ(labelsOf(log.acknowledge(0)), (std::vector<std::string>{"温度R1-1"}));
  EXPECT_EQ(labelsOf(log.acknowledge(AlarmKey{1, std::nullopt})), (std::vector<std::string>{"集中器1"}));
  EXPECT_EQ(log.unacknowledgedCount(), 0u);
}

TEST(AlarmLog, TheJournalReadsConcentratorRowsRowsWithADetailAndOldJournals) {
  TempDir dir;
  std::string journal = std::string(kOldHeader);
  const char* rows[] = {
      "20260105-08:00:00,集中器2,2,集中器失联,,,报警",
      "20260105-08:01:00,集中器4,4,集中器失联,,,报警",
      "20260105-08:02:00,温度R1-1,1,高于上限,51.0,50,报警",
      "20260105-08:03:00,温度R1-1,1,高于上限,51.0,50,恢复,点已移除",
  };
  // None of these may become an event, and none may keep the rows before it from being read.
  const char* notRows[] = {
      "20260105-08:04:00,集中器2,3,集中器失联,,,报警",            // another concentrator's label
      "20260105-08:04:00,集中器2,2,高于上限,51.0,50,报警",        // a point's condition
      "20260105-08:04:00,温度R2-1,2,集中器失联,,,报警",           // a point's label
      "20260105-08:04:00,集中器0,0,集中器失联,,,报警",            // no concentrator
      "20260105-08:04:00,集中器2,2,集中器失联,nan,,报警",         // a concentrator has no value
      "20260105-08:04:00,集中器2,2,集中器失联,,30,报警",          // nor a limit
      "20260105-08:04:00,温度R1-2,1,高于上限,51.0,50,恢复,",      // an empty detail
      "20260105-08:04:00,温度R1-2,1,高于上限,51.0,50,恢复,其他",  // a detail of no meaning
      "20260105-08:04:00,温度R1-2,1,高于上限,51.0,50,恢复,点已移除,more",
  };
  for (const char* row : rows) journal += std::string(row) + "\r\n";
  for (const char* row : notRows) journal += std::string(row) + "\r\n";
  writeFile("Alarms.csv", journal);

  const auto events = readAlarmJournal(".", 18);
  ASSERT_EQ(events.size(), std::size(rows));
  EXPECT_EQ(events[0].label, "集中器2");
  EXPECT_EQ(events[0].point, kNoPoint);
  EXPECT_EQ(events[0].concentrator, 2);
  EXPECT_EQ(events[0].condition, AlarmCondition::ConcentratorLost);
  EXPECT_TRUE(std::isnan(events[0].value));
  EXPECT_FALSE(events[0].limit);
  EXPECT_EQ(events[2].detail, AlarmDetail::None);
  EXPECT_EQ(events[3].detail, AlarmDetail::PointRemoved);
  // Writing an event back gives the same bytes it was read from. A row without a detail ends after
  // the change, with no comma for the empty column.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(alarmJournalRow(events[i]), std::string(rows[i]) + "\r\n");

  AlarmLog log;
  log.restore(18);
  // Newest first by the time each was raised: 08:02, 08:01, 08:00. The return at 08:03 leaves
  // 温度R1-1 unacknowledged, so it is still listed.
  EXPECT_EQ(labelsOf(log.current()), (std::vector<std::string>{"温度R1-1", "集中器4", "集中器2"}));
  EXPECT_EQ(stateOf(log, AlarmKey{4, std::nullopt}), AlarmState::ActiveUnacknowledged);
  EXPECT_EQ(stateOf(log, 0), AlarmState::ReturnedUnacknowledged);
  // Rows go on after the old header, which stays as it was.
  log.acknowledgeAll();
  EXPECT_TRUE(readFile("Alarms.csv").starts_with(journal));
}

// 4 concentrators of 18 points become 2 of 10: the alarms of what is gone return with the detail,
// are acknowledged as any other, and nothing gone alarms again; a point kept keeps its alarm, under
// the index the new point count gives it.
TEST(AlarmLog, ALayoutWithoutAPointOrConcentratorReturnsItsAlarm) {
  TempDir dir;
  AlarmLog log;
  EXPECT_TRUE(log.setLayout({4, 18}).empty());
  // Gives the same high reading twice, enough for the on-delay, and returns only the second call's
  // events. Places count from 0, so place 14 is 温度R1-15.
  const auto high = [&](int concentrator, int place, int pointCount) {
    const AlarmReading reading{pointIndex(concentrator, place, pointCount), concentrator, pointCount, 51, false, 0, 50};
    log.onReading(reading);
    return log.onReading(reading);
  };
  high(1, 0, 18);   // 温度R1-1, kept
  high(1, 14, 18);  // 温度R1-15, beyond 10 points
  high(3, 1, 18);   // 温度R3-2
  high(4, 6, 18);   // 温度R4-7, acknowledged
  log.acknowledge(pointIndex(4, 6, 18));
  log.onConcentratorTurn(4, ConcentratorHeard::Lost);
  log.onConcentratorTurn(2, ConcentratorHeard::Lost);  // kept
  // Marks where the rows made by the layout change begin.
  const std::size_t rowsBefore = journalRows().size();

  // In order of concentrator, with a concentrator's own alarm ahead of its points': 集中器4 precedes
  // 温度R4-7, though it was raised later.
  EXPECT_EQ(labelsOf(log.setLayout({2, 10})),
            (std::vector<std::string>{"温度R1-15", "温度R3-2", "集中器4", "温度R4-7"}));
  const auto rows = journalRows();
  EXPECT_EQ(std::vector(rows.begin() + static_cast<std::ptrdiff_t>(rowsBefore), rows.end()),
            (std::vector<std::string>{
                "温度R1-15,1,高于上限,51.0,50,恢复,点已移除", "温度R3-2,3,高于上限,51.0,50,恢复,点已移除",
                "集中器4,4,集中器失联,,,恢复,点已移除", "温度R4-7,4,高于上限,51.0,50,恢复,点已移除"}));
  // Asked by key, as index 14 belongs to another point in the new layout. 温度R4-7 had been
  // acknowledged, so its return makes it normal at once, while the others wait to be acknowledged.
  EXPECT_EQ(stateOf(log, AlarmKey{1, 14}), AlarmState::ReturnedUnacknowledged);
  EXPECT_EQ(stateOf(log, AlarmKey{4, std::nullopt}), AlarmState::ReturnedUnacknowledged);
  EXPECT_EQ(stateOf(log, AlarmKey{4, 6}), AlarmState::Normal);
  EXPECT_EQ(stateOf(log, AlarmKey{2, std::nullopt}), AlarmState::ActiveUnacknowledged);
  EXPECT_EQ(stateOf(log, 0), AlarmState::ActiveUnacknowledged);

  // A reply in flight under the old layout, and the turns of a concentrator no longer asked.
  EXPECT_TRUE(high(3, 1, 18).empty());
  EXPECT_TRUE(high(1, 14, 18).empty());
  EXPECT_TRUE(log.onConcentratorTurn(4, ConcentratorHeard::Lost).empty());
  EXPECT_TRUE(log.onConcentratorTurn(3, ConcentratorHeard::Lost).empty());

  // 温度R1-15's old index, 14, is 温度R2-5's now: it names only that point.
  high(2, 4, 10);
  EXPECT_EQ(labelsOf(log.acknowledge(14)), (std::vector<std::string>{"温度R2-5"}));
  EXPECT_EQ(labelsOf(log.acknowledge(AlarmKey{1, 14})), (std::vector<std::string>{"温度R1-15"}));
  // Alarms already returned leave the list with this; those still active stay in it as
  // acknowledged.
  EXPECT_EQ(labelsOf(log.acknowledgeAll()), (std::vector<std::string>{"温度R1-1", "集中器2", "温度R3-2", "集中器4"}));
  auto left = labelsOf(log.current());
  // Sorted because only what is left matters here, not the order it is listed in.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"温度R1-1", "温度R2-5", "集中器2"}));

  // Back to 18 points: a point's index follows.
  log.setLayout({2, 18});
  for (const Alarm& alarm : log.current())
    EXPECT_EQ(alarm.point, alarm.place ? pointIndex(alarm.concentrator, *alarm.place, 18) : kNoPoint) << alarm.label;
}

TEST(AlarmLog, TheRowsWaitingAreCountedWhereTheyCanBeReadWithoutTheLock) {
  TempDir dir;
  // Declared before the log, which gets its address, so that it outlives it. The log keeps the
  // number of waiting rows here, for a reader that does not call into it.
  std::atomic<std::size_t> waiting{0};
  AlarmLog log(".", AlarmLog::kRollOverBytes, &waiting);
  writeFile("Alarms.csv", "");
  std::error_code heldBy;
  FileHandle holder = openToAppendLocked("Alarms.csv", heldBy);  // as another copy of the program holds it
  ASSERT_FALSE(heldBy);
  log.onConcentratorTurn(1, ConcentratorHeard::Lost);
  EXPECT_EQ(waiting, 1u);
  log.acknowledgeAll();
  EXPECT_EQ(waiting, 2u);
  holder = FileHandle();
  // Still lost, so no new row, but the call writes the two that waited and brings the count back
  // to zero.
  log.onConcentratorTurn(1, ConcentratorHeard::Lost);
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(journalRows(), (std::vector<std::string>{"集中器1,1,集中器失联,,,报警", "集中器1,1,集中器失联,,,确认"}));
}

}  // namespace
}  // namespace velmora
