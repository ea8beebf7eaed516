// MariaDB as source and destination through the real orv5_datapump, against the throwaway
// server of scripts/mariadb: every MariaDB type both ways with PostgreSQL and SQLite,
// refused rows, keys, and the connection test.
#include "tests/support/mariadb.h"
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;

// Fixture for transfers with a MariaDB database on at least one side. A test asks for PostgreSQL
// with REQUIRE_PG only when it uses `pg`; the others need just the MariaDB server and SQLite files
// under `dir`.
class MariaPumpTest : public PumpProjectTest {
 protected:
  MariaDatabase my;
  PgDatabase pg;
  // Project options that let the pump create missing destination tables. Runs without them load
  // into a table the test has made itself, which fixes the column types the values must fit.
  const std::string create = R"({"CREATE_TABLES":"1"})";
};

// A column of each MariaDB type, with the extremes of each, NULLs, a float beyond six digits
// (the server shows only six) and a value of 100 KB.
constexpr const char* kTypes = R"(
CREATE TABLE types (
  id int PRIMARY KEY, ti tinyint, si smallint unsigned, mi mediumint, i int unsigned,
  bi bigint, ub bigint unsigned, de decimal(30,10), fl float, db double, b1 bit(1), b64 bit(64),
  ch char(5), vc varchar(20), tx text, bn binary(3), vb varbinary(10), bl blob, d date,
  t time(6), dt datetime(6), ts timestamp(6) NULL, y year, j json, e enum('a','b c'),
  s set('x','y'));
INSERT INTO types VALUES
 (1, -128, 65535, -8388608, 4294967295, -9223372036854775808, 18446744073709551615,
  99999999999999999999.9999999999, 1.5, 2.718281828459045, 1, 18446744073709551615, 'ab',
  'héllo ✓ 日本 😀', 'tab\there\nline\\back ''q''', x'000102', x'ff005c0a', x'00', '2024-02-29',
  '-838:59:59.000000', '9999-12-31 23:59:59.999999', '2038-01-19 03:14:07.999999', 2155,
  '{"a": [1, 2.50], "b": null}', 'b c', 'x,y');
INSERT INTO types VALUES
 (2, 127, 0, 8388607, 0, 9223372036854775807, 0, -0.0000000001, -3.25, 5e-324, 0, 0, '', '',
  '', x'000000', x'', x'', '1000-01-01', '838:59:59.999999', '1000-01-01 00:00:00',
  '1970-01-01 00:00:01', 1901, '[]', 'a', '');
INSERT INTO types VALUES
 (3, 0, NULL, 0, NULL, 0, 9223372036854775808, 0, 1.2345678, 1.7976931348623157e308, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, '100:00:00', '2024-02-29 13:14:15.5', NULL, NULL,
  CONCAT('[', REPEAT('1,', 50000), '1]'), NULL, NULL);
INSERT INTO types (id) VALUES (4)
)";

// Select list for comparing two copies of `types` as text. Adding 0 turns a bit value into a
// number and hex() makes binary columns printable, so a difference in raw bytes shows up in the
// failure message. Both sides of a comparison must use this same list, in this order.
constexpr const char* kTypeColumns =
    "id, ti, si, mi, i, bi, ub, de, fl, db, b1 + 0, b64 + 0, ch, vc, tx, hex(bn), hex(vb), "
    "hex(bl), d, t, dt, ts, y, j, e, s";

