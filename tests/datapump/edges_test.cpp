// Values at the edges of types and schema objects a destination refuses, moved between
// SQLite files and CSV directories by the real orv5_datapump.
#include "tests/support/pump.h"

namespace {

using namespace orv::test;

class EdgesTest : public PumpProjectTest {};

// Bytes that are not UTF-8 cannot go into a file of UTF-8 text: the row is refused, named
// by its key, and the file stays valid.
TEST_F(EdgesTest, TextThatIsNotUtf8IsARejectedRowForCsv) {
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b TEXT)");
    src.exec(
        "INSERT INTO t VALUES (1, 'fine', 'héllo'), (2, 'ok', CAST(x'6162ff63' AS TEXT)), "
        "(3, CAST(x'c0af' AS TEXT), 'x'), (4, 'last', CAST(x'e29c93' AS TEXT))");
  }
  RunResult r =
      run(project(sqliteSide("Source", dir / "src.db"), csvSide("Destination", dir / "csv"),
                  oneTransfer("t", "t"), R"({"CREATE_TABLES":"1"})"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Row with id=2 rejected: column \"b\": text is not valid UTF-8 (byte 0xff "
                       "at offset 2)\n"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "Row with id=3 rejected: column \"a\": text is not valid UTF-8"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 2, errors: 2")) << r.output;
  EXPECT_EQ(readFile(dir / "csv/t.csv"), "id,a,b\r\n1,fine,héllo\r\n4,last,✓\r\n");
}

// A refused row is named by the source's primary key, whatever the read order made of it;
// a query has no key and keeps its position.
TEST_F(EdgesTest, RejectedRowsAreNamedByTheirKey) {
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE one (id INTEGER PRIMARY KEY, code TEXT)");
    src.exec("INSERT INTO one VALUES (10, 'a'), (4, 'dup'), (7, 'dup')");
    src.exec("CREATE TABLE two (region TEXT, n INTEGER, code TEXT, PRIMARY KEY (region, n))");
    src.exec("INSERT INTO two VALUES ('north', 1, 'x'), ('it''s', 2, 'x')");
    SqliteDb dst(dir / "dst.db");
    dst.exec("CREATE TABLE one (id INTEGER PRIMARY KEY, code TEXT UNIQUE)");
    dst.exec("CREATE TABLE two (region TEXT, n INTEGER, code TEXT UNIQUE)");
    dst.exec("CREATE TABLE q (id INTEGER, code TEXT UNIQUE)");
  }
  RunResult r =
      run(project(sqliteSide("Source", dir / "src.db"), sqliteSide("Destination", dir / "dst.db"),
                  R"([{"SourceName":"one"},{"SourceName":"two"},
                                {"SourceName":"select id, code from one order by id",
                                 "DestinationName":"q"}])"));
  ASSERT_EQ(r.status, 0) << r.output;
  // Rows are read in rowid order (4, 7, 10): the second one read is refused.
  EXPECT_TRUE(contains(r.output, "Row with id=7 rejected: UNIQUE constraint failed: one.code\n"))
      << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Row with region='it''s', n=2 rejected: UNIQUE constraint failed: "
                       "two.code\n"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "Row 2 rejected: UNIQUE constraint failed: q.code\n")) << r.output;
}

// Columns an existing table computes itself take no values: they are left out of the load,
// said so in the log and in the run's closing line, and the table computes them.
TEST_F(EdgesTest, GeneratedColumnsOfAnExistingTableAreLeftOut) {
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, price REAL, qty INTEGER, total REAL)");
    src.exec("INSERT INTO t VALUES (1, 2.5, 4, 999), (2, 1, 3, NULL)");
    SqliteDb dst(dir / "dst.db");
    dst.exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, price REAL, qty INTEGER, "
        "total REAL GENERATED ALWAYS AS (price * qty) STORED, "
        "label TEXT GENERATED ALWAYS AS ('#' || id) VIRTUAL)");
  }
  writeFile(dir / "p.json",
            project(sqliteSide("Source", dir / "src.db"), sqliteSide("Destination", dir / "dst.db"),
                    oneTransfer("t", "t")));
  RunResult quiet = runPump({"-r", "-input", dir / "p.json", "-o", dir / "log.txt"});
  ASSERT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_TRUE(contains(quiet.output, "1 schema object was left out")) << quiet.output;
  EXPECT_TRUE(contains(readFile(dir / "log.txt"),
                       "Left out of \"t\": column \"total\": the destination table generates its "
                       "values"));
  SqliteDb dst(dir / "dst.db");
  EXPECT_EQ(dst.rows("SELECT id, total, label FROM t ORDER BY id"),
            (std::vector<std::string>{"1|10.0|#1", "2|3.0|#2"}));
}

// A rerun with RESUME finds a table that a stopped run created and partly loaded, without
// its secondary indexes: it builds them, and one the loaded rows refuse is left out and
// named while the rows and the other index stay.
TEST_F(EdgesTest, ResumeIntoSqliteBuildsTheIndexesTheStoppedRunDidNot) {
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, code TEXT)");
    src.exec("CREATE INDEX t_name ON t (name)");
    src.exec("CREATE UNIQUE INDEX t_code ON t (code)");
    src.exec("INSERT INTO t VALUES (1, 'a', 'c1'), (2, 'b', 'c2'), (3, 'c', 'c3'), (4, 'd', 'c4')");
    // As the stopped run left it: the first rows committed, no index yet; a later hand
    // edit made two codes equal.
    SqliteDb dst(dir / "dst.db");
    dst.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, code TEXT)");
    dst.exec("INSERT INTO t VALUES (1, 'a', 'c1'), (2, 'b', 'c1')");
  }
  const std::string p =
      project(sqliteSide("Source", dir / "src.db"), sqliteSide("Destination", dir / "dst.db"),
              oneTransfer("*", "*"), R"({"CREATE_TABLES":"1","RESUME":"1"})");
  RunResult r = run(p);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Resumed after key (2)")) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Left out of \"t\": index \"t_code\" (\"code\"): UNIQUE "
                       "constraint failed: t.code"))
      << r.output;
  SqliteDb dst(dir / "dst.db");
  EXPECT_EQ(dst.scalar("SELECT count(*) FROM t"), "4");
  EXPECT_EQ(dst.rows("SELECT name FROM pragma_index_list('t') WHERE origin = 'c'"),
            (std::vector<std::string>{"t_name"}));
  EXPECT_EQ(dst.scalar("SELECT group_concat(name) FROM pragma_index_info('t_name')"), "name");

  // Once built, a further rerun builds nothing twice.
  r = run(p);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(dst.scalar("SELECT count(*) FROM pragma_index_list('t') WHERE origin = 'c'"), "1");
}

// A failure names where it happened after the database's words: the side, the file and
// the table.
TEST_F(EdgesTest, FatalErrorsNameTheSideTheFileAndTheTable) {
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
    SqliteDb dst(dir / "dst.db");
    dst.exec("CREATE TABLE other (id INTEGER)");
  }
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"),
                            sqliteSide("Destination", dir / "dst.db"), oneTransfer("t", "t")));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Fatal error: Destination table \"t\" does not exist; create it "
                       "first or set the option CREATE_TABLES to 1 (destination: "
                       "SQLite database \"" +
                           (dir / "dst.db") + "\", table \"t\")\n"))
      << r.output;
}

}  // namespace
