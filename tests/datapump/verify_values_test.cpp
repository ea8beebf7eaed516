// -verify's sameness of values across engines, and its comparison held within a small
// memory bound when the two sides' orders disagree.
#include "datapump/engine/verify_values.h"

#include <gtest/gtest.h>

#include <atomic>

#include "datapump/connections/connection.h"
#include "datapump/engine/verify.h"
#include "tests/support/pump.h"

namespace {

using namespace orv::pump;

// One cell written as a literal. The kind decides how comparable() reads the text: "-42" with Int
// becomes a number, "1.5" with Real a double, and with Null the text is not looked at.
struct Value {
  ValueKind kind;
  std::string text;  // Text and Blob bytes, or the number for Int / Real / Bool
};

// Puts the value into a batch of one row and one cell, the form appendComparable() reads, and
// returns the text it appends. Two values count as the same when these texts are equal under one
// and the same rule, so a text means nothing apart from its rule.
std::string comparable(const ValueRule& rule, const Value& v) {
  RowBatch batch;
  batch.reset(1);
  // A reference into the batch, so what is set through it below is what appendComparable() sees.
  Cell& c = batch.addRow(1)[0];
  c.kind = v.kind;
  // Bool shares the integer field, so its text must be a number such as "1". A boolean that
  // arrives as "t" is given as Text instead.
  if (v.kind == ValueKind::Int || v.kind == ValueKind::Bool) c.i = std::stoll(v.text);
  if (v.kind == ValueKind::Real) c.d = std::stod(v.text);
  // Bytes go in with their length, because a Blob in the cases holds a zero byte that would end a
  // C string early.
  if (v.kind == ValueKind::Text || v.kind == ValueKind::Blob)
    batch.setBytes(c, v.kind, v.text.data(), v.text.size());
  std::string out;
  appendComparable(out, rule, batch, c);
  return out;
}

// The name is the same for both sides, so the cases differ only in type and in the fixed length
// that marks a char(n) column.
Column column(ColumnType t, bool fixed = false) {
  Column c;
  c.name = "c";
  c.type = t;
  c.fixedLength = fixed;
  return c;
}

TEST(VerifyValues, SameExactlyWhereAMoveKeepsTheValue) {
  using T = ColumnType;
  using K = ValueKind;
  // One pair of values with the column each comes from. The two flags are set for a side that
  // holds its values as CSV text. They matter: the same blob and "\\x00ff" are equal with the
  // destination's flag set and different without it.
  struct Case {
    const char* what;
    Column source;
    bool sourceText;
    Value a;
    Column destination;
    bool destinationText;
    Value b;
    bool same;
  };
  // The cases come in near pairs, so that a rule too loose or too strict fails one of them. The
  // 30-digit numerics differ only past a double's precision of about 17 digits, so comparing them
  // as doubles would call ...9998 and ...9999 the same. 0.1 and 0.10000000000000002 are
  // neighbouring doubles and must stay apart. With offsets, 13:14:15.5+05:30 less 5:30 is
  // 07:44:15.5, and 01:00+02 on 1 January is 23:00 on 31 December.
  const Case cases[] = {
      {"numeric text and its double",
       column(T::Numeric),
       false,
       {K::Text, "1.50"},
       column(T::Real),
       false,
       {K::Real, "1.5"},
       true},
      {"numeric beyond a double as text",
       column(T::Numeric),
       false,
       {K::Text, "99999999999999999999.9999999999"},
       column(T::Numeric),
       false,
       {K::Text, "99999999999999999999.99999999990"},
       true},
      {"numeric that differs in the last digit",
       column(T::Numeric),
       false,
       {K::Text, "99999999999999999999.9999999999"},
       column(T::Numeric),
       false,
       {K::Text, "99999999999999999999.9999999998"},
       false},
      {"integer and its text in CSV",
       column(T::Int),
       false,
       {K::Int, "-42"},
       column(T::Text),
       true,
       {K::Text, "-42"},
       true},
      {"real in CSV as its shortest text",
       column(T::Real),
       false,
       {K::Real, "0.1"},
       column(T::Text),
       true,
       {K::Text, "0.1"},
       true},
      {"real that is another double",
       column(T::Real),
       false,
       {K::Real, "0.1"},
       column(T::Real),
       false,
       {K::Real, "0.10000000000000002"},
       false},
      {"minus zero in a REAL column",
       column(T::Real),
       false,
       {K::Real, "-0"},
       column(T::Real),
       false,
       {K::Real, "0"},
       true},
      {"texts are compared as written",
       column(T::Text),
       false,
       {K::Text, "1.50"},
       column(T::Text),
       false,
       {K::Text, "1.5"},
       false},
      {"boolean and 1",
       column(T::Bool),
       false,
       {K::Bool, "1"},
       column(T::Int),
       false,
       {K::Int, "1"},
       true},
      {"boolean t and 1 in CSV",
       column(T::Bool),
       false,
       {K::Text, "t"},
       column(T::Text),
       true,
       {K::Text, "1"},
       true},
      {"boolean true and false",
       column(T::Bool),
       false,
       {K::Bool, "1"},
       column(T::Bool),
       false,
       {K::Bool, "0"},
       false},
      {"a UTC offset turned into UTC",
       column(T::TimestampTz),
       false,
       {K::Text, "2024-02-29 13:14:15.5+05:30"},
       column(T::Timestamp),
       false,
       {K::Text, "2024-02-29 07:44:15.500000"},
       true},
      {"an offset across midnight and a year",
       column(T::TimestampTz),
       false,
       {K::Text, "2024-01-01 01:00:00+02"},
       column(T::TimestampTz),
       false,
       {K::Text, "2023-12-31T23:00:00Z"},
       true},
      {"another moment",
       column(T::TimestampTz),
       false,
       {K::Text, "2024-02-29 13:14:15+05:30"},
       column(T::TimestampTz),
       false,
       {K::Text, "2024-02-29 13:14:15+00"},
       false},
      {"a zero date stays a text",
       column(T::Date),
       false,
       {K::Text, "0000-00-00"},
       column(T::Text),
       false,
       {K::Text, "0000-00-00"},
       true},
      {"char(n) padding",
       column(T::Text, true),
       false,
       {K::Text, "ab   "},
       column(T::Text),
       false,
       {K::Text, "ab"},
       true},
      {"blanks of a varchar count",
       column(T::Text),
       false,
       {K::Text, "ab "},
       column(T::Text),
       false,
       {K::Text, "ab"},
       false},
      {"binary in CSV as hex",
       column(T::Blob),
       false,
       {K::Blob, std::string("\x00\xff", 2)},
       column(T::Text),
       true,
       {K::Text, "\\x00ff"},
       true},
      {"binary is not the text of its hex elsewhere",
       column(T::Blob),
       false,
       {K::Blob, std::string("\x00\xff", 2)},
       column(T::Text),
       false,
       {K::Text, "\\x00ff"},
       false},
      {"NULL and the empty text",
       column(T::Text),
       false,
       {K::Null, ""},
       column(T::Text),
       false,
       {K::Text, ""},
       false},
  };
  for (const auto& c : cases) {
    // The rule is made from both columns together and applied to both values. "1.50" and "1.5" are
    // thus the same between Numeric and Real but differ between two Text columns.
    ValueRule rule = valueRule(c.source, c.sourceText, c.destination, c.destinationText);
    EXPECT_EQ(comparable(rule, c.a) == comparable(rule, c.b), c.same) << c.what;
  }
}

// Keys read in opposite orders on the two sides: the rows waiting for their other side pass
// a small bound, so the comparison runs again in passes and still finds each difference.
TEST(VerifyBound, OppositeOrdersAreComparedInPassesWithTheSameFindings) {
  orv::test::TempDir dir;
  {
    // The block ends the lives of both writing handles before the files are opened again for the
    // comparison.
    orv::test::SqliteDb src(dir / "src.db");
    orv::test::SqliteDb dst(dir / "dst.db");
    src.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)");
    // The destination's key is another column's, so it is read in its own order.
    dst.exec("CREATE TABLE t (n INTEGER PRIMARY KEY, k TEXT, v INTEGER)");
    // The keys are padded with zeros, key00001 to key03000, so their text order is also their
    // number order.
    src.exec(
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) "
        "INSERT INTO t SELECT printf('key%05d', i), i FROM s");
    // n runs against k: key00001 gets n = 3000 and key03000 gets n = 1, so reading by n gives the
    // keys backwards. Leaving out i = 1500 makes the one missing row, and 2999 rows remain.
    dst.exec(
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) "
        "INSERT INTO t SELECT 3001 - i, printf('key%05d', i), i FROM s WHERE i <> 1500");
    // The one differing row; its source value is 42.
    dst.exec("UPDATE t SET v = -7 WHERE k = 'key00042'");
  }
  auto open = [&](const char* file) {
    auto c = connectionFactory().makeConnection(ConnectionType::SQLite);
    c->settings().database = dir / file;
    c->connect();
    return c;
  };
  auto source = open("src.db");
  auto destination = open("dst.db");
  PumpTransfer transfer{"t", "t", {}, false};
  auto none = [](const std::string&) { return std::string(); };
  // The second bound is 64 * 1024 = 65536 bytes. With opposite orders read at an equal pace, a key
  // meets its other side only near the middle, so close to 1500 rows a side would have to wait.
  for (std::size_t bound : {kDefaultPendingBytes, std::size_t{64} << 10}) {
    TableVerification v =
        verifyTransfer(*source, *destination, transfer, {true, false}, none, nullptr, bound);
    EXPECT_TRUE(v.keyed);
    // Rows are counted once however many passes read them: several passes must still give 3000,
    // and each finding must still be reported once.
    EXPECT_EQ(v.sourceRows, 3000);
    EXPECT_EQ(v.differing, 1);
    EXPECT_EQ(v.missing, 1);
    EXPECT_EQ(v.extra, 0);
    if (bound == kDefaultPendingBytes) {
      EXPECT_EQ(v.passes, 1);
    } else {
      EXPECT_GT(v.passes, 1);
    }
    // Stops here on another count, since both lines are read by index below.
    ASSERT_EQ(v.lines.size(), 2u);
    EXPECT_EQ(v.lines[0], "Row with k='key00042' differs: column \"v\": source 42, destination -7");
    EXPECT_EQ(v.lines[1], "Row with k='key01500' missing in the destination: k='key01500', v=1500");
  }
}

}  // namespace
