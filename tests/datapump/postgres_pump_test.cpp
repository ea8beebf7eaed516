// Pumping into and out of PostgreSQL with the real orv5_datapump and the test cluster.
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;

constexpr const char* kSimple =
    "CREATE TABLE simple (id INTEGER, name TEXT, amount REAL, data BLOB, flag BOOLEAN, big TEXT)";
constexpr const char* kDated =
    "CREATE TABLE dated (id INTEGER, day DATE, at TIMESTAMP, price NUMERIC)";

class PostgresPumpTest : public PumpProjectTest {
 protected:
  PgDatabase pg;
};

TEST_F(PostgresPumpTest, SqliteToPostgresAndBackKeepsEveryValue) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    src.exec(kSimple);
    src.exec(kDated);
    // Row 2 has an empty text beside NULLs and row 3 an empty text and an empty blob, which must
    // not be mixed up on the way. 9223372036854775807 is the largest bigint, and the tab, newline
    // and backslash are characters COPY's text format escapes.
    src.exec(
        "INSERT INTO simple VALUES "
        "(1, 'héllo ✓ 日本', 0.1, x'00ff00', 1, NULL),"
        "(2, NULL, NULL, NULL, NULL, ''),"
        "(3, '', 1e308, x'', 0, 'tab\there' || char(10) || 'line\\back'),"
        "(9223372036854775807, 'max', -2.2250738585072014e-308, randomblob(1000), 1, NULL)");
    src.exec("INSERT INTO simple (id, big) VALUES (4, printf('%.*c', 2000000, 'q'))");
    // i runs from 10 to 30000, which is 29991 rows; with the ids 1, 2, 3, 4 and the maximum that
    // makes the 29996 in the pump's message. i / 3.0 gives doubles that survive only if carried
    // with full precision.
    src.exec(
        "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
        "INSERT INTO simple SELECT i, 'r' || i, i / 3.0, randomblob(i % 7), i % 2, NULL FROM n");
    src.exec(
        "INSERT INTO dated VALUES (1, '2024-02-29', '2024-02-29 13:14:15.5', 12.5),"
        "(2, NULL, NULL, NULL), (3, '1970-01-01', '1999-12-31 23:59:59', 7)");
  }
  // Without a DestinationName the table keeps its source name, as the message "from simple to
  // simple" shows.
  const std::string transfers = R"([{"SourceName":"simple"},{"SourceName":"dated"}])";
  RunResult to = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                             transfers, R"({"CREATE_TABLES":"1"})"));
  ASSERT_EQ(to.status, 0) << to.output;
  EXPECT_TRUE(contains(to.output, "Pumped 29996 records from simple to simple\n")) << to.output;
  EXPECT_EQ(pg.rows("SELECT column_name || ' ' || data_type FROM information_schema.columns "
                    "WHERE table_name = 'simple' ORDER BY ordinal_position"),
            (std::vector<std::string>{"id bigint", "name text", "amount double precision",
                                      "data bytea", "flag boolean", "big text"}));
  EXPECT_EQ(
      pg.rows("SELECT name, amount::text, encode(data, 'hex'), flag FROM simple WHERE id = 1"),
      std::vector<std::string>{"héllo ✓ 日本|0.1|00ff00|t"});
  EXPECT_EQ(pg.scalar("SELECT day || ' ' || at || ' ' || price FROM dated WHERE id = 1"),
            "2024-02-29 2024-02-29 13:14:15.5 12.5");

  { SqliteDb back(dir / "back.db"); }
  // The way back reads what the first run wrote, so a loss in either direction shows in the
  // comparison below.
  RunResult from = run(project(pgSide("Source", pg), sqliteSide("Destination", dir / "back.db"),
                               transfers, R"({"CREATE_TABLES":"1"})"));
  ASSERT_EQ(from.status, 0) << from.output;

  // quote() keeps NULL apart from '' and a number apart from its text. The 2000000 characters of
  // big are compared through their length and hex digits, and ORDER BY gives both databases the
  // same sequence.
  const std::string simple =
      "SELECT id, quote(name), quote(amount), quote(data), quote(flag), length(big), hex(big) "
      "FROM simple ORDER BY id";
  SqliteDb src(dir / "src.db"), back(dir / "back.db");
  auto expected = src.rows(simple), actual = back.rows(simple);
  // The sizes must agree first, since the loop indexes actual by the rows of expected.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(actual[i], expected[i]) << "row " << i;
  EXPECT_EQ(
      back.rows("SELECT id, quote(day), quote(at), quote(price) FROM dated ORDER BY id"),
      (std::vector<std::string>{"1|'2024-02-29'|'2024-02-29 13:14:15.5'|12.5", "2|NULL|NULL|NULL",
                                "3|'1970-01-01'|'1999-12-31 23:59:59'|7"}));
}

