// Pumping between SQLite files and CSV directories with the real orv5_datapump.
#include "tests/support/pump.h"

namespace {

using namespace orv::test;

// Builds small SQLite files and CSV directories under dir, runs the pump between them and checks
// the exit status, the messages and what the destination then holds. No database server takes
// part. Handles are closed by inner blocks before a run and opened anew after it, so the checks
// see what reached the disk. Refused rows leave the status at 0 and are counted, while a fatal
// error gives 1. Row numbers in messages are positions in the source, not key values.
constexpr const char* kTypedTable =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount REAL, data BLOB, flag BOOLEAN, "
    "day DATE, note TEXT)";
// quote() shows NULL, '' and X'' as three different texts and prints a REAL with enough digits to
// read it back, so equal strings mean equal values. The long note is compared by length and hex.
// The order by id lets the two results be compared row by row.
constexpr const char* kAllColumns =
    "SELECT id, typeof(name), quote(name), quote(amount), quote(data), quote(flag), quote(day), "
    "length(note), hex(note) FROM t ORDER BY id";

// Rows that make every conversion work: NULLs against empty values, text that needs CSV
// quoting, unicode, binary with zero bytes, exact doubles, extreme integers, a 1 MiB text,
// and enough rows to cross several batches.
void fillTypedTable(SqliteDb& db, int extraRows) {
  db.exec(kTypedTable);
  // The name in row 6 is the four characters \x41, which look like the CSV notation for binary but
  // must stay text. The blob 5c78 in row 4 is the reverse case, bytes that spell \x. The last two
  // ids are the limits of a 64-bit integer.
  db.exec(
      "INSERT INTO t VALUES "
      "(1, 'plain', 0.1, x'00ff10', 1, '2024-02-29', NULL),"
      "(2, NULL, NULL, NULL, NULL, NULL, ''),"
      "(3, '', -0.0, x'', 0, '1999-12-31', 'x'),"
      "(4, 'comma, \"quote\"' || char(13) || char(10) || 'new line', 1e308, x'5c78', 1, NULL, 'y'),"
      "(5, 'héllo wörld ✓ 日本', 2.2250738585072014e-308, randomblob(300), NULL, NULL, NULL),"
      "(6, '\\x41', 123456789.123456789, x'0a0d2c22', 0, NULL, NULL),"
      "(9223372036854775807, ' padded ', -1.7976931348623157e308, NULL, NULL, NULL, NULL),"
      "(-9223372036854775808, 'min', 3.0, NULL, NULL, NULL, NULL)");
  // The precision given to %c repeats the character, here 1048576 times.
  db.exec("INSERT INTO t (id, note) VALUES (7, printf('%.*c', 1048576, 'z'))");
  // The ids run from 100 to 99 + extraRows, clear of the small ids above: 20000 gives 100 to
  // 20099. The first row is produced before the limit is tested, so there is at least one even for
  // 0.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(99 + extraRows) +
          ") INSERT INTO t SELECT i, 'row ' || i, i / 7.0, randomblob(i % 5), i % 2, "
          "date('2000-01-01', '+' || (i % 3000) || ' days'), NULL FROM n");
}

class FilePumpTest : public PumpProjectTest {};

