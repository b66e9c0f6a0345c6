#pragma once

#include <string>
#include <vector>

#include "settings/line_layout.h"
#include "settings/settings_file.h"

namespace velmora {

// What the operator should hear before relying on acquisition settings that no reply can satisfy:
// a point count the line cannot carry (not a whole number from 1 to 62, or a reply too long to
// arrive within one 900 ms tick at `baud`), limits that hold no number, or more points than the
// `gridPoints` cells that show them. Nothing is refused; the texts are stored as typed.
std::vector<std::string> settingsWarnings(const SettingsValues& values, int baud, int gridPoints);

// The most points whose reply, with its request, fits into one poll period at `baud`.
int mostPointsPerTick(int baud);

}  // namespace velmora