TEST_F(PostgresPumpTest, RefusedRowsInsideACopyAreIsolated) {
  REQUIRE_PG(pg);
  // 40,000 rows are five source batches: without a commit interval they go in one COPY,
  // with one in COPYs of at most 4000 rows. Either way the refused rows, in different
  // batches, are found and named and every other row is kept.
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER, v TEXT)");
    // Row 3000 repeats the id 1, row 9000 has no v, row 17000 holds 2^40, too large for an
    // integer, and row 39999 has a NUL in its text. In the other rows the id equals the row
    // number, which the sum below relies on.
    src.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
        "INSERT INTO s SELECT CASE i WHEN 3000 THEN 1 WHEN 17000 THEN 1099511627776 ELSE i END,"
        " CASE i WHEN 9000 THEN NULL WHEN 39999 THEN 'x' || char(0) || 'y' ELSE 'v' END FROM n");
  }
  const std::vector<std::vector<std::string>> settings = {{"-commit", "4000"}, {}};
  for (const auto& args : settings) {
    SCOPED_TRACE(args.empty() ? "no commit interval" : "commit every 4000 rows");
    // Each setting starts from an empty table; rows left from the round before would make the new
    // ones duplicates.
    pg.exec(
        "DROP TABLE IF EXISTS target; CREATE TABLE target (id integer PRIMARY KEY, v text NOT "
        "NULL)");
    RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                              oneTransfer("s", "target")),
                      args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(
        contains(r.output, "Row 3000 rejected: duplicate key value violates unique constraint"))
        << r.output;
    EXPECT_TRUE(contains(r.output, "Row 9000 rejected: null value in column \"v\""));
    EXPECT_TRUE(contains(
        r.output, "Row 17000 rejected: column \"id\": 1099511627776 is out of range for integer"));
    EXPECT_TRUE(contains(r.output, "Row 39999 rejected: column \"v\": invalid byte sequence"));
    EXPECT_TRUE(contains(r.output, "Rows: 39996, errors: 4, seconds: "));
    // 40000 * 40001 / 2 is 800020000, the sum of the row numbers; less the four refused rows
    // (68999) it is 799951001. Row 3000 is taken off as 3000, not as the 1 it held, because the 1
    // in the table is row 1's. The sum shows a wrong row kept in place of a right one, which the
    // count would miss.
    EXPECT_EQ(pg.scalar("SELECT count(*) || ' ' || sum(id) FROM target"),
              "39996 " + std::to_string(40000L * 40001 / 2 - 3000 - 9000 - 17000 - 39999));
  }
}