TEST_F(FilePumpTest, SqliteToCsvAndBackKeepsEveryValue) {
  {
    SqliteDb src(dir / "src.db");
    fillTypedTable(src, 20000);
  }
  RunResult out =
      run(project(sqliteSide("Source", dir / "src.db"), csvSide("Destination", dir / "csv"),
                  oneTransfer("t", "t"), R"({"CREATE_TABLES":"1"})"));
  ASSERT_EQ(out.status, 0) << out.output;
  // The eight special rows, the row with the long note and the 20000 generated ones make 20009.
  EXPECT_TRUE(contains(out.output, "Pumped 20009 records from t to t\n"));

  std::string csv = readFile(dir / "csv/t.csv");
  // The header is 33 characters plus the line end. Comparing from position 0 also shows that
  // nothing, such as a byte order mark, comes before it.
  EXPECT_EQ(csv.substr(0, 35), "id,name,amount,data,flag,day,note\r\n");
  // The leading line end anchors the match to the start of a record; without it, the text could
  // match the tail of a longer id.
  EXPECT_TRUE(contains(csv, "\r\n1,plain,0.1,\\x00ff10,1,2024-02-29,\r\n"));
  EXPECT_TRUE(contains(csv, "\r\n2,,,,,,\"\"\r\n"));  // NULLs bare, empty text quoted
  EXPECT_TRUE(contains(csv, "\r\n4,\"comma, \"\"quote\"\"\r\nnew line\",1e+308,\\x5c78,1,,y\r\n"));
  // A finished run must not leave a partial file beside the result.
  EXPECT_FALSE(std::filesystem::exists(dir / "csv/t.csv.part"));

  {
    SqliteDb back(dir / "back.db");
    // CSV carries no types, so the table is declared beforehand exactly like the source; the
    // column types decide what the text of each field becomes.
    back.exec(kTypedTable);
  }
  RunResult in = run(project(csvSide("Source", dir / "csv"),
                             sqliteSide("Destination", dir / "back.db"), oneTransfer("t", "t")));
  ASSERT_EQ(in.status, 0) << in.output;
  EXPECT_TRUE(contains(in.output, "Rows: 20009, errors: 0"));

  SqliteDb src(dir / "src.db");
  SqliteDb back(dir / "back.db");
  auto expected = src.rows(kAllColumns);
  auto actual = back.rows(kAllColumns);
  // Equal sizes are asserted first because the loop indexes both vectors. The loop then stops at
  // the first difference instead of printing thousands.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(actual[i], expected[i]) << "row " << i;
}

TEST_F(FilePumpTest, RefusedRowsAreCountedNamedAndSkipped) {
  {
    // Rows 3 and 60 repeat a key, row 61 lacks a required value, row 90 repeats a key:
    // refusals both inside the writer's multi-row statements and among single inserts.
    SqliteDb src(dir / "src.db");
    // The source has no key, so it can hold the repeated ids: row 3 carries id 1, row 60 id 2 and
    // row 90 id 89. The messages below name the rows 3, 60 and 90, not those ids.
    src.exec(
        "CREATE TABLE s (id INTEGER, v TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
        "INSERT INTO s SELECT CASE i WHEN 3 THEN 1 WHEN 60 THEN 2 WHEN 90 THEN 89 ELSE i END,"
        " CASE i WHEN 61 THEN NULL ELSE 'v' || i END FROM n");
    SqliteDb dst(dir / "dst.db");
    dst.exec("CREATE TABLE d (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  }
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"),
                            sqliteSide("Destination", dir / "dst.db"), oneTransfer("s", "d")),
                    {"-commit", "50"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "==== s -> d ====\n"
                       "Row 3 rejected: UNIQUE constraint failed: d.id\n"
                       "Row 60 rejected: UNIQUE constraint failed: d.id\n"
                       "Row 61 rejected: NOT NULL constraint failed: d.v\n"
                       "Row 90 rejected: UNIQUE constraint failed: d.id\n"
                       "Rows: 96, errors: 4, seconds: "))
      << r.output;
  EXPECT_TRUE(contains(r.output, "Pumped 96 records from s to d\n"));
  SqliteDb dst(dir / "dst.db");
  // The ids 1 to 100 add up to 5050. The ids 3, 60 and 90 do not occur in the source and 61 was
  // refused, so 4836 remains for 96 rows. The distinct count shows that no row was written twice.
  EXPECT_EQ(dst.scalar("SELECT count(*) || ' ' || sum(id) || ' ' || count(DISTINCT v) FROM d"),
            "96 " + std::to_string(5050 - 3 - 60 - 61 - 90) + " 96");
}

