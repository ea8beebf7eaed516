// PostgreSQL's COPY rows as the pump reads and writes them, without a server: the text rows
// a source sends decoded into a batch, and a batch encoded for the destination's column types
// in both formats and split again the way a refused row is read back.
#include "datapump/connections/pg_copy_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orv::pump;

std::string text(const RowBatch& b, std::size_t r, std::size_t c) {
  return std::string(b.bytes(b.row(r)[c]));
}

TEST(PgCopyDecode, ReadsEachKindAndLeavesNoRowWhenTheFieldsDoNotMatch) {
  const std::vector<ColumnType> types = {ColumnType::Int, ColumnType::Real, ColumnType::Bool,
                                         ColumnType::Blob, ColumnType::Text};
  RowBatch b;
  b.reset(types.size());
  ASSERT_TRUE(pgCopyDecodeRow("-42\t1.5\tt\t\\\\x00ff\ta\\tb\\\\c\\nd", types, 7, b));
  ASSERT_TRUE(pgCopyDecodeRow("\\N\t\\N\tf\t\\N\t", types, 8, b));
  // A value the type cannot be read as stays its text (an integer beyond 64 bits).
  ASSERT_TRUE(pgCopyDecodeRow("99999999999999999999\tNaN\tf\tnot hex\t\\N", types, 9, b));
  ASSERT_EQ(b.rows(), 3u);
  EXPECT_EQ(b.rowNo(0), 7);
  EXPECT_EQ(b.row(0)[0].kind, ValueKind::Int);
  EXPECT_EQ(b.row(0)[0].i, -42);
  EXPECT_EQ(b.row(0)[1].d, 1.5);
  EXPECT_EQ(b.row(0)[2].i, 1);
  EXPECT_EQ(b.row(0)[3].kind, ValueKind::Blob);
  EXPECT_EQ(text(b, 0, 3), std::string("\x00\xff", 2));
  EXPECT_EQ(text(b, 0, 4), "a\tb\\c\nd");
  for (std::size_t c : {0, 1, 3}) EXPECT_EQ(b.row(1)[c].kind, ValueKind::Null) << c;
  EXPECT_EQ(b.row(1)[2].i, 0);
  EXPECT_EQ(b.row(1)[4].kind, ValueKind::Text);  // the empty text, not NULL
  EXPECT_EQ(text(b, 1, 4), "");
  EXPECT_EQ(b.row(2)[0].kind, ValueKind::Text);
  EXPECT_EQ(text(b, 2, 0), "99999999999999999999");
  EXPECT_EQ(text(b, 2, 3), "not hex");

  for (std::string_view line : {"1\t2\tt\t\\N", "1\t2\tt\t\\N\tx\textra", ""})
    EXPECT_FALSE(pgCopyDecodeRow(line, types, 10, b)) << line;
  EXPECT_EQ(b.rows(), 3u);
}

TEST(PgCopyEncode, RowsSplitBackIntoTheirFieldsInBothFormats) {
  RowBatch b;
  b.reset(4);
  Cell* row = b.addRow(1);
  row[0].kind = ValueKind::Int;
  row[0].i = 42;
  b.setBytes(row[1], ValueKind::Text, "tab\there", 8);
  row[2].kind = ValueKind::Bool;
  row[2].i = 1;
  b.setBytes(row[3], ValueKind::Blob, "\x01\xfe", 2);
  b.addRow(2);  // all NULL
  for (bool binary : {false, true}) {
    PgCopyEncoder enc({kPgInt8, kPgText, kPgBool, kPgBytea}, {"id", "t", "b", "bytes"}, binary);
    std::string first, second;
    ASSERT_TRUE(enc.encodeRow(b, 0, first)) << enc.error();
    ASSERT_TRUE(enc.encodeRow(b, 1, second)) << enc.error();
    auto fields = pgCopyRowFields(first, binary);
    ASSERT_EQ(fields.size(), 4u) << binary;
    EXPECT_EQ(pgCopyFieldText(*fields[0], kPgInt8, binary), "42") << binary;
    EXPECT_EQ(pgCopyFieldText(*fields[1], kPgText, binary), "tab\there") << binary;
    EXPECT_EQ(pgCopyFieldText(*fields[3], kPgBytea, binary), "\\x01fe") << binary;
    auto nulls = pgCopyRowFields(second, binary);
    ASSERT_EQ(nulls.size(), 4u) << binary;
    for (const auto& f : nulls) EXPECT_FALSE(f) << binary;
  }
}

// The binary format needs the number itself: a text that is none refuses its row here,
// naming the column. The text format sends it as it is, for the server to refuse.
TEST(PgCopyEncode, ABinaryValueTheColumnCannotTakeNamesTheColumn) {
  RowBatch b;
  b.reset(1);
  b.setBytes(b.addRow(1)[0], ValueKind::Text, "12x", 3);
  PgCopyEncoder binary({kPgInt4}, {"qty"}, true), text({kPgInt4}, {"qty"}, false);
  std::string out;
  EXPECT_FALSE(binary.encodeRow(b, 0, out));
  EXPECT_NE(binary.error().find("qty"), std::string::npos) << binary.error();
  out.clear();
  EXPECT_TRUE(text.encodeRow(b, 0, out));
  EXPECT_EQ(out, "12x\n");
}

TEST(PgCopyChecks, DateTimeAndTextProblems) {
  const struct {
    std::string_view text;
    PgOid oid;
    bool problem;
  } dates[] = {
      {"2024-02-29 10:00:00", kPgTimestamp, false},
      {"now", kPgTimestamp, true},
      {"2024-02-29 10:00:00+02", kPgTimestamp, true},
      {"2024-02-29 10:00:00+02", kPgTimestampTz, false},
      {"2024-02-29 10:00:00", kPgTime, true},
      {"10:00:00.1234567", kPgTime, true},
      {"2024-02-29", kPgDate, false},
  };
  for (const auto& d : dates)
    EXPECT_EQ(!pgDateTimeProblem(d.text, d.oid).empty(), d.problem) << d.text << " " << d.oid;
  EXPECT_EQ(pgTextProblem("plain \xc3\xa9"), nullptr);
  EXPECT_NE(pgTextProblem(std::string_view("a\0b", 3)), nullptr);
  EXPECT_NE(pgTextProblem("\xc3"), nullptr);
  EXPECT_NE(pgTextProblem("\xff"), nullptr);
}

}  // namespace
