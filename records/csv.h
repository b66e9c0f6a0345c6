#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One line of a CSV file we write, as RFC 4180 has it: fields joined by commas, a field that holds a
// comma, a quote, CR or LF in quotes with its quotes doubled, the line ended by CR LF. History.csv's
// rows are numbers only and are written by historyRow.
std::string csvRow(std::initializer_list<std::string_view> fields);
std::string csvRow(const std::vector<std::string>& fields);

}  // namespace velmora
