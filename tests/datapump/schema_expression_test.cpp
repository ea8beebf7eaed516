// Carrying check conditions and index expressions between the engines' SQL: what goes
// over reads the same in the destination, and what would change meaning stays behind
// with a reason.
#include "datapump/connections/schema_expression.h"

#include <gtest/gtest.h>

namespace orv::pump {
namespace {

constexpr SqlDialect kSQLite = SqlDialect::SQLite;
constexpr SqlDialect kPg = SqlDialect::PostgreSQL;
constexpr SqlDialect kMaria = SqlDialect::MariaDB;

struct Carried {
  const char* expression;
  SqlDialect from, to;
  const char* sql;  // as written for the destination
};

TEST(CarryExpression, WritesWhatTheLanguageHoldsForTheDestination) {
  const Carried cases[] = {
      // How each engine's catalog prints a condition.
      {"qty > 0 AND qty <= 100", kSQLite, kPg, R"((("qty" > 0) AND ("qty" <= 100)))"},
      {"((qty > 0) AND (qty <= 100))", kPg, kMaria, "((`qty` > 0) AND (`qty` <= 100))"},
      {"`qty` > 0 and `qty` <= 100", kMaria, kSQLite, R"((("qty" > 0) AND ("qty" <= 100)))"},
      // PostgreSQL's IN list, its casts, and a negative number it writes as a text.
      {"(rating = ANY (ARRAY['G'::mpaa_rating, 'PG'::mpaa_rating]))", kPg, kMaria,
       "(`rating` IN ('G', 'PG'))"},
      {"((status)::text = ANY ((ARRAY['a'::character varying, 'b'::character varying])::text[]))",
       kPg, kSQLite, R"(("status" IN ('a', 'b')))"},
      {"((status)::text <> ALL ((ARRAY['x'::character varying])::text[]))", kPg, kMaria,
       "(`status` NOT IN ('x'))"},
      {"(balance >= '-1'::integer)", kPg, kSQLite, R"(("balance" >= -1))"},
      {"(price >= (0)::numeric)", kPg, kMaria, "(`price` >= 0)"},
      {"x BETWEEN -5 AND 5 OR x IS NULL", kSQLite, kPg,
       R"((("x" BETWEEN -5 AND 5) OR ("x" IS NULL)))"},
      {"NOT (a IS NOT NULL)", kMaria, kPg, R"((NOT ("a" IS NOT NULL)))"},
      {"s == 'it''s' AND t != 'a\\b'", kSQLite, kMaria, R"(((`s` = 'it''s') AND (`t` <> 'a\\b')))"},
      {"\"Odd \"\"name\"\"\" IN (1, 2)", kPg, kMaria, "(`Odd \"name\"` IN (1, 2))"},
      {"[my col] = 1", kSQLite, kMaria, "(`my col` = 1)"},
      {"active", kSQLite, kPg, R"("active")"},
      {"flag = TRUE", kPg, kSQLite, R"(("flag" = TRUE))"},
      // LIKE keeps its meaning: PostgreSQL's tells case apart, SQLite's does not (ASCII).
      {"(code ~~ 'A\\_%'::text)", kPg, kSQLite, R"(("code" GLOB 'A_*'))"},
      {"(code !~~ '*%'::text)", kPg, kSQLite, R"(("code" NOT GLOB '[*]*'))"},
      {"(code ~~ 'a_%'::text)", kPg, kMaria, "(`code` LIKE 'a_%')"},
      {"code LIKE 'Ab%'", kSQLite, kPg, R"(("code" ILIKE 'Ab%'))"},
      {"code NOT LIKE 'Ab%'", kSQLite, kMaria, "(LOWER(`code`) NOT LIKE 'ab%')"},
      // A domain's VALUE becomes the column's name.
      {"(VALUE > 0)", kPg, kSQLite, R"(("year" > 0))"},
      {"(VALUE > 0)", kPg, kPg, R"(("year" > 0))"},
  };
  for (const auto& c : cases) {
    std::string_view value =
        std::string_view(c.expression).find("VALUE") != std::string_view::npos ? "year" : "";
    CarriedExpression out = carryExpression(c.expression, c.from, c.to, value);
    EXPECT_EQ(out.sql, c.sql) << c.expression << " (" << out.why << ")";
  }
}

TEST(CarryExpression, WithinOneEngineTheTextGoesOverAsItIs) {
  const char* odd = "lower(name) <> '' AND length(name) < 40";
  for (SqlDialect d : {kSQLite, kPg, kMaria}) EXPECT_EQ(carryExpression(odd, d, d).sql, odd);
}

TEST(CarryExpression, ANameInAnotherCaseComesOutAsTheColumnIsNamed) {
  EXPECT_EQ(carryExpression("QTY > 0", kSQLite, kPg, {}, {"Qty", "price"}).sql, R"(("Qty" > 0))");
  // PostgreSQL folded the unquoted name when the check was made; two candidates stay as is.
  EXPECT_EQ(carryExpression("(qty > 0)", kPg, kMaria, {}, {"qty"}).sql, "(`qty` > 0)");
  EXPECT_EQ(carryExpression("a > 0", kSQLite, kPg, {}, {"A", "a2", "A"}).sql, R"(("a" > 0))");
}

struct Refused {
  const char* expression;
  SqlDialect from, to;
  const char* why;
};

TEST(CarryExpression, WhatWouldChangeMeaningStaysBehindWithTheReason) {
  const Refused cases[] = {
      {"length(name) > 2", kSQLite, kPg, "it calls the function length()"},
      {"(lower((name)::text) <> ''::text)", kPg, kMaria, "it calls the function lower()"},
      {"a + b > 0", kSQLite, kPg, "it computes with +"},
      {"a * 2 > 0", kMaria, kPg, "it uses the operator *"},
      {"a || b = 'x'", kPg, kSQLite, "it uses the operator |"},
      {"name > 'm'", kSQLite, kPg,
       "it compares texts by order, which the databases collate differently"},
      {"name BETWEEN 'a' AND 'm'", kPg, kMaria,
       "it compares texts by order, which the databases collate differently"},
      {"(d > '2020-01-01'::date)", kPg, kSQLite,
       "it compares texts by order, which the databases collate differently"},
      {"((ts)::date = '2020-01-01'::date)", kPg, kMaria, "it converts a value to date"},
      {"`code` like 'a%'", kMaria, kPg, "MariaDB's LIKE follows the column's collation"},
      {"code LIKE 'é%'", kSQLite, kPg, "SQLite's LIKE ignores the case of ASCII letters only"},
      {"code LIKE 'a%' ESCAPE '!'", kSQLite, kPg, "its LIKE names an escape character"},
      {"(code ~~* 'a%'::text)", kPg, kSQLite, "it compares with ILIKE"},
      {"`s` <> 'a\\'b'", kMaria, kPg, "a text in it uses backslash escapes"},
      {"(s <> E'a\\nb')", kPg, kSQLite, "it has a text written as E'...'"},
      {"x IS TRUE", kPg, kSQLite, "it uses IS with something other than NULL"},
      {"CASE WHEN a THEN b END", kSQLite, kPg, "it uses CASE"},
      {"a > (SELECT 1)", kSQLite, kPg, "it uses SELECT"},
      {"a = 0x10", kSQLite, kPg, "it has a hexadecimal number"},
      {"a = 'open", kSQLite, kPg, "it has an unclosed quote"},
      {"a > 0 b", kSQLite, kPg, "it has \"b\" where it ends"},
      {"", kSQLite, kPg, "it ends where a value belongs"},
  };
  for (const auto& c : cases) {
    CarriedExpression out = carryExpression(c.expression, c.from, c.to);
    EXPECT_FALSE(out) << c.expression << " gave " << out.sql;
    EXPECT_EQ(out.why, c.why) << c.expression;
  }
}

// Quotes and backslashes come out in each destination's own literal syntax: MariaDB reads a
// backslash as an escape, PostgreSQL gets an E'' literal that reads the same whatever its
// standard_conforming_strings says, SQLite takes the text as it is.
TEST(CarryExpression, TextsWithQuotesAndBackslashesSurviveEachDestination) {
  EXPECT_EQ(carryExpression("s = 'a\\b''c'", kSQLite, kMaria).sql, R"((`s` = 'a\\b''c'))");
  EXPECT_EQ(carryExpression("s = 'a\\b''c'", kSQLite, kPg).sql, R"(("s" = E'a\\b''c'))");
  EXPECT_EQ(carryExpression("s = 'a\\b''c'", kPg, kSQLite).sql, R"(("s" = 'a\b''c'))");
  // The pump's MariaDB sessions quote names as ANSI SQL does.
  EXPECT_EQ(carryExpression(R"("s" = 'it''s')", kMaria, kSQLite).sql, R"(("s" = 'it''s'))");
}

}  // namespace
}  // namespace orv::pump
