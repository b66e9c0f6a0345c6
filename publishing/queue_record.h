#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "alarms/alarm_rules.h"
#include "publishing/messages.h"

namespace velmora {

// What the publishing queue keeps of a scan, an alarm row or an hour: the thing itself, a few hundred bytes for
// a scan of 72 points, not its JSON. The payload is made from it when it is sent.
using QueuedItem = std::variant<ScanCopy, AlarmEvent, HourCopy>;

std::string recordOf(const ScanCopy& scan);
std::string recordOf(const AlarmEvent& event);
std::string recordOf(const HourCopy& hour);
// Nothing for bytes that are no record of either.
std::optional<QueuedItem> itemOf(std::string_view record);

}  // namespace velmora
