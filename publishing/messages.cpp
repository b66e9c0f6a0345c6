/*
 * Turns scans, alarm events, hourly counts and line statistics into JSON payload texts, and builds
 * the topic stem from a checked prefix and line name. Scans and single points are appended to a
 * string member by member, while the other payloads are built as ordered JSON objects, which keep
 * members in the order they were added. HourCounter alone carries state from call to call: scans
 * go in through add(), which hands back the hour it was counting once a scan falls in another, and
 * hourlyPayload() renders that copy.
 */
#include "publishing/messages.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "line/reading_grid.h"
#include "records/history_layout.h"
#include "settings/line_layout.h"
#include "platform/clock_text.h"

namespace velmora {
namespace {

using Json = nlohmann::ordered_json;

// A reading as its float says it, 23.4 rather than the double nearest to the float, 23.399999618530273.
Json number(float value) {
  // JSON has no NaN or infinity, so such a reading becomes null.
  if (!std::isfinite(value)) return nullptr;
  char text[32];
  // The shortest text of a float takes about 15 characters at most, which leaves room for the
  // terminator: to_chars writes none and strtod needs one.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

// Reply times to the microsecond: the rest is the noise of the float they were kept in.
Json milliseconds(const std::optional<double>& value) {
  // For example 12.3456789 becomes 12345.6789, rounds to 12346 and comes out as 12.346.
  return value ? Json(std::round(*value * 1000.0) / 1000.0) : Json(nullptr);
}

// Here and in the name functions below, the last case breaks to the final return, and the absence
// of a default lets the compiler warn about an enumerator left out.
const char* statusName(PointStatus status) {
  switch (status) {
    case PointStatus::Normal:
      return "normal";
    case PointStatus::High:
      return "high";
    case PointStatus::Low:
      return "low";
    case PointStatus::Silent:
      return "silent";
    case PointStatus::Missing:
      break;
  }
  return "missing";
}

const char* conditionName(AlarmCondition condition) {
  switch (condition) {
    case AlarmCondition::High:
      return "high";
    case AlarmCondition::Low:
      return "low";
    case AlarmCondition::ConcentratorLost:
      return "concentrator_lost";
    case AlarmCondition::Silent:
      break;
  }
  return "silent";
}

const char* detailName(AlarmDetail detail) {
  switch (detail) {
    case AlarmDetail::PointRemoved:
      return "point_removed";
    case AlarmDetail::None:
      break;
  }
  return "";
}

const char* changeName(AlarmChange change) {
  switch (change) {
    case AlarmChange::Activated:
      return "activated";
    case AlarmChange::Returned:
      return "returned";
    case AlarmChange::Acknowledged:
      break;
  }
  return "acknowledged";
}

const char* hearingName(Hearing hearing) {
  switch (hearing) {
    case Hearing::NotAsked:
      return "not_asked";
    case Hearing::Heard:
      return "heard";
    case Hearing::Missed:
      return "missed";
    case Hearing::Lost:
      break;
  }
  return "lost";
}

// The start of the local hour that holds `when`.
std::int64_t localHourOf(std::time_t when) {
  // Takes off the local minutes and seconds instead of rounding the epoch time to 3600, because in
  // a zone such as UTC+5:30 local hours do not start on multiples of 3600.
  const LocalTime local = localTimeOf(when);
  return when - local.minute * 60 - local.second;
}

std::int64_t epochMs(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// "time" and "epoch_ms" open every payload.
Json stamped(std::chrono::system_clock::time_point time) {
  return Json{{"time", historyTime(std::chrono::system_clock::to_time_t(time))}, {"epoch_ms", epochMs(time)}};
}

// A scan and its points are written as text, member by member, each value as dump() writes it: the
// same bytes as an object's dump(), without building the object, which took most of the time of a
// scan of 72 points (a day's backlog renders 96,000 of them).
void appendMember(std::string& out, std::string_view key, const Json& value) {
  // The last character tells whether this is the object's first member, so `out` must already hold
  // its opening brace; a dumped value never ends in one. The key is written unescaped and must
  // need no escaping.
  if (out.back() != '{') out += ',';
  out.append("\"").append(key).append("\":").append(value.dump());
}

// Must keep the names and order of stamped(), so that payloads written either way open alike.
void appendStamp(std::string& out, std::chrono::system_clock::time_point time) {
  appendMember(out, "time", historyTime(std::chrono::system_clock::to_time_t(time)));
  appendMember(out, "epoch_ms", epochMs(time));
}

void appendPoint(std::string& out, const ScanCopy& scan, std::size_t index) {
  appendMember(out, "label", pointLabel(static_cast<int>(index), scan.pointCount));
  appendMember(out, "value", number(scan.values[index]));
  appendMember(out, "status", statusName(scan.statuses[index]));
}

bool isLevel(std::string_view text) {
  return !text.empty() && text.find_first_of("/+#") == std::string_view::npos;
}

}  // namespace

ScanCopy ScanCopy::of(const ClosedScan& scan) {
  return {scan.time, scan.pointCount, {scan.values.begin(), scan.values.end()},
          {scan.statuses.begin(), scan.statuses.end()}};
}

std::optional<LineTopics> LineTopics::make(std::string_view prefix, std::string_view line, std::string& why) {
  // A prefix may have levels of its own, "plant/temperature", but no empty one and no wildcard.
  if (prefix.starts_with('$')) {
    why = "主题前缀 \"" + std::string(prefix) + "\" 不能以 $ 开头：以 $ 开头的主题归服务器自用";
    return std::nullopt;
  }
  // The `<=` lets an empty last level be seen: for "a/" the second round starts at 2, the size,
  // and finds an empty level. An empty prefix fails in the first round for the same reason.
  for (std::size_t start = 0; start <= prefix.size();) {
    const std::size_t end = std::min(prefix.find('/', start), prefix.size());
    if (!isLevel(prefix.substr(start, end - start))) {
      why = "主题前缀 \"" + std::string(prefix) + "\" 不能为空，不能含空层级或 + #";
      return std::nullopt;
    }
    start = end + 1;
  }
  // The line name has to be a single level, since a slash in it would shift the levels that
  // follow.
  if (!isLevel(line)) {
    why = "线路名称 \"" + std::string(line) + "\" 不能为空，不能含 / + #";
    return std::nullopt;
  }
  // "plant/temperature" and "L1" give "plant/temperature/L1/", ready for a last level to be added.
  return LineTopics(std::string(prefix) + "/" + std::string(line) + "/");
}

std::string scanPayload(const ScanCopy& scan) {
  std::string out = "{";
  appendStamp(out, scan.time);
  out += ",\"points\":[";
  for (std::size_t index = 0; index < scan.values.size(); ++index) {
    // The comma between points is written here; ending on the brace makes appendMember() leave it
    // out before "label".
    out += index == 0 ? "{" : ",{";
    appendPoint(out, scan, index);
    out += '}';
  }
  return out + "]}";
}

std::string pointPayload(const ScanCopy& scan, std::size_t index) {
  std::string out = "{";
  appendStamp(out, scan.time);
  appendPoint(out, scan, index);
  return out + "}";
}

std::string alarmPayload(const AlarmEvent& event) {
  Json json = stamped(std::chrono::system_clock::from_time_t(event.time));
  json["label"] = event.label;
  json["concentrator"] = event.concentrator;
  json["condition"] = conditionName(event.condition);
  json["value"] = number(event.value);
  json["limit"] = event.limit ? Json(*event.limit) : Json(nullptr);
  json["change"] = changeName(event.change);
  // The member is left out when there is no detail, so readers of the payload must treat it as
  // optional.
  if (event.detail != AlarmDetail::None) json["detail"] = detailName(event.detail);
  // The journal's own words, as Alarms.csv has them.
  json["text"] = conditionText(event.condition) + " " + changeAndDetailText(event);
  return json.dump();
}

std::optional<HourCopy> HourCounter::add(const ScanCopy& scan) {
  const std::time_t when = std::chrono::system_clock::to_time_t(scan.time);
  // A local hour lasts an hour: only a scan outside the one counted asks the calendar which it is in.
  const bool sameHour = counting_ && when >= counting_->hour && when < counting_->hour + 3600;
  const std::int64_t hour = sameHour ? counting_->hour : localHourOf(when);
  std::optional<HourCopy> closed;
  // An earlier hour closes the count just as a later one does, so a clock set back also ends it.
  // The scan at hand is then counted in the new hour, not in the one returned.
  if (counting_ && counting_->hour != hour) {
    closed = std::exchange(counting_, std::nullopt);
    // The map holds positions in the points just handed out; kept, they would point past the end
    // of the new hour's empty list.
    indexOf_.clear();
    sawAnHourEnd_ = true;
  }
  // A scan that has just closed an hour set the flag above, so the hour it begins starts out as
  // complete.
  if (!counting_) counting_ = HourCopy{hour, sawAnHourEnd_, {}};
  for (std::size_t index = 0; index < scan.values.size(); ++index) {
    const LinePoint point = linePointOf(static_cast<int>(index), scan.pointCount);
    // The size before the insertion is the position a new point will get; a point already known
    // keeps its own. The key is the concentrator and point, not the scan index, so the same point
    // meets its statistics again even if pointCount changes within the hour.
    const auto [place, added] = indexOf_.try_emplace({point.concentrator, point.point}, counting_->points.size());
    if (added) {
      counting_->points.emplace_back();
      counting_->points.back().label = labelText(point.concentrator, point.point + 1);
      counting_->points.back().hour = hour;
    }
    // Taken only after the list may have grown, since growing can move its elements.
    HourlyStats& stats = counting_->points[place->second];
    switch (scan.statuses[index]) {
      case PointStatus::Silent:
        ++stats.silent;
        break;
      case PointStatus::Missing:
        ++stats.unheard;
        break;
      // Normal, high and low readings all count towards the minimum, maximum and mean.
      default:
        stats.take(scan.values[index], when);
    }
  }
  return closed;
}

// Hands out the unfinished hour, or nothing if no scan was counted, and leaves the counter without
// an hour, so the next scan begins one afresh.
std::optional<HourCopy> HourCounter::release() {
  indexOf_.clear();
  if (counting_) counting_->complete = false;  // the rest of the hour is to come
  return std::exchange(counting_, std::nullopt);
}

std::string hourlyPayload(const HourCopy& hour) {
  Json points = Json::array();
  for (const HourlyStats& stats : hour.points) {
    // Without a reading the minimum, maximum, its time and the mean mean nothing and go out as
    // null, while the silent and unheard counts still stand. The values are cast to float so that
    // number() gives their short form.
    const bool read = stats.readings > 0;
    points.push_back(Json{{"label", stats.label},
                          {"readings", stats.readings},
                          {"min", read ? number(static_cast<float>(stats.minimum)) : Json(nullptr)},
                          {"max", read ? number(static_cast<float>(stats.maximum)) : Json(nullptr)},
                          {"max_time", read ? Json(historyTime(static_cast<std::time_t>(stats.maximumAt))) : Json(nullptr)},
                          {"mean", read ? number(static_cast<float>(stats.mean())) : Json(nullptr)},
                          {"silent", stats.silent},
                          {"unheard", stats.unheard}});
  }
  // The stamp is the start of the hour counted, not the time of rendering.
  Json payload = stamped(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(hour.hour)));
  payload["complete"] = hour.complete;
  payload["points"] = std::move(points);
  return payload.dump();
}

std::string statsPayload(const LineStats& stats, int concentrators, std::chrono::system_clock::time_point now) {
  Json json = stamped(now);
  json["bytes_in"] = stats.bytesIn;
  json["bytes_out"] = stats.bytesOut;
  // The reference points into `json`, whose members lie in a vector: adding another member while
  // `list` is in use could leave it dangling.
  Json& list = json["concentrators"] = Json::array();
  // Addresses start at 1 and array places at 0, so address 1 reads place 0. The cap keeps the
  // place below kMaxConcentrators, and a count of zero gives an empty list.
  for (int address = 1; address <= std::min(concentrators, kMaxConcentrators); ++address) {
    const ConcentratorStats& one = stats.concentrators[static_cast<std::size_t>(address - 1)];
    list.push_back({{"address", address},
                    {"hearing", hearingName(hearingOf(one))},
                    {"requests", one.requests},
                    {"good_replies", one.goodReplies},
                    {"no_reply", one.noReply},
                    {"damaged", one.damagedTotal()},
                    {"exceptions", one.exceptionTotal()},
                    {"median_reply_ms", milliseconds(one.medianReplyMs)},
                    {"p99_reply_ms", milliseconds(one.p99ReplyMs)}});
  }
  return json.dump();
}

}  // namespace velmora
