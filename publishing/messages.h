#pragma once

#include <chrono>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/alarm_log.h"
#include "line/line_observer.h"
#include "line/line_statistics.h"
#include "records/hourly_records.h"

namespace velmora {

// A complete scan, copied off the worker's path: the publisher makes its messages on its own thread.
struct ScanCopy {
  std::chrono::system_clock::time_point time;
  int pointCount = 0;
  std::vector<float> values;
  std::vector<PointStatus> statuses;

  static ScanCopy of(const ClosedScan& scan);
};

// One local hour of the line's points, counted from the scans the publisher saw, each point by its
// label: a change of layout within the hour never mixes two sensors. `complete` when the publisher
// ran from before the hour began to its end; an hour cut by a stop or a start of the program comes
// in parts, each with its own counts, for a historian to add up.
struct HourCopy {
  std::int64_t hour = 0;  // its start, seconds since the epoch
  bool complete = false;
  std::vector<HourlyStats> points;  // in the line's order

  bool operator==(const HourCopy&) const = default;
};

// Counts scans into the hour they were closed in. Threads: one at a time.
class HourCounter {
 public:
  // Counts the scan; the hour before it, where the scan is the first of a new hour.
  std::optional<HourCopy> add(const ScanCopy& scan);
  // The hour counted so far, as the program stops; nothing where no scan was counted.
  std::optional<HourCopy> release();

 private:
  std::optional<HourCopy> counting_;
  std::map<std::pair<int, int>, std::size_t> indexOf_;  // (concentrator, point) -> its place in points
  bool sawAnHourEnd_ = false;
};

// The topics of one line: `<prefix>/<line>/...`.
class LineTopics {
 public:
  // Refuses (nothing, with `why`) a prefix or a line that would make a wildcard or an empty level, and
  // a prefix that starts with "$", which the broker keeps for its own topics.
  static std::optional<LineTopics> make(std::string_view prefix, std::string_view line, std::string& why);

  std::string status() const { return base_ + "status"; }
  std::string scan() const { return base_ + "scan"; }
  std::string alarm() const { return base_ + "alarm"; }
  std::string stats() const { return base_ + "stats"; }
  std::string hourly() const { return base_ + "hourly"; }
  std::string point(std::string_view label) const { return base_ + "point/" + std::string(label); }

 private:
  explicit LineTopics(std::string base) : base_(std::move(base)) {}
  std::string base_;  // ends with "/"
};

// The JSON payloads. Times as History.csv writes them, in local time, with the instant beside them
// in milliseconds since 1970 UTC; a value that is no number is null.
std::string scanPayload(const ScanCopy& scan);
// The retained latest reading of one point of a scan, by its index.
std::string pointPayload(const ScanCopy& scan, std::size_t index);
std::string alarmPayload(const AlarmEvent& event);
std::string hourlyPayload(const HourCopy& hour);
std::string statsPayload(const LineStats& stats, int concentrators, std::chrono::system_clock::time_point now);

}  // namespace velmora