// The same in a load large enough for the writer's longest statements: a statement that
// fails sends its rows again through shorter ones, and every refused row is still named
// once, in order, whether the rows arrive in large batches or in commits of 100.
TEST_F(FilePumpTest, RefusedRowsOfLongStatementsAreNamedInOrder) {
  {
    SqliteDb src(dir / "src.db");
    // Row 700 repeats the id of row 5, but row 5 is refused for its NULL, so id 5 is still free
    // and row 700 must be accepted. Judging duplicates before the refusal of row 5 would report
    // one row too many.
    src.exec(
        "CREATE TABLE s (id INTEGER, v TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO s SELECT CASE i WHEN 700 THEN 5 WHEN 1999 THEN 1500 ELSE i END,"
        " CASE WHEN i IN (5, 701, 1600) THEN NULL ELSE 'v' || i END FROM n");
  }
  for (const char* commit : {"0", "100"}) {
    SCOPED_TRACE(commit);
    // Both rounds need an empty destination, or the second would fail on the keys of the first.
    std::filesystem::remove(dir / "dst.db");
    // The temporary handle is gone at the end of this statement, before the pump opens the file.
    SqliteDb(dir / "dst.db").exec("CREATE TABLE d (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    RunResult r = run(project(sqliteSide("Source", dir / "src.db"),
                              sqliteSide("Destination", dir / "dst.db"), oneTransfer("s", "d")),
                      {"-commit", commit});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output,
                         "Row 5 rejected: NOT NULL constraint failed: d.v\n"
                         "Row 701 rejected: NOT NULL constraint failed: d.v\n"
                         "Row 1600 rejected: NOT NULL constraint failed: d.v\n"
                         "Row 1999 rejected: UNIQUE constraint failed: d.id\n"
                         "Rows: 1996, errors: 4, seconds: "))
        << r.output;
    SqliteDb dst(dir / "dst.db");
    // Row 700 supplies id 5 in place of the refused row 5, so the ids missing from 1 to 2000 are
    // 700, 701, 1600 and 1999: 2001000 - 5000 = 1996000.
    EXPECT_EQ(dst.scalar("SELECT count(*) || ' ' || sum(id) FROM d"),
              "1996 " + std::to_string(2000 * 2001 / 2 - 700 - 701 - 1600 - 1999));
  }
}

TEST_F(FilePumpTest, CommitIntervalDecidesWhatSurvivesAFailure) {
  // The source fails while reading its fifth row.
  const std::string failing =
      "SELECT id, CASE WHEN id = 5 THEN abs(-9223372036854775807 - 1) ELSE id END AS v FROM s";
  // The first value is the commit interval, the second the rows left after four good reads. Whole
  // intervals survive: with 3, rows 1 to 3 are committed and row 4 is lost; with 2, two commits
  // keep four. With 0 nothing is committed before the end, so nothing stays.
  const std::pair<std::string, std::string> cases[] = {
      {"0", "0"}, {"2", "4"}, {"3", "3"}, {"1", "4"}};
  for (const auto& [commit, survivors] : cases) {
    std::filesystem::remove(dir / "src.db");
    std::filesystem::remove(dir / "dst.db");
    {
      SqliteDb src(dir / "src.db");
      src.exec("CREATE TABLE s (id INTEGER); INSERT INTO s VALUES (1),(2),(3),(4),(5),(6)");
      SqliteDb dst(dir / "dst.db");
      dst.exec("CREATE TABLE d (id INTEGER, v INTEGER)");
    }
    RunResult r = run(project(sqliteSide("Source", dir / "src.db"),
                              sqliteSide("Destination", dir / "dst.db"), oneTransfer(failing, "d")),
                      {"-commit", commit});
    // Unlike a refused row, a source that cannot be read further ends the run with status 1.
    EXPECT_EQ(r.status, 1) << r.output;
    // The failure names its side and connection after the database's words.
    EXPECT_TRUE(contains(r.output,
                         "Fatal error: Reading source row 5 failed: integer overflow "
                         "(source: SQLite database \"" +
                             (dir / "src.db") + "\", a query)\n"))
        << r.output;
    SqliteDb dst(dir / "dst.db");
    EXPECT_EQ(dst.scalar("SELECT count(*) FROM d"), survivors) << "-commit " << commit;
  }
}

TEST_F(FilePumpTest, RaggedCsvRowsAreNamedWithTheirLine) {
  // The byte order mark must not become part of the column name id. The text mixes both kinds of
  // line end, has a line break inside quotes and ends without one, so row 5 is closed by the end
  // of the file.
  writeFile(dir / "csv/r.csv", "\xEF\xBB\xBFid,v\n1,a\n2\n3,\"multi\nline\"\n4,d,extra\r\n5,e");
  { SqliteDb dst(dir / "dst.db"); }
  RunResult r =
      run(project(csvSide("Source", dir / "csv"), sqliteSide("Destination", dir / "dst.db"),
                  oneTransfer("r", "r"), R"({"CREATE_TABLES":"1"})"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Row 2 rejected: line 3 of \"" + (dir / "csv/r.csv") +
                                     "\" has 1 fields where the header has 2\n"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "Row 4 rejected: line 6 of "));
  EXPECT_TRUE(contains(r.output, "Rows: 3, errors: 2"));
  SqliteDb dst(dir / "dst.db");
  EXPECT_EQ(dst.rows("SELECT id, v FROM r ORDER BY id"),
            (std::vector<std::string>{"1|a", "3|multi\nline", "5|e"}));
}

