#pragma once

#include <string>
#include <vector>

#include "settings/line_layout.h"
#include "settings/settings_file.h"

namespace velmora {

// What the operator should hear before relying on acquisition settings that cannot work as typed: a
// concentrator count other than 1 to 4; a point count the line cannot carry (not a whole number from 1
// to 62, or a reply too long to arrive within one 900 ms tick at `baud`); a limit that is no number or
// beyond the range that holds it, with the number it is taken as; a lower limit not below the upper,
// which puts every point in alarm; more points than the `gridPoints` cells that show them. Each says
// what the program will work by, as lineConfigOf gives it. Nothing is refused; the texts are stored
// as typed.
std::vector<std::string> settingsWarnings(const SettingsValues& values, int baud, int gridPoints);

// The most points whose reply, with its request, fits into one poll period at `baud`.
int mostPointsPerTick(int baud);

}  // namespace velmora