TEST_F(PostgresPumpTest, RefusedRowsOfACopyLargerThanMemoryAreIsolated) {
  REQUIRE_PG(pg);
  // 40,000 rows of 300-character texts make one COPY of 12 MB, most of it kept in the
  // writer's temporary file: refused rows early (read back from the file) and late (still
  // in memory) are found, named and left out, and every other row arrives whole. Where no
  // temporary file can be made, COPY statements stay small and the outcome is the same. A
  // date column makes the COPY text instead of binary, where rows are found by their ends.
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER, v TEXT, d TEXT)");
    // printf('%0300d', i) pads the row number with zeros to 300 characters, so the text can be
    // worked out again from the id when the result is checked.
    src.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
        "INSERT INTO s SELECT CASE i WHEN 3000 THEN 1 WHEN 17000 THEN 1099511627776 ELSE i END,"
        " CASE i WHEN 9000 THEN NULL WHEN 39999 THEN 'x' || char(0) || 'y'"
        " ELSE printf('%0300d', i) END, '2001-02-03' FROM n");
  }
  std::filesystem::create_directory(dir / "spill");
  // The value is copied because setenv may invalidate the pointer getenv returned; after that,
  // before serves just to tell whether TMPDIR was set.
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before ? before : "";
  struct Case {
    std::string tmp;
    const char* dateType;
  };
  // The directory "missing" is not created, so that round has to do without a temporary file. The
  // last round goes back to the spill directory with a date column, which changes the COPY format.
  for (const Case& c :
       {Case{dir / "spill", "text"}, Case{dir / "missing", "text"}, Case{dir / "spill", "date"}}) {
    SCOPED_TRACE("TMPDIR " + c.tmp + ", d " + c.dateType);
    pg.exec(std::string("DROP TABLE IF EXISTS target; CREATE TABLE target (id integer PRIMARY "
                        "KEY, v text NOT NULL, d ") +
            c.dateType + ")");
    // Set in the test's own environment for the pump to inherit, and put back directly after the
    // run, before the checks, so that later tests see what was there. A TMPDIR that was not set is
    // removed again, not left empty.
    setenv("TMPDIR", c.tmp.c_str(), 1);
    RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                              oneTransfer("s", "target")));
    if (before)
      setenv("TMPDIR", saved.c_str(), 1);
    else
      unsetenv("TMPDIR");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output,
                         "Row 3000 rejected: duplicate key value violates unique constraint "
                         "\"target_pkey\" (Key (id)=(1) already exists.)"))
        << r.output;
    EXPECT_TRUE(contains(r.output, "Row 9000 rejected: null value in column \"v\""));
    // The error for row 17000 comes in one of two wordings, PostgreSQL's with the value in quotes
    // or the pump's own. The != between the two conditions is an exclusive or: one of them must be
    // in the output, not both.
    EXPECT_TRUE(contains(r.output, "Row 17000 rejected: column \"id\": ") &&
                contains(r.output, "1099511627776\" is out of range for type integer") !=
                    contains(r.output, "1099511627776 is out of range for integer"))
        << r.output;
    EXPECT_TRUE(contains(r.output, "Row 39999 rejected: column \"v\": invalid byte sequence"));
    EXPECT_TRUE(contains(r.output, "Rows: 39996, errors: 4, seconds: "));
    EXPECT_EQ(pg.scalar("SELECT count(*) || ' ' || sum(id) FROM target"),
              "39996 " + std::to_string(40000L * 40001 / 2 - 3000 - 9000 - 17000 - 39999));
    // lpad builds from the stored id the text the source made for that row, so a text cut short or
    // mixed with a neighbour's when it was read back from the file is counted here.
    EXPECT_EQ(pg.scalar("SELECT count(*) FROM target WHERE v <> lpad(id::text, 300, '0') OR "
                        "d::text <> '2001-02-03'"),
              "0");
  }
  // The file is gone with the run.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "spill"));
}

// A COPY larger than the pieces a refused one is sent again in: the row PostgreSQL names
// splits it, then a duplicate key further on is sorted out among the rest. Every other row
// arrives once.
TEST_F(PostgresPumpTest, RefusedRowsOfOneLargeCopyAreIsolated) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER, v TEXT)");
    // Row 140000 repeats the id of row 5, and row 70000 has 12 characters for a varchar(5); the
    // other texts have at most 3, such as 'v99'.
    src.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150000) "
        "INSERT INTO s SELECT CASE i WHEN 140000 THEN 5 ELSE i END,"
        " CASE i WHEN 70000 THEN 'far too long' ELSE 'v' || (i % 100) END FROM n");
  }
  pg.exec(
      "DROP TABLE IF EXISTS target; CREATE TABLE target (id integer PRIMARY KEY, v "
      "varchar(5))");
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            oneTransfer("s", "target")));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Row 70000 rejected: column \"v\": value too long for type character "
                       "varying(5)"))
      << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Row 140000 rejected: duplicate key value violates unique constraint "
                       "\"target_pkey\" (Key (id)=(5) already exists.)"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 149998, errors: 2, seconds: "));
  // The WHERE counts a row only if its text still belongs to its id. The sum is 150000 * 150001 /
  // 2 less 210000, or 11249865000; the L makes the product a long, as 22500150000 does not fit an
  // int.
  EXPECT_EQ(pg.scalar("SELECT count(*) || ' ' || sum(id) || ' ' || count(DISTINCT id) FROM "
                      "target WHERE v = 'v' || (id % 100)"),
            "149998 " + std::to_string(150000L * 150001 / 2 - 70000 - 140000) + " 149998");
}

