#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/alarm_rules.h"

namespace velmora {

// Alarms.csv, the alarm journal, rolled over to Alarms-old.csv: its rows and how they read back.

inline constexpr const char* kAlarmJournalFile = "Alarms.csv";
inline constexpr const char* kOldAlarmJournalFile = "Alarms-old.csv";
// The byte-order mark lets a spreadsheet see UTF-8 and show the Chinese.
inline constexpr std::string_view kAlarmJournalHeader = "\xEF\xBB\xBF时间,位号,集中器,条件,数值,限值,变化\r\n";

// "20260105-08:00:00,温度R1-1,1,高于上限,51.0,50,报警" and CR LF.
std::string alarmJournalRow(const AlarmEvent& event);

// Every event of Alarms-old.csv, then Alarms.csv, in `directory`, oldest first; a line that is not a
// whole journal row is passed over. `pointCount` gives each event its point index.
std::vector<AlarmEvent> readAlarmJournal(const std::filesystem::path& directory, int pointCount);

// The journal's words, also those the published alarm events carry.
std::string conditionText(AlarmCondition condition);
std::string changeText(AlarmChange change);

}  // namespace velmora
