// Encoding results: every value a cell can take, escaping, and rows that count only once
// whole.
#include "rpc/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

using orv::rpc::Dataset;
using orv::rpc::FieldType;

std::string json(const orv::rpc::Value& v) {
  std::string out;
  orv::rpc::writeJson(out, v);
  // An answer's room is decided by this size before anything is encoded.
  EXPECT_EQ(orv::rpc::jsonSize(v), out.size()) << out;
  return out;
}

TEST(Value, CellsOfEveryKindAtTheirEdges) {
  Dataset ds({{"I", FieldType::LargeInt},
              {"B", FieldType::Boolean},
              {"D", FieldType::Float},
              {"T", FieldType::WideString, 10},
              {"Y", FieldType::Blob},
              {"W", FieldType::WideMemo}});
  ds.pushInt(INT64_MIN);
  ds.pushBool(false);
  ds.pushDouble(0.1);
  ds.pushText(std::string("q\"b\\s/\x01\x1f\n\r\t\xc3\xa9", 13));
  ds.pushBytes(std::string("\0\xff", 2));
  ds.pushWideMemo("\xc3\xa9\xf0\x9f\x98\x80");  // é and an emoji: a surrogate pair
  // A null has no key at all; a number JSON cannot hold travels as null.
  ds.pushNull();
  ds.pushBool(true);
  ds.pushDouble(std::numeric_limits<double>::quiet_NaN());
  ds.pushText("");
  ds.pushBytes("");
  ds.pushWideMemo("");
  ds.pushInt(INT64_MAX);
  ds.pushNull();
  ds.pushDouble(-std::numeric_limits<double>::infinity());
  ds.pushNull();
  ds.pushNull();
  ds.pushNull();
  EXPECT_EQ(ds.rowCount(), 3u);
  EXPECT_EQ(ds.rowsJson(),
            R"({"I":-9223372036854775808,"B":false,"D":0.1,"T":"q\"b\\s/\u0001\u001f\n\r\t)"
            "\xc3\xa9"
            R"(","Y":"AP8=","W":"6QA92ADe"},)"
            R"({"B":true,"D":null,"T":"","Y":"","W":""},)"
            R"({"I":9223372036854775807,"D":null})");
  json(ds);  // its size is known before it is encoded
}

TEST(Value, OnlyWholeRowsAreAnswered) {
  Dataset ds({{"A", FieldType::Integer}, {"B", FieldType::Integer}});
  ds.pushInt(1);
  EXPECT_EQ(ds.rowCount(), 0u);
  EXPECT_EQ(ds.rowsJson(), "");
  ds.pushInt(2);
  ds.pushNull();
  EXPECT_EQ(ds.rowsJson(), R"({"A":1,"B":2})");
  ds.pushNull();
  EXPECT_EQ(ds.rowCount(), 2u);
  EXPECT_EQ(json(ds), R"({"fields":[{"name":"A","type":3,"size":0,"required":false},)"
                      R"({"name":"B","type":3,"size":0,"required":false}],)"
                      R"("rows":[{"A":1,"B":2},{}]})");
  // Without fields there is nothing to fill: cells are dropped, no row is made.
  Dataset none({});
  none.pushInt(1);
  none.pushNull();
  EXPECT_EQ(none.rowCount(), 0u);
  EXPECT_EQ(json(none), R"({"fields":[],"rows":[]})");
}

TEST(Value, TheOtherResults) {
  EXPECT_EQ(json(std::monostate{}), "null");
  EXPECT_EQ(json(int64_t{-1}), "-1");
  auto text = std::make_shared<const std::string>(R"({"openrpc":"x"})");
  EXPECT_EQ(json(orv::rpc::JsonDocument{text}), *text);
  // Field names are escaped like any text.
  Dataset quoted({{"a\"b\x01", FieldType::String, 5, true}});
  EXPECT_EQ(json(quoted),
            R"({"fields":[{"name":"a\"b\u0001","type":1,"size":5,"required":true}],"rows":[]})");
}

}  // namespace