TEST_F(PostgresPumpTest, CommittedRowsSurviveALaterFailure) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER); INSERT INTO s VALUES (1),(2),(3),(4),(5),(6)");
  }
  // SQLite's abs() raises an integer overflow for the smallest integer, so the source itself fails
  // while it is being read, at row 5. The number is written as a subtraction because
  // 9223372036854775808 would be read as a floating-point literal.
  const std::string failing =
      "SELECT id, CASE WHEN id = 5 THEN abs(-9223372036854775807 - 1) ELSE id END AS v FROM s";
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            oneTransfer(failing, "d"), R"({"CREATE_TABLES":"1"})"),
                    {"-commit", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.output, "Fatal error: Reading source row 5 failed: integer overflow"))
      << r.output;
  // With a commit every 3 rows, 1 to 3 were committed before the failure; row 4 comes before the
  // failing row but was not yet committed, and is gone.
  EXPECT_EQ(pg.scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM d"), "1,2,3");

  // Without a commit interval nothing of the failed transfer stays, not even its table.
  pg.exec("DROP TABLE d");
  r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                  oneTransfer(failing, "d"), R"({"CREATE_TABLES":"1"})"));
  EXPECT_EQ(r.status, 1);
  // to_regclass gives NULL for a name that does not exist, where a query of the table would raise
  // an error. The CREATE TABLE goes with the rows because PostgreSQL rolls back schema changes
  // too.
  EXPECT_EQ(pg.scalar("SELECT to_regclass('d') IS NULL"), "t");
}

TEST_F(PostgresPumpTest, BadConnectionsAreReportedAndNoPasswordIsShown) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER); INSERT INTO s VALUES (1)");
  }
  const std::string secret = "S3cret-Pump-Pw";
  const std::string withSecret = ",\"password\":" + json(secret);
  // A port nobody listens on: the cluster's port plus one is free in practice, but take
  // one that was just bound and released to be sure.
  const std::string downPort = "1";
  std::string down =
      project(sqliteSide("Source", dir / "src.db"),
              "\"DestinationType\":\"postgresql\",\"DestinationCommandLineDetails\":{"
              "\"DEST_HOST\":\"127.0.0.1\",\"DEST_DATABASE\":\"x\",\"DEST_USER\":\"u\","
              "\"DEST_PASS\":" +
                  json(secret) + ",\"port\":\"" + downPort + "\"}",
              oneTransfer("s", "s"));
  writeFile(dir / "down.json", down);
  // With -t the connections are tried in order, source first: the SQLite side succeeds before the
  // destination's refusal is reported, and the status is still 1.
  RunResult t = runPump({"-t", "-input", dir / "down.json", "-v"});
  EXPECT_TRUE(contains(
      t.output,
      "Connect and disconnect succeeded!\nAttemping to connect to "
      "destination database (PostgreSQL database \"x\" on 127.0.0.1:1 as \"u\")...\n"
      "Destination connection failed: connection to server at \"127.0.0.1\", port 1 failed: "))
      << t.output;
  EXPECT_EQ(t.status, 1);
  RunResult r = runPump({"-r", "-input", dir / "down.json", "-v", "-o", dir / "log.txt"});
  EXPECT_TRUE(
      contains(r.output, "Fatal error: connection to server at \"127.0.0.1\", port 1 failed: "));
  EXPECT_EQ(r.status, 1);

  // replace with a length of 0 inserts "no_" in front of the database name, so the server answers
  // but has no such database. The position is found in details without the extra field, so the
  // name must stand before that field.
  writeFile(dir / "nodb.json",
            project(sqliteSide("Source", dir / "src.db"),
                    "\"DestinationType\":3,\"DestinationCommandLineDetails\":" +
                        pg.details("DEST_", withSecret)
                            .replace(pg.details("DEST_").find(pg.name()), 0, "no_"),
                    oneTransfer("s", "s")));
  RunResult nodb = runPump({"-r", "-input", dir / "nodb.json", "-o", dir / "log2.txt"});
  EXPECT_TRUE(contains(nodb.output, "Fatal error: ")) << nodb.output;
  EXPECT_TRUE(contains(nodb.output, "does not exist")) << nodb.output;
  EXPECT_EQ(nodb.status, 1);

  // A good connection with a password set: it never reaches the console or the log.
  writeFile(dir / "good.json",
            project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg, withSecret),
                    oneTransfer("s", "s"), R"({"CREATE_TABLES":"1"})"));
  RunResult good = runPump({"-r", "-input", dir / "good.json", "-v", "-o", dir / "log3.txt"});
  EXPECT_EQ(good.status, 0) << good.output;
  RunResult test = runPump({"-t", "-input", dir / "good.json", "-v"});
  EXPECT_EQ(test.status, 0) << test.output;
  // Failed runs are searched as well as successful ones, since an error text about a connection
  // could quote its settings.
  for (const std::string& text :
       {t.output, r.output, nodb.output, good.output, test.output, readFile(dir / "log.txt"),
        readFile(dir / "log2.txt"), readFile(dir / "log3.txt")})
    EXPECT_FALSE(contains(text, secret)) << text;
}

