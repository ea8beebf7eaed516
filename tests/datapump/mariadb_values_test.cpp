// The texts values take on their way into MariaDB: LOAD DATA's escapes, read back whole for
// the INSERT path, the refusals of values the server would change without a word, and
// timestamps with an offset brought to UTC.
#include <gtest/gtest.h>

#include <cstring>

#include "datapump/connections/mariadb/row_text.h"
#include "datapump/connections/mariadb/types.h"

namespace {

using namespace orv::pump;

// Zeroing the whole struct first means every member not set here, such as the flags and the
// character set number, reads as 0 instead of stack garbage. A test column therefore differs only
// in its type and its decimals.
MYSQL_FIELD field(enum_field_types type, unsigned decimals = 0) {
  MYSQL_FIELD f;
  std::memset(&f, 0, sizeof f);
  f.type = type;
  f.decimals = decimals;
  return f;
}

// The length goes along with the pointer, so a value with a zero byte inside reaches the cell
// whole.
void addText(RowBatch& batch, Cell* row, std::size_t i, std::string_view text) {
  batch.setBytes(row[i], ValueKind::Text, text.data(), text.size());
}

TEST(MariaRowText, EveryByteComesBackFromTheEncodedRow) {
  MariaRowText text;
  text.addColumn("a", 0, field(MYSQL_TYPE_BLOB));
  text.addColumn("b", 1, field(MYSQL_TYPE_VAR_STRING));
  text.addColumn("c", 2, field(MYSQL_TYPE_VAR_STRING));
  // The length 8 keeps "nul\0byte" whole; built from the bare literal, the string would end after
  // "nul". The two characters \N are what LOAD DATA reads as NULL when unescaped, so as a value
  // they must come back as text, and the empty string must stay distinct from NULL.
  const std::string values[] = {std::string("tab\there\nline\rcr\\back", 22),
                                std::string("nul\0byte", 8),
                                "\\N",
                                "",
                                "\\",
                                "\t\t"};
  for (const std::string& v : values) {
    RowBatch batch;
    batch.reset(3);
    Cell* row = batch.addRow(1);
    addText(batch, row, 0, v);
    // The last column checks that the field after a NULL is still found, even when the first value
    // holds tabs of its own.
    addText(batch, row, 2, v + "!");  // column b stays NULL
    std::string out;
    ASSERT_TRUE(text.encodeRow(batch, 0, out)) << text.error();
    ASSERT_EQ(out.back(), '\n');
    // fieldOf gets the row without its closing newline, which ends the row and belongs to no
    // field.
    std::string_view line(out.data(), out.size() - 1);
    std::string back;
    ASSERT_TRUE(MariaRowText::fieldOf(line, 0, back));
    EXPECT_EQ(back, v);
    EXPECT_FALSE(MariaRowText::fieldOf(line, 1, back)) << "NULL read as a value";
    ASSERT_TRUE(MariaRowText::fieldOf(line, 2, back));
    EXPECT_EQ(back, v + "!");
  }
}

TEST(MariaRowText, ValuesTheServerWouldChangeAreRefusedNamingTheColumn) {
  // Decimals matter in the DATETIME cases: with 3, ".123000" passes because only zeros lie beyond
  // the third digit, while ".1234" would lose its 4.
  struct Case {
    enum_field_types type;
    unsigned decimals;
    std::string value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {MYSQL_TYPE_LONG, 0, "12", nullptr},
      {MYSQL_TYPE_LONG, 0, "1.5", "column \"x\": \"1.5\" is not an integer"},
      {MYSQL_TYPE_YEAR, 0, "1969", nullptr},
      {MYSQL_TYPE_YEAR, 0, "69",
       "column \"x\": 69 is not a year of four digits (MariaDB reads it as 2069)"},
      {MYSQL_TYPE_DATETIME, 3, "2024-01-01 10:00:00.123000", nullptr},
      {MYSQL_TYPE_DATETIME, 3, "2024-01-01 10:00:00.1234",
       "column \"x\": \"2024-01-01 10:00:00.1234\" has more fractional digits than the "
       "column's 3"},
      {MYSQL_TYPE_DATE, 0, "2024-01-01+02",
       "column \"x\": \"2024-01-01+02\" has a UTC offset, which a date column cannot keep"},
      {MYSQL_TYPE_TIME, 0, "10:00:00-05:30",
       "column \"x\": \"10:00:00-05:30\" has a UTC offset, which a time column cannot keep"},
      {MYSQL_TYPE_GEOMETRY, 0, "POINT(1 2)",
       "column \"x\": a geometry takes WKB, not the text \"POINT(1 2)\""},
  };
  for (const Case& c : cases) {
    MariaRowText text;
    text.addColumn("x", 0, field(c.type, c.decimals));
    RowBatch batch;
    batch.reset(1);
    addText(batch, batch.addRow(1), 0, c.value);
    std::string out;
    EXPECT_EQ(text.encodeRow(batch, 0, out), c.error == nullptr) << c.value;
    if (c.error) {
      EXPECT_EQ(text.error(), c.error);
    }
  }
}

TEST(MariaTimestamps, OffsetsAreTakenOutIntoUtc) {
  // A positive offset is subtracted: 01:30 at +02 is 23:30 the day before, which is February 29 in
  // 2024. A negative one is added: 23:00 at -01:30 becomes 00:30 in the next year, its fraction
  // kept. Text without an offset comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-01 01:30:00+02", "2024-02-29 23:30:00"},  // back across a leap day
      {"1999-12-31 23:00:00.25-01:30", "2000-01-01 00:30:00.25"},
      {"2024-06-01 12:00:00+05:30:15", "2024-06-01 06:29:45"},
      {"2024-06-01T12:00:00Z", "2024-06-01 12:00:00"},
      {"2024-06-01 12:00:00", "2024-06-01 12:00:00"},
      {"2023-02-29 12:00:00+00", nullptr},  // no such day
      {"0000-01-01 00:30:00+01", nullptr},  // before year 0
      {"2024-06-01 12:00:00 +02", nullptr},
      {"0000-00-00 00:00:00", nullptr},
  };
  for (const auto& [in, utc] : cases) {
    std::string out;
    EXPECT_EQ(timestampToUtc(in, out), utc != nullptr) << in;
    if (utc) {
      EXPECT_EQ(out, utc) << in;
    }
  }
}

}  // namespace