TEST_F(FilePumpTest, MissingTablesEndTheRunWithoutTouchingTheDestination) {
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER); INSERT INTO s VALUES (1)");
    SqliteDb dst(dir / "dst.db");
    dst.exec("CREATE TABLE d (other INTEGER)");
  }
  const std::string sqliteSrc = sqliteSide("Source", dir / "src.db");
  const std::string sqliteDst = sqliteSide("Destination", dir / "dst.db");
  const std::string csvDst = csvSide("Destination", dir / "csv");
  // The message is a fragment to look for, so parts that depend on paths can be left out. In the
  // last two cases a lone quote in a name is an error, while a doubled quote inside a quoted name
  // stands for one quote, and the whole text is then looked up as a single table name.
  struct Case {
    std::string project, message;
  } cases[] = {
      {project(sqliteSrc, sqliteDst, oneTransfer("nope", "d")),
       "Fatal error: Source table \"nope\" cannot be read: no such table: nope"},
      {project(sqliteSrc, sqliteDst, oneTransfer("s", "absent")),
       "Fatal error: Destination table \"absent\" does not exist; create it first or set the "
       "option CREATE_TABLES to 1"},
      {project(sqliteSrc, sqliteDst, oneTransfer("s", "d"), R"({"CREATE_TABLES":"1"})"),
       "Fatal error: Destination table \"d\" has no column \"id\" of the source"},
      {project(sqliteSrc, csvDst, oneTransfer("select 1 as a, 2 as a", "dup"),
               R"({"CREATE_TABLES":"1"})"),
       "Fatal error: Two source columns map to column \"a\" of destination table \"dup\""},
      {project(sqliteSrc, csvDst, oneTransfer("s", "absent")),
       "Fatal error: Destination table \"absent\" does not exist (no file"},
      {project(sqliteSrc, sqliteDst, oneTransfer("select 1 as id; drop table s", "d")),
       "holds more than one statement"},
      {project(sqliteSrc, sqliteDst, oneTransfer("x\"; drop table s; --", "d")),
       "Fatal error: Unbalanced double quote in name"},
      {project(sqliteSrc, sqliteDst, oneTransfer("\"x\"\"; drop table s; --\"", "d")),
       "cannot be read: no such table: x\"; drop table s; --"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.project);
    EXPECT_TRUE(contains(r.output, c.message)) << r.output;
    EXPECT_EQ(r.status, 1);
  }
  SqliteDb src(dir / "src.db");
  // The source row is still there, so the text after the semicolons in the names and the query was
  // not executed.
  EXPECT_EQ(src.scalar("SELECT count(*) FROM s"), "1");
  SqliteDb dst(dir / "dst.db");
  // The destination still has its one table, although one of the failing projects allowed tables
  // to be created.
  EXPECT_EQ(dst.scalar("SELECT group_concat(name) FROM sqlite_master"), "d");
  // The failing CSV projects must not leave a file behind, not even an empty or partial one.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "csv"));
}

TEST_F(FilePumpTest, EmptyTablesReplacesRowsAndAppendingKeepsThem) {
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER, v TEXT); INSERT INTO s VALUES (1,'a'),(2,'b')");
  }
  // The file has its columns in another order than the source and one the source lacks, so values
  // written by position would land in the wrong columns.
  writeFile(dir / "csv/s.csv", "v,id,unused\r\nold,0,kept\r\n");
  const std::string p =
      project(sqliteSide("Source", dir / "src.db"), csvSide("Destination", dir / "csv"),
              oneTransfer("s", "s"), R"({"EMPTY_TABLES":"0"})");
  ASSERT_EQ(run(p).status, 0);
  // Appended in the existing file's column order, with its extra column left empty.
  EXPECT_EQ(readFile(dir / "csv/s.csv"), "v,id,unused\r\nold,0,kept\r\na,1,\r\nb,2,\r\n");
  ASSERT_EQ(run(project(sqliteSide("Source", dir / "src.db"), csvSide("Destination", dir / "csv"),
                        oneTransfer("s", "s"), R"({"EMPTY_TABLES":"1"})"))
                .status,
            0);
  // With EMPTY_TABLES the file is written anew from the source: the header follows the source's
  // order, and the extra column is gone along with the old row.
  EXPECT_EQ(readFile(dir / "csv/s.csv"), "id,v\r\n1,a\r\n2,b\r\n");
}

}  // namespace