TEST_F(PostgresPumpTest, ConnectionTestNeedsDetailsOnlyForServerConnections) {
  REQUIRE_PG(pg);
  { SqliteDb src(dir / "src.db"); }
  writeFile(dir / "nodetails.json",
            project(sqliteSide("Source", dir / "src.db"), "\"DestinationType\":\"postgresql\"",
                    oneTransfer("s", "s")));
  // The error follows the heading directly: the missing details are found before a connection is
  // tried.
  RunResult r = runPump({"-t", "-input", dir / "nodetails.json", "-v"});
  EXPECT_TRUE(contains(r.output,
                       "Testing connections (\"-t\" switch):\n"
                       "Fatal error: Data Pump file has no command line details.\n"))
      << r.output;
  EXPECT_EQ(r.status, 1);
}

TEST_F(PostgresPumpTest, PostgresToCsvAndOnIntoSqlite) {
  REQUIRE_PG(pg);
  pg.exec(
      "CREATE TABLE src (id int, label varchar(20), ratio float4, payload bytea, ok bool, "
      "n numeric(12,3), ts timestamptz)");
  pg.exec(
      "INSERT INTO src VALUES (1, 'a,b', 0.5, '\\x0001', true, 1234.5, '2024-01-01 00:00:00+00'),"
      "(2, NULL, NULL, NULL, NULL, NULL, NULL), (3, '', -1.25, '', false, -0.001, NULL)");
  pg.exec("SET TIME ZONE 'UTC'");
  // The SET above changes the test's own session. The pump opens a connection of its own, so it
  // gets the time zone through options; otherwise the +00 expected for ts would depend on the
  // server's setting.
  RunResult r = run(project(
      pgSide("Source", pg, ",\"options\":\"-c TimeZone=UTC\""), csvSide("Destination", dir / "csv"),
      oneTransfer("select * from src order by id", "out"), R"({"CREATE_TABLES":"1"})"));
  ASSERT_EQ(r.status, 0) << r.output;
  // In the CSV a NULL is an empty field and an empty text is "", which keeps rows 2 and 3 apart.
  // An empty bytea is \x, booleans are 1 and 0, and 1234.5 shows the three decimals of
  // numeric(12,3).
  EXPECT_EQ(readFile(dir / "csv/out.csv"),
            "id,label,ratio,payload,ok,n,ts\r\n"
            "1,\"a,b\",0.5,\\x0001,1,1234.500,2024-01-01 00:00:00+00\r\n"
            "2,,,,,,\r\n"
            "3,\"\",-1.25,\\x,0,-0.001,\r\n");
}

