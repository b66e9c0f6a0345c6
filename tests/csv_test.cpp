/*
 * Checks, case by case, how csvRow joins fields with commas and ends the line with CR LF, quoting
 * just the fields that hold a comma, a quote, CR or LF.
 */
#include "records/csv.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CsvRow, QuotesOnlyTheFieldsThatNeedIt) {
  struct Case {
    std::vector<std::string> fields;
    std::string line;
  };
  // No fields and one empty field both give a bare CR LF.
  const Case cases[] = {
      {{"时间", "温度R1-1", "23.5", ""}, "时间,温度R1-1,23.5,\r\n"},
      {{"a,b", "c"}, "\"a,b\",c\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"\""}, "\"\"\"\"\r\n"},
      {{"two\r\nlines", "cr\r", "lf\n"}, "\"two\r\nlines\",\"cr\r\",\"lf\n\"\r\n"},
      {{" spaced ", "'single'"}, " spaced ,'single'\r\n"},
      {{""}, "\r\n"},
      {{}, "\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(csvRow(c.fields), c.line) << ::testing::PrintToString(c.fields);
  EXPECT_EQ(csvRow({"Time", "a\"b"}), "Time,\"a\"\"b\"\r\n");
}

}  // namespace
}  // namespace velmora
