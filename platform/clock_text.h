#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A moment's calendar fields in local time: month 1 to 12, second 0 to 60 (60 in a zone that counts
// leap seconds).
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The local time of a moment.
LocalTime localTimeOf(std::time_t when);

// The moment a local time names. In the hour that a move back from daylight saving repeats, the
// fields cannot tell which of the two is meant; one of them.
std::optional<std::time_t> momentOf(const LocalTime& local);

// "YYYYMMDD-HH:MM:SS" in local time: how History.csv's and Alarms.csv's rows and the published
// messages give a time.
std::string historyTime(std::time_t when);
inline constexpr std::size_t kHistoryTimeLength = 17;

// The local time `text` begins with, where it begins with a time as historyTime writes it; what follows
// is not looked at.
std::optional<LocalTime> parseHistoryTime(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" in local time: velmorad's log lines.
std::string dateTimeText(std::time_t when);

// "HH:MM:SS.mmm" in local time: the traffic monitor's frames.
std::string timeOfDayText(std::chrono::system_clock::time_point time);

}  // namespace velmora