TEST_F(PostgresPumpTest, CsvTextIsConvertedForTypedColumns) {
  REQUIRE_PG(pg);
  pg.exec(
      "CREATE TABLE typed (id int, small smallint, amount float8, ok boolean, raw bytea, "
      "label varchar(10), note text, extra text DEFAULT 'default')");
  // A bare empty field is read as NULL and "" as an empty text. The column extra is missing from
  // the header, so its default applies. 40000 is above the smallint limit of 32767, while -32768
  // is just inside.
  writeFile(dir / "csv/typed.csv",
            "id,small,amount,ok,raw,label,note\r\n"
            "1,7,0.1,1,\\x00ff,a,\"\"\r\n"
            "2,,,,,,\r\n"
            "3,-32768,1e308,true,plain,\"x,y\",\"multi\nline\"\r\n"
            "4,40000,1,0,,b,\r\n"
            "5,1,abc,0,,c,\r\n"
            "6,1,2,maybe,,d,\r\n"
            "7,1,2,f,,too long for ten,\r\n"
            "8,1,-0.5,f,\\x41,e,\r\n");
  RunResult r = run(project(csvSide("Source", dir / "csv"), pgSide("Destination", pg),
                            oneTransfer("typed", "typed")));
  EXPECT_EQ(r.status, 0) << r.output;
  // Rows are numbered by record, without the header: the line break inside row 3's note does not
  // push the next record to 5.
  EXPECT_TRUE(
      contains(r.output, "Row 4 rejected: column \"small\": 40000 is out of range for smallint\n"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "Row 5 rejected: column \"amount\": \"abc\" is not a number\n"));
  EXPECT_TRUE(contains(r.output, "Row 6 rejected: column \"ok\": \"maybe\" is not a boolean\n"));
  EXPECT_TRUE(contains(
      r.output,
      "Row 7 rejected: column \"label\": value too long for type character varying(10)\n"));
  EXPECT_TRUE(contains(r.output, "Rows: 4, errors: 4"));
  // raw takes \x00ff as hex digits and a text without the prefix as its own bytes: plain gives
  // 706c61696e.
  EXPECT_EQ(
      pg.rows("SELECT id, small, amount, ok, encode(raw, 'hex'), label, note, extra FROM typed "
              "ORDER BY id"),
      (std::vector<std::string>{"1|7|0.1|t|00ff|a||default",
                                "2|<null>|<null>|<null>|<null>|<null>|<null>|default",
                                "3|-32768|1e+308|t|706c61696e|x,y|multi\nline|default",
                                "8|1|-0.5|f|41|e|<null>|default"}));
}

TEST_F(PostgresPumpTest, MissingTablesEndTheRunNamingThem) {
  REQUIRE_PG(pg);
  pg.exec("CREATE TABLE present (id int)");
  {
    SqliteDb db(dir / "db.sqlite");
    db.exec("CREATE TABLE s (id INTEGER); INSERT INTO s VALUES (1)");
  }
  // A missing table ends the run with status 1, unlike a rejected row, after which the run goes on
  // and ends with 0.
  RunResult noSource =
      run(project(pgSide("Source", pg), sqliteSide("Destination", dir / "db.sqlite"),
                  oneTransfer("absent", "s")));
  EXPECT_TRUE(contains(noSource.output,
                       "Fatal error: Source table \"absent\" cannot be read: "
                       "relation \"absent\" does not exist"))
      << noSource.output;
  EXPECT_EQ(noSource.status, 1);
  // The name is matched with its capitals: "Present" does not find the table present, where
  // unquoted SQL would fold it to lower case. The count at the end shows that no row went there.
  RunResult noDest = run(project(sqliteSide("Source", dir / "db.sqlite"), pgSide("Destination", pg),
                                 oneTransfer("s", "Present")));
  EXPECT_TRUE(contains(noDest.output,
                       "Fatal error: Destination table \"Present\" does not exist; "
                       "create it first or set the option CREATE_TABLES to 1"))
      << noDest.output;
  EXPECT_EQ(noDest.status, 1);
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM present"), "0");
}

}  // namespace
