/*
 * Converts between moments, local calendar fields and fixed-width text. The three formatters go
 * through localTimeOf, while parseHistoryTime takes historyTime's layout apart into fields, which
 * momentOf can turn back into a moment. digitsAt and isValid work as a pair: a bad digit becomes
 * -1, which lies below the lower limit of each field.
 */
#include "platform/clock_text.h"

#include <cstdio>

namespace velmora {

// The two systems' calls take their arguments in opposite order. std::tm counts years from 1900
// and months from 0, so 124 and 2 become 2024 and 3.
LocalTime localTimeOf(std::time_t when) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &when);
#else
  localtime_r(&when, &local);
#endif
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

namespace {

// Room for any int the fields may hold.
using TimeText = char[80];

// `when` in local time, its six fields in `format` from the year down to the second.
std::string dateAndTime(std::time_t when, const char* format) {
  const LocalTime t = localTimeOf(when);
  TimeText text;
  std::snprintf(text, sizeof text, format, t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

// `count` ASCII digits as a number, -1 if any byte is not one.
int digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (const char c : text.substr(at, count)) {
    // A character below '0' wraps to a huge unsigned value, so one comparison rejects both sides,
    // '/' as well as ':'.
    const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit > 9) return -1;
    value = value * 10 + static_cast<int>(digit);
  }
  return value;
}

bool isValid(const LocalTime& t) {
  return t.year >= 0 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour >= 0 && t.hour <= 23 &&
         t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 60;
}

}  // namespace

std::optional<std::time_t> momentOf(const LocalTime& local) {
  std::tm fields{};
  fields.tm_year = local.year - 1900;
  fields.tm_mon = local.month - 1;
  fields.tm_mday = local.day;
  fields.tm_hour = local.hour;
  fields.tm_min = local.minute;
  fields.tm_sec = local.second;
  // A negative value lets mktime work out whether daylight saving applies.
  fields.tm_isdst = -1;
  const std::time_t moment = std::mktime(&fields);
  if (moment == -1) return std::nullopt;
  return moment;
}

std::string historyTime(std::time_t when) { return dateAndTime(when, "%04d%02d%02d-%02d:%02d:%02d"); }

std::optional<LocalTime> parseHistoryTime(std::string_view text) {
  // The length is tested first, since it makes the fixed positions readable: in
  // "20240305-14:07:09" the hour starts at 9, the minute at 12 and the second at 15.
  if (text.size() < kHistoryTimeLength || text[8] != '-' || text[11] != ':' || text[14] != ':') return std::nullopt;
  const LocalTime local{digitsAt(text, 0, 4), digitsAt(text, 4, 2),  digitsAt(text, 6, 2),
                        digitsAt(text, 9, 2), digitsAt(text, 12, 2), digitsAt(text, 15, 2)};
  if (!isValid(local)) return std::nullopt;
  return local;
}

std::string dateTimeText(std::time_t when) { return dateAndTime(when, "%04d-%02d-%02d %02d:%02d:%02d"); }

std::string timeOfDayText(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // The remainder keeps the part of a second: 1700000000123 ms leaves 123.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  const LocalTime t = localTimeOf(seconds);
  TimeText text;
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", t.hour, t.minute, t.second, static_cast<int>(millis));
  return text;
}

}  // namespace velmora
