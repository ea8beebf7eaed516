// Row batches and the number texts the connections share: values survive the arena growing,
// a dropped row leaves nothing behind, a batch is full by rows or by bytes, and numbers read
// and write back exactly.
#include "datapump/connections/row_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using namespace orv::pump;

TEST(RowBatch, ValuesSurviveTheArenaGrowingAndADroppedRowLeavesNothing) {
  RowBatch b;
  b.reset(2);
  std::string big(100000, 'x');
  for (int r = 0; r < 50; ++r) {
    Cell* row = b.addRow(r + 1);
    const std::string v = "row " + std::to_string(r);
    // The texts differ per row and are short, while odd rows add a 100000-byte blob and even rows
    // an empty one. The 25 big blobs come to 2.5 million bytes, so a cell that lost its place when
    // the arena grew would show up in the readback below.
    b.setBytes(row[0], ValueKind::Text, v.data(), v.size());
    b.setBytes(row[1], ValueKind::Blob, big.data(), r % 2 ? big.size() : 0);
  }
  Cell* last = b.addRow(51);
  // Ten bytes are reserved, three written and the cell cut to three, so the readback must give
  // "abc" without the seven unwritten bytes.
  char* at = b.reserveBytes(last[0], ValueKind::Text, 10);
  std::memcpy(at, "abc", 3);
  b.shrinkLast(last[0], 3);
  EXPECT_EQ(b.bytes(b.row(50)[0]), "abc");
  b.dropLastRow();
  ASSERT_EQ(b.rows(), 50u);
  for (std::size_t r = 0; r < 50; ++r) {
    EXPECT_EQ(b.bytes(b.row(r)[0]), "row " + std::to_string(r));
    EXPECT_EQ(b.bytes(b.row(r)[1]).size(), r % 2 ? big.size() : 0u);
    EXPECT_EQ(b.rowNo(r), static_cast<std::int64_t>(r + 1));
  }
  // A new row's cells are NULL whatever the row before held there.
  Cell* fresh = b.addRow(99);
  EXPECT_EQ(fresh[0].kind, ValueKind::Null);
  EXPECT_EQ(fresh[1].kind, ValueKind::Null);
  b.clear();
  EXPECT_EQ(b.rows(), 0u);
}

TEST(RowBatch, IsFullByRowsOrByBytes) {
  RowBatch rows, bytes;
  rows.reset(1);
  std::size_t n = 0;
  while (!rows.full()) rows.addRow(static_cast<std::int64_t>(++n));
  EXPECT_GT(n, 100u);
  bytes.reset(1);
  const std::string chunk(64 * 1024, 'y');
  std::size_t m = 0;
  while (!bytes.full()) {
    Cell* c = bytes.addRow(static_cast<std::int64_t>(++m));
    bytes.setBytes(c[0], ValueKind::Blob, chunk.data(), chunk.size());
  }
  // Each row adds 64 KiB, so the batch must turn full on the row that brings the arena to its
  // limit, neither one earlier nor one later.
  EXPECT_EQ(m, RowBatch::kMaxArenaBytes / chunk.size());
  EXPECT_LT(m, n);
}

TEST(NumberTexts, ReadAndWriteBackExactly) {
  // 0.1 and 1/3 have no finite binary form, 123456789012345678 lies above 2^53 and so is rounded,
  // and the last value is the smallest a double can hold.
  for (double d : {0.1, 1.0 / 3, 1e300, -2.5e-308, 123456789012345678.0,
                   std::numeric_limits<double>::denorm_min()}) {
    std::string s;
    appendDouble(s, d);
    double back = 0;
    ASSERT_TRUE(parseDouble(s, back)) << s;
    EXPECT_EQ(back, d) << s;
  }
  const struct {
    const char* text;
    bool exact;
  } exact[] = {{"1.50", true},
               {"0.1", true},
               {"-0", true},
               {"1e400", false},
               {"NaN", false},
               {"12abc", false},
               {"99999999999999999999.9999999999", false}};
  for (const auto& e : exact) {
    double d = 0;
    EXPECT_EQ(parseExactDouble(e.text, d), e.exact) << e.text;
  }
  std::int64_t v = 0;
  // The magnitude of the minimum is one more than the maximum, so reading the digits as a positive
  // number and negating it would overflow.
  EXPECT_TRUE(parseInt64("-9223372036854775808", v));
  EXPECT_EQ(v, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(parseInt64("9223372036854775808", v));
  EXPECT_FALSE(parseInt64("", v));
  EXPECT_FALSE(parseInt64("1 ", v));
  std::string bytes;
  EXPECT_TRUE(decodeHexBytes("\\x00Ff", bytes));
  // The length is given because the first byte is zero; built from the pointer alone the expected
  // string would be empty.
  EXPECT_EQ(bytes, std::string("\x00\xff", 2));
  EXPECT_FALSE(decodeHexBytes("\\x0", bytes));
  EXPECT_FALSE(decodeHexBytes("00ff", bytes));
}

}  // namespace
