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
// The byte-order mark lets a spreadsheet see UTF-8 and show the Chinese. 说明 is filled only on the
// rows that carry a detail; the others end at 变化, as every row did before it was added.
inline constexpr std::string_view kAlarmJournalHeader = "\xEF\xBB\xBF时间,位号,集中器,条件,数值,限值,变化,说明\r\n";

// "20260105-08:00:00,温度R1-1,1,高于上限,51.0,50,报警", "20260105-08:00:00,集中器2,2,集中器失联,,,报警"
// (a concentrator has no value) or "20260105-08:00:00,温度R4-7,4,高于上限,51.0,50,恢复,点已移除", and CR LF.
std::string alarmJournalRow(const AlarmEvent& event);

// Every event of Alarms-old.csv, then Alarms.csv, in `directory`, oldest first; a line that is not a
// whole journal row is passed over. `pointCount` gives each point's event its point index.
std::vector<AlarmEvent> readAlarmJournal(const std::filesystem::path& directory, int pointCount);

// The journal's words, also those the published alarm events carry.
std::string conditionText(AlarmCondition condition);
std::string changeText(AlarmChange change);
std::string detailText(AlarmDetail detail);  // empty for none
// The change with its detail, if any: "恢复（点已移除）".
std::string changeAndDetailText(const AlarmEvent& event);

}  // namespace velmora