// Two legs: the pump creates the PostgreSQL table and fills it, then the rows go back into a
// MariaDB table with the original types. The middle result is checked literally, so two errors
// that cancel each other out on the way back are still seen.
TEST_F(MariaPumpTest, TypesToPostgresAndBackValueByValue) {
  REQUIRE_MARIADB(my);
  REQUIRE_PG(pg);
  my.exec(kTypes);
  RunResult r = run(
      project(my.side("Source"), pgSide("Destination", pg), oneTransfer("types", "types"), create));
  // ASSERT rather than EXPECT: after a failed run the table may not exist, and the queries below
  // would only hide the pump's own output.
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(contains(r.output, "Rows: 4, errors: 0")) << r.output;
  // Types are chosen so that the extremes fit. An unsigned 64-bit value reaches
  // 18446744073709551615, 20 digits, which is beyond bigint, hence numeric(20,0) for both ub and
  // b64. A MariaDB time runs to 838 hours either way, more than a PostgreSQL time of day can hold,
  // hence interval. Only `ts`, which stands for an instant, gets a time zone; `dt` does not.
  EXPECT_EQ(pg.rows("SELECT column_name || ' ' || format_type(atttypid, atttypmod) FROM "
                    "information_schema.columns c JOIN pg_attribute a ON a.attrelid = "
                    "'types'::regclass AND a.attname = c.column_name WHERE table_name = 'types' "
                    "AND column_name IN ('ub', 'de', 'vc', 'bn', 't', 'dt', 'ts', 'b64', 'j') "
                    "ORDER BY ordinal_position"),
            (std::vector<std::string>{"ub numeric(20,0)", "de numeric(30,10)", "b64 numeric(20,0)",
                                      "vc character varying(20)", "bn bytea", "t interval",
                                      "dt timestamp without time zone",
                                      "ts timestamp with time zone", "j json"}));
  // timestamptz is printed in the session's zone, so the zone is fixed to make the +00 in the
  // expected rows hold on any machine.
  pg.exec("SET TimeZone = 'UTC'");
  // Longer than the reader's first buffer for a column.
  std::string longJson = "[";
  // Builds the same text as the REPEAT in row 3: 50000 times two characters plus the brackets and
  // the last 1, 100003 characters in all. The expected rows also tell empty from NULL: row 2 has
  // empty strings and empty bytea, row 3 has <null>.
  for (int k = 0; k < 50000; ++k) longJson += "1,";
  longJson += "1]";
  EXPECT_EQ(pg.rows("SELECT * FROM types ORDER BY id"),
            (std::vector<std::string>{
                "1|-128|65535|-8388608|4294967295|-9223372036854775808|18446744073709551615|"
                "99999999999999999999.9999999999|1.5|2.718281828459045|t|18446744073709551615|ab|"
                "héllo ✓ 日本 😀|tab\there\nline\\back 'q'|\\x000102|\\xff005c0a|\\x00|2024-02-29|"
                "-838:59:59|9999-12-31 23:59:59.999999|2038-01-19 03:14:07.999999+00|2155|"
                "{\"a\": [1, 2.50], \"b\": null}|b c|x,y",
                "2|127|0|8388607|0|9223372036854775807|0|-0.0000000001|-3.25|5e-324|f|0|||"
                "|\\x000000|\\x|\\x|1000-01-01|838:59:59.999999|1000-01-01 00:00:00|"
                "1970-01-01 00:00:01+00|1901|[]|a|",
                "3|0|<null>|0|<null>|0|9223372036854775808|0.0000000000|1.2345678|"
                "1.7976931348623157e+308|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|"
                "<null>|100:00:00|2024-02-29 13:14:15.5|<null>|<null>|" +
                    longJson + "|<null>|<null>",
                "4|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|"
                "<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|"
                "<null>|<null>|<null>"}));

  // Back into a table of the same MariaDB types, also with a PostgreSQL session in another
  // time zone: timestamps come back to the same instant.
  my.exec("CREATE TABLE via_pg LIKE types");
  r = run(project(pgSide("Source", pg, ",\"options\":\"-c TimeZone=Asia/Kolkata\""),
                  my.side("Destination"), oneTransfer("types", "via_pg")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 4, errors: 0")) << r.output;
  // The server prints only six digits of `fl` on either side here, so it is the PostgreSQL rows
  // above that prove 1.2345678 arrived in full.
  EXPECT_EQ(my.rows(std::string("SELECT ") + kTypeColumns + " FROM via_pg ORDER BY id"),
            my.rows(std::string("SELECT ") + kTypeColumns + " FROM types ORDER BY id"));
}

// Three transfers: MariaDB to SQLite, back into a table of the original types, and from MariaDB
// straight to a second MariaDB database. SQLite has no unsigned 64-bit, decimal or time type, so
// the first leg shows which storage class carries each value.
TEST_F(MariaPumpTest, TypesToSqliteAndBackValueByValue) {
  REQUIRE_MARIADB(my);
  my.exec(kTypes);
  RunResult r = run(project(my.side("Source"), sqliteSide("Destination", dir / "new.db"),
                            oneTransfer("types", "types"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(contains(r.output, "Rows: 4, errors: 0")) << r.output;
  {
    // The block ends the test's own handle on the file before the pump opens it as a source. The
    // three rows show `ub` in three storage classes: 0 fits an integer, 2^63 is exact as a real,
    // and 2^64 - 1 is neither, so it stays text.
    SqliteDb lite(dir / "new.db");
    // Beyond a signed 64-bit integer or a double: the exact text (2^63 is a double).
    EXPECT_EQ(lite.rows("SELECT id, typeof(ub), ub, typeof(de), de, typeof(db), hex(vb), t "
                        "FROM types WHERE id <= 3 ORDER BY id"),
              (std::vector<std::string>{
                  "1|text|18446744073709551615|text|99999999999999999999.9999999999|real|FF005C0A|"
                  "-838:59:59.000000",
                  "2|integer|0|real|-1.0e-10|real||838:59:59.999999",
                  "3|real|9.22337203685478e+18|real|0.0|real||100:00:00.000000"}));
  }
  my.exec("CREATE TABLE via_sqlite LIKE types");
  r = run(project(sqliteSide("Source", dir / "new.db"), my.side("Destination"),
                  oneTransfer("types", "via_sqlite")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 4, errors: 0")) << r.output;
  // Values SQLite held as reals must come back exactly: -1.0e-10 as -0.0000000001 in `de`, and
  // 9.22337203685478e+18, which SQLite merely prints with 15 digits, as 9223372036854775808 in
  // `ub`.
  EXPECT_EQ(my.rows(std::string("SELECT ") + kTypeColumns + " FROM via_sqlite ORDER BY id"),
            my.rows(std::string("SELECT ") + kTypeColumns + " FROM types ORDER BY id"));

  // MariaDB to MariaDB: the created table has the source's own column types.
  MariaDatabase other;
  r = run(
      project(my.side("Source"), other.side("Destination"), oneTransfer("types", "types"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 4, errors: 0")) << r.output;
  // Joins all column types in table order into one string, so a single comparison covers the whole
  // table. DATABASE() limits it to the connection's own database, which lets the same query run on
  // both sides.
  const std::string columnTypes =
      "SELECT GROUP_CONCAT(COLUMN_TYPE ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'types'";
  EXPECT_EQ(other.scalar(columnTypes), my.scalar(columnTypes));
  EXPECT_EQ(other.rows(std::string("SELECT ") + kTypeColumns + " FROM types ORDER BY id"),
            my.rows(std::string("SELECT ") + kTypeColumns + " FROM types ORDER BY id"));
}

// PostgreSQL's own types into tables the pump creates in MariaDB, and back into the
// original table compared with EXCEPT both ways.
TEST_F(MariaPumpTest, PostgresTypesIntoMariaDbAndBack) {
  REQUIRE_MARIADB(my);
  REQUIRE_PG(pg);
  // Row 1 holds large and awkward values, row 2 zeros, empty strings and the smallest double, row
  // 3 NULL in everything but the key. `big` is numeric(20,0) with 2^64 - 1, one more than fits
  // MariaDB's signed bigint by a factor of two.
  pg.exec(R"(
CREATE TABLE p (id bigint PRIMARY KEY, i2 smallint, i4 integer, n numeric(30,10),
  f8 double precision, f4 real, b boolean, d date, ts timestamp(6), tz timestamptz, by bytea,
  vc varchar(20), tx text, j json, u uuid, big numeric(20,0));
INSERT INTO p VALUES
 (1, -32768, 2147483647, 12345678901234567890.0123456789, 2.718281828459045, 0.1, true,
  '2024-02-29', '2024-02-29 13:14:15.123456', '2024-02-29 13:14:15.5+05:30', '\x00ff0a5c09',
  'héllo ✓', E'tab\there\nline\\back', '{"a": [1, 2.50]}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11',
  18446744073709551615),
 (2, 0, 0, -0.0000000001, 5e-324, -3.25, false, '1000-01-01', '1000-01-01 00:00:00',
  '1970-01-01 00:00:01+00', '\x', '', '', '[]', '00000000-0000-0000-0000-000000000000', 0),
 (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))");
  RunResult r =
      run(project(pgSide("Source", pg), my.side("Destination"), oneTransfer("p", "p"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(contains(r.output, "Rows: 3, errors: 0")) << r.output;
  // MariaDB has no boolean of its own and keeps no offset with a datetime, so `b` becomes
  // tinyint(1) and `tz` a datetime(6). In the rows below, 13:14:15.5 at +05:30 is therefore
  // expected as 07:44:15.500000. `by` is a reserved word and has to be quoted there; double quotes
  // name a column only when the session runs with ANSI_QUOTES.
  EXPECT_EQ(
      my.rows("SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE "
              "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'p' AND COLUMN_NAME IN "
              "('n', 'f4', 'b', 'tz', 'by', 'vc', 'big') ORDER BY ORDINAL_POSITION"),
      (std::vector<std::string>{"n|decimal(30,10)", "f4|float", "b|tinyint(1)", "tz|datetime(6)",
                                "by|longblob", "vc|varchar(20)", "big|decimal(20,0)"}));
  // timestamptz arrives in UTC.
  EXPECT_EQ(my.rows("SELECT id, n, f8, f4, b, ts, tz, hex(\"by\"), vc, tx, big FROM p ORDER BY id"),
            (std::vector<std::string>{
                "1|12345678901234567890.0123456789|2.718281828459045|0.1|1|"
                "2024-02-29 13:14:15.123456|2024-02-29 07:44:15.500000|00FF0A5C09|héllo ✓|"
                "tab\there\nline\\back|18446744073709551615",
                "2|-0.0000000001|5e-324|-3.25|0|1000-01-01 00:00:00.000000|"
                "1970-01-01 00:00:01.000000||||0",
                "3|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>|<null>"}));
  // LIKE copies the column types, so the pump has to convert back into them, for example
  // tinyint(1) into boolean, instead of creating columns that suit the MariaDB side.
  pg.exec("CREATE TABLE back (LIKE p)");
  r = run(project(my.side("Source"), pgSide("Destination", pg), oneTransfer("p", "back")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 3, errors: 0")) << r.output;
  // The json type has no equality operator, which EXCEPT needs, so `j` is compared as text. That
  // also makes the check stricter: 2.50 must not become 2.5.
  const std::string cols = "id, i2, i4, n, f8, f4, b, d, ts, tz, by, vc, tx, j::text, u, big";
  // This direction finds rows that were lost or changed, the next one rows that were added or
  // changed. EXCEPT treats NULLs as equal, so row 3 matches itself, but it ignores duplicates; the
  // count of 3 in the pump's output covers those.
  EXPECT_EQ(pg.rows("SELECT " + cols + " FROM p EXCEPT SELECT " + cols + " FROM back"),
            std::vector<std::string>{});
  EXPECT_EQ(pg.rows("SELECT " + cols + " FROM back EXCEPT SELECT " + cols + " FROM p"),
            std::vector<std::string>{});
}

// Zero dates are kept where the destination can hold them (SQLite text) and are rejected
// rows, named with their column, where it cannot (PostgreSQL, a strict MariaDB session).
TEST_F(MariaPumpTest, ZeroDatesAreKeptOrRejectedNeverChanged) {
  REQUIRE_MARIADB(my);
  REQUIRE_PG(pg);
  // An empty sql_mode makes this session accept zero dates, which strict mode would refuse at the
  // INSERT. Rows 1 to 3 each have one such value, a whole zero date, a zero month and a zero
  // datetime; row 4 is the plain one that must always get through.
  my.exec(
      "SET SESSION sql_mode = '';\nCREATE TABLE z (id int PRIMARY KEY, d date, dt datetime);\n"
      "INSERT INTO z VALUES (1, '0000-00-00', '2024-01-01'), (2, '2024-00-10', NULL), "
      "(3, '2024-01-01', '0000-00-00 00:00:00'), (4, '2024-01-02', NULL)");
  RunResult r =
      run(project(my.side("Source"), pgSide("Destination", pg), oneTransfer("z", "z"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 1, errors: 3")) << r.output;
  EXPECT_TRUE(contains(r.output, "Row with id=1 rejected: column \"d\"")) << r.output;
  EXPECT_TRUE(contains(r.output, "Row with id=3 rejected: column \"dt\"")) << r.output;
  r = run(project(my.side("Source"), sqliteSide("Destination", dir / "z.db"), oneTransfer("z", "z"),
                  create));
  ASSERT_EQ(r.status, 0) << r.output;
  SqliteDb lite(dir / "z.db");
  // All four rows arrive with their text unchanged, including the zero month of row 2, which a
  // conversion through a real calendar date could not keep.
  EXPECT_EQ(lite.rows("SELECT d FROM z ORDER BY id"),
            (std::vector<std::string>{"0000-00-00", "2024-00-10", "2024-01-01", "2024-01-02"}));
  // The SQLite copy now serves as the source, so the same three rows must be refused by MariaDB
  // itself. They are still named by id, as in the first run, and this time the line for row 2 is
  // checked.
  r = run(project(sqliteSide("Source", dir / "z.db"), my.side("Destination"),
                  oneTransfer("z", "z2"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 1, errors: 3")) << r.output;
  EXPECT_TRUE(contains(r.output, "Row with id=2 rejected: column \"d\"")) << r.output;
}

// Values an existing MariaDB table refuses, spread over more rows than one batch: each is a
// rejected row naming its column, the rest arrive, nothing is clipped or rounded.
TEST_F(MariaPumpTest, RefusedRowsAreIsolatedAndNamed) {
  REQUIRE_MARIADB(my);
  // Each column after the key has a limit that one of the bad values below breaks: range and NOT
  // NULL for `n`, length for `s` and `vb`, the calendar for `d`, scale for `x`, the value list for
  // `e` and syntax for `j`.
  my.exec(
      "CREATE TABLE r (id int PRIMARY KEY, n tinyint NOT NULL, s varchar(3), d date, "
      "x decimal(5,2), e enum('a','b'), vb varbinary(2), j json)");
  {
    SqliteDb lite(dir / "r.db");
    // The columns have no declared type, so SQLite stores any value in any of them. The bad rows
    // lie near the start, in the middle and at the end, and two pairs, 5000 with 5001 and 19999
    // with 20000, are neighbours, so one refusal must not hide the next. The last INSERT makes row
    // 20001, a repeat of id 1.
    lite.exec(
        "CREATE TABLE r (id, n, s, d, x, e, vb, j);"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 20000) "
        "INSERT INTO r SELECT i, i % 100, 'abc', '2024-01-01', 1.25, 'a', x'00ff', '[1]' "
        "FROM k;"
        "UPDATE r SET n = 300 WHERE id = 17;"
        "UPDATE r SET s = 'abcd' WHERE id = 5000;"
        "UPDATE r SET n = NULL WHERE id = 5001;"
        "UPDATE r SET d = '2024-02-30' WHERE id = 9000;"
        "UPDATE r SET x = 1.255 WHERE id = 12000;"
        "UPDATE r SET e = 'c' WHERE id = 15000;"
        "UPDATE r SET vb = x'000102' WHERE id = 19999;"
        "UPDATE r SET j = '{' WHERE id = 20000;"
        "UPDATE r SET s = x'ff' WHERE id = 3;"
        "INSERT INTO r VALUES (1, 1, 'dup', NULL, NULL, NULL, NULL, NULL)");
  }
  RunResult r = run(
      project(sqliteSide("Source", dir / "r.db"), my.side("Destination"), oneTransfer("r", "r")),
      {"-commit", "7000"});
  ASSERT_EQ(r.status, 0) << r.output;
  // 20001 source rows less nine bad values and one duplicate key leave 19991.
  EXPECT_TRUE(contains(r.output, "Rows: 19991, errors: 10")) << r.output;
  // Rows are named by their number here, not by a key: the duplicate has id 1 but is reported as
  // row 20001. Where no server text is given, only the row and the column are checked.
  for (const char* line : {"Row 17 rejected: column \"n\": Out of range",
                           "Row 5000 rejected: column \"s\": Data too long",
                           "Row 5001 rejected: column \"n\": Column 'n' cannot be null",
                           "Row 9000 rejected: column \"d\": Incorrect date value",
                           "Row 12000 rejected: column \"x\"", "Row 15000 rejected: column \"e\"",
                           "Row 19999 rejected: column \"vb\"", "Row 20000 rejected: column \"j\"",
                           "Row 3 rejected: column \"s\": binary value cannot be stored as text",
                           "Row 20001 rejected: Duplicate entry '1'"})
    EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
  // The count catches a value that was cut and then stored: 'abcd' shortened to 'abc' would make
  // it 19992. The query after it catches altered values, such as 300 clipped to 127 in row 17,
  // where 17 is expected, or 1.255 rounded to 1.26.
  EXPECT_EQ(my.scalar("SELECT count(*) FROM r"), "19991");
  EXPECT_EQ(my.scalar("SELECT count(*) FROM r WHERE s <> 'abc' OR x <> 1.25 OR n <> id % 100"),
            "0");
}

// What MariaDB would round, cut or reinterpret without a warning even in strict mode.
TEST_F(MariaPumpTest, ValuesMariaDbWouldChangeQuietlyAreRejected) {
  REQUIRE_MARIADB(my);
  my.exec(
      "CREATE TABLE q (id int PRIMARY KEY, v_int int, v_year year, v_dt datetime, "
      "v_time time(1))");
  // One source row per case, numbered from 1 in this order. A null `message` marks a value that
  // must be kept, so the five refused cases are rows 1 to 5 and the four kept ones rows 6 to 9;
  // the expected rows at the end rely on that order.
  const struct {
    const char* column;
    const char* value;  // SQL literal in SQLite
    const char* message;
  } cases[] = {
      {"v_int", "'3.7'", "column \"v_int\": \"3.7\" is not an integer"},
      {"v_int", "2.5", "column \"v_int\": 2.5 is not an integer"},
      {"v_year", "69", "column \"v_year\": 69 is not a year of four digits"},
      {"v_dt", "'2024-01-01 00:00:00.5'", "column \"v_dt\": \"2024-01-01 00:00:00.5\" has more"},
      {"v_time", "'12:00:00.25'", "column \"v_time\": \"12:00:00.25\" has more"},
      // Kept: the same value in another spelling.
      {"v_int", "3.0", nullptr},
      {"v_year", "0", nullptr},
      {"v_dt", "'2024-01-01 00:00:00.000'", nullptr},
      {"v_time", "'-838:59:59.50'", nullptr},
  };
  {
    SqliteDb lite(dir / "q.db");
    // Untyped columns keep each literal's own storage class, so '3.7' reaches the pump as text and
    // 2.5 as a real, two separate paths to the same refusal.
    lite.exec("CREATE TABLE q (id, v_int, v_year, v_dt, v_time)");
    int id = 0;
    for (const auto& c : cases)
      lite.exec("INSERT INTO q (id, " + std::string(c.column) + ") VALUES (" +
                std::to_string(++id) + ", " + c.value + ")");
  }
  RunResult r = run(
      project(sqliteSide("Source", dir / "q.db"), my.side("Destination"), oneTransfer("q", "q")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 4, errors: 5")) << r.output;
  int id = 0;
  // Goes through the cases in insertion order again, so `id` is also the row number in the pump's
  // messages. Kept cases have no line to look for and are checked by the query below.
  for (const auto& c : cases) {
    ++id;
    if (c.message) {
      EXPECT_TRUE(contains(r.output, "Row " + std::to_string(id) + " rejected: " + c.message))
          << c.column << " " << c.value << "\n"
          << r.output;
    }
  }
  // Each kept value is shown in the column's own spelling: 3.0 as 3, year 0 as 0000, the .000
  // dropped and .50 as .5. The other columns are NULL because each case fills only one.
  EXPECT_EQ(my.rows("SELECT id, v_int, v_year, v_dt, v_time FROM q ORDER BY id"),
            (std::vector<std::string>{"6|3|<null>|<null>|<null>", "7|<null>|0000|<null>|<null>",
                                      "8|<null>|<null>|2024-01-01 00:00:00|<null>",
                                      "9|<null>|<null>|<null>|-838:59:59.5"}));
}

TEST_F(MariaPumpTest, KeysAreCarriedBothWays) {
  REQUIRE_MARIADB(my);
  REQUIRE_PG(pg);
  // The ids 1 and 5 leave a gap, so a sequence set from the row count would go on with 3 and only
  // one set from the highest id goes on with 6. `child` has a key of two columns, whose order must
  // survive.
  my.exec(R"(
CREATE TABLE parent (id bigint AUTO_INCREMENT PRIMARY KEY, code varchar(10) NOT NULL UNIQUE,
  qty int NOT NULL DEFAULT 7, note varchar(20) DEFAULT 'it''s',
  made datetime DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE child (a int, b int, parent_id bigint, label varchar(30),
  PRIMARY KEY (a, b), KEY by_label (label), FOREIGN KEY (parent_id) REFERENCES parent (id));
INSERT INTO parent (id, code) VALUES (1, 'x'), (5, 'y');
INSERT INTO child VALUES (1, 1, 1, 'one'), (1, 2, 5, 'two'))");
  // One transfer with wildcards takes every table under its own name, so parent and child travel
  // together and the foreign key between them can be made.
  const std::string all = R"([{"SourceName":"*","DestinationName":"*"}])";
  RunResult r = run(project(my.side("Source"), pgSide("Destination", pg), all, create));
  ASSERT_EQ(r.status, 0) << r.output;
  // AUTO_INCREMENT is expected as an identity column without a default. The quote inside 'it''s'
  // checks that a default is escaped again when the table is created.
  EXPECT_EQ(pg.rows("SELECT column_name, is_nullable, coalesce(column_default, '-'), is_identity "
                    "FROM information_schema.columns WHERE table_name = 'parent' "
                    "ORDER BY ordinal_position"),
            (std::vector<std::string>{"id|NO|-|YES", "code|NO|-|NO", "qty|NO|7|NO",
                                      "note|YES|'it''s'::character varying|NO",
                                      "made|YES|CURRENT_TIMESTAMP|NO"}));
  EXPECT_EQ(pg.rows("SELECT conrelid::regclass || ' ' || pg_get_constraintdef(oid) FROM "
                    "pg_constraint WHERE contype IN ('p', 'u', 'f') AND "
                    "connamespace = 'public'::regnamespace ORDER BY 1"),
            // MariaDB's foreign keys restrict unless they say otherwise.
            (std::vector<std::string>{"child FOREIGN KEY (parent_id) REFERENCES parent(id) ON "
                                      "UPDATE RESTRICT ON DELETE RESTRICT",
                                      "child PRIMARY KEY (a, b)", "parent PRIMARY KEY (id)",
                                      "parent UNIQUE (code)"}));
  // The pattern ends in (label), so the index behind the primary key on (a, b) is not counted, and
  // the index's name does not matter.
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM pg_indexes WHERE tablename = 'child' AND "
                      "indexdef LIKE '%(label)'"),
            "1");
  // The identity goes on after the loaded numbers.
  pg.exec("INSERT INTO parent (code) VALUES ('z')");
  EXPECT_EQ(pg.scalar("SELECT id FROM parent WHERE code = 'z'"), "6");

  // And from PostgreSQL into a new MariaDB database.
  MariaDatabase back;
  r = run(project(pgSide("Source", pg), back.side("Destination"), all, create));
  ASSERT_EQ(r.status, 0) << r.output;
  // `made` began as a datetime without a fraction but comes from a PostgreSQL timestamp now, so
  // its default is current_timestamp(6).
  EXPECT_EQ(back.rows("SELECT TABLE_NAME, COLUMN_NAME, IS_NULLABLE, coalesce(COLUMN_DEFAULT, '-'), "
                      "EXTRA FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                      "TABLE_NAME = 'parent' ORDER BY ORDINAL_POSITION"),
            (std::vector<std::string>{"parent|id|NO|-|auto_increment", "parent|code|NO|-|",
                                      "parent|qty|NO|7|", "parent|note|YES|'it''s'|",
                                      "parent|made|YES|current_timestamp(6)|"}));
  // INDEX_NAME = 'PRIMARY' yields 1 or 0, which keeps the names of the other indexes out of the
  // comparison. InnoDB needs an index on the columns of a foreign key, which is why parent_id has
  // one although the script above declares only by_label.
  EXPECT_EQ(back.rows("SELECT TABLE_NAME, INDEX_NAME = 'PRIMARY', NON_UNIQUE, "
                      "GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM "
                      "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                      "GROUP BY TABLE_NAME, INDEX_NAME ORDER BY 1, 2 DESC, 4"),
            (std::vector<std::string>{"child|1|0|a,b", "child|0|1|label", "child|0|1|parent_id",
                                      "parent|1|0|id", "parent|0|0|code"}));
  EXPECT_EQ(back.rows("SELECT TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, "
                      "REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE "
                      "TABLE_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME IS NOT NULL"),
            std::vector<std::string>{"child|parent_id|parent|id"});
  back.exec("INSERT INTO parent (code) VALUES ('w')");
  // The PostgreSQL table held ids 1, 5 and the 6 inserted above, so the next number is 7.
  EXPECT_EQ(back.scalar("SELECT id FROM parent WHERE code = 'w'"), "7");
}

TEST_F(MariaPumpTest, ConnectionTestNamesTheFailureWithoutThePassword) {
  REQUIRE_MARIADB(my);
  const std::string wrong = "Wr0ng-S3cret-Pa55";
  // The transfer list is empty because -t only tries the two connections. Only the source has the
  // wrong password, so the failure must be put down to that side.
  writeFile(dir / "p.json", project(my.side("Source", wrong), my.side("Destination"), "[]"));
  RunResult r = runPump({"-t", "-input", dir / "p.json", "-v"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "Source connection failed: Access denied for user 'root'"))
      << r.output;
  // Neither the password that was tried nor the server's real one, which the destination uses, may
  // appear, even with -v.
  EXPECT_FALSE(contains(r.output, wrong)) << r.output;
  EXPECT_FALSE(contains(r.output, my.password())) << r.output;

  // The test server offers no TLS.
  const std::string required = my.side("Destination", "", ",\"ssl_mode\":\"REQUIRED\"");
  writeFile(dir / "p.json", project(my.side("Source"), required, "[]"));
  r = runPump({"-t", "-input", dir / "p.json", "-v"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Destination connection failed: ssl_mode REQUIRED: the server "
                       "does not offer TLS"))
      << r.output;

  // `preferred` goes on without TLS when the server has none, so the same server now passes with
  // status 0. The lower case spelling checks that the mode is not case-sensitive.
  const std::string preferred = my.side("Destination", "", ",\"ssl_mode\":\"preferred\"");
  writeFile(dir / "p.json", project(my.side("Source"), preferred, "[]"));
  r = runPump({"-t", "-input", dir / "p.json", "-v"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "MariaDB database \"" + my.name() + "\" on 127.0.0.1:"))
      << r.output;
  EXPECT_FALSE(contains(r.output, my.password())) << r.output;
}

}  // namespace
