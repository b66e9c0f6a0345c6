/*
 * Joins fields into one CSV line; both csvRow overloads share the template, which quotes a field
 * only where needed.
 */
#include "records/csv.h"

namespace velmora {
namespace {

void appendField(std::string& line, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    line += field;
    return;
  }
  line += '"';
  // A field holding 5" goes out as "5""".
  for (const char c : field) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

template <typename Fields>
std::string joined(const Fields& fields) {
  std::string line;
  // Empty before the first field, so no comma leads the line.
  const char* separator = "";
  for (const auto& field : fields) {
    line += separator;
    appendField(line, field);
    separator = ",";
  }
  return line + "\r\n";
}

}  // namespace

std::string csvRow(std::initializer_list<std::string_view> fields) { return joined(fields); }

std::string csvRow(const std::vector<std::string>& fields) { return joined(fields); }

}  // namespace velmora
