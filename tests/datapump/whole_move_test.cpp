// Whole-database moves (`*`) of objects that once stopped them or changed a value's kind: each
// ends with its table loaded and, where the destination names or types it otherwise, a line.
#include <filesystem>

#include "tests/support/mariadb.h"
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;

// Fills a source database with awkward tables, moves the whole of it through the pump and reads
// the result back from the destination's own engine. A test builds its two sides as text and hands
// them to move(), which adds the shared `*` transfer and turns table creation on. The checks then
// follow one order: the exit status, since the rest means little if the run failed, then the log,
// the stored rows and the types. A SQLite source is written in its own block, so its handle is
// gone before the run reads the file.
class WholeMoveTest : public PumpProjectTest {
 protected:
  const std::string all = oneTransfer("*", "*");
  const std::string create = R"({"CREATE_TABLES":"1"})";

  RunResult move(const std::string& from, const std::string& to) {
    return run(project(from, to, all, create));
  }
};

// SQLite reads a default written as an identifier as that text.
TEST_F(WholeMoveTest, SqliteDefaultsWrittenAsIdentifiersArriveAsTheirTexts) {
  PgDatabase pg;
  REQUIRE_PG(pg);
  {
    SqliteDb db(dir / "d.db");
    // A doubled quote inside the quotes is one, so q defaults to a"b, while abc has no quotes at
    // all and "" is the empty text. The number 7 is there to stay a number.
    db.exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, e TEXT DEFAULT \"\", q TEXT DEFAULT \"a\"\"b\", "
        "w TEXT DEFAULT abc, n INTEGER DEFAULT 7)");
    db.exec("INSERT INTO t (id) VALUES (1)");
  }
  RunResult r = move(sqliteSide("Source", dir / "d.db"), pgSide("Destination", pg));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(contains(r.output, "Left out")) << r.output;
  // Row 2 is born in PostgreSQL: its values come from the defaults of the created table, which the
  // copied row 1 cannot prove.
  pg.exec("INSERT INTO t (id) VALUES (2)");
  // Comparing e with the empty text tells it from NULL, for which the comparison would yield NULL
  // and not t.
  EXPECT_EQ(pg.rows("SELECT id, e = '', q, w, n FROM t ORDER BY id"),
            (std::vector<std::string>{"1|t|a\"b|abc|7", "2|t|a\"b|abc|7"}));
}

// numeric(5,-2) holds whole hundreds up to 9,999,900.
TEST_F(WholeMoveTest, NegativeScaleNumericIsCarriedOrWidened) {
  PgDatabase src, back;
  MariaDatabase my;
  REQUIRE_PG(src);
  REQUIRE_MARIADB(my);
  src.exec("CREATE TABLE n (id int PRIMARY KEY, x numeric(5,-2))");
  // 9999949.9 rounds to 99999 hundreds, the most that five digits hold; 9999950 would round up to
  // 100000 hundreds and be refused. -123.4 becomes -100.
  src.exec("INSERT INTO n VALUES (1, 9999949.9), (2, -123.4), (3, NULL)");
  const std::vector<std::string> values{"1|9999900", "2|-100", "3|<null>"};

  RunResult toPg = move(pgSide("Source", src), pgSide("Destination", back));
  ASSERT_EQ(toPg.status, 0) << toPg.output;
  EXPECT_EQ(back.scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                        "WHERE attrelid = 'n'::regclass AND attname = 'x'"),
            "numeric(5,-2)");
  EXPECT_EQ(back.rows("SELECT id, x FROM n ORDER BY id"), values);

  // Through SQLite and back: the file keeps the scale, so PostgreSQL gets it again.
  RunResult toFile = move(pgSide("Source", src), sqliteSide("Destination", dir / "n.db"));
  ASSERT_EQ(toFile.status, 0) << toFile.output;
  // The first move left a table of the right type here. Without the drop the type check below
  // could pass on that table and say nothing of what the file kept.
  back.exec("DROP TABLE n");
  RunResult fromFile = move(sqliteSide("Source", dir / "n.db"), pgSide("Destination", back));
  ASSERT_EQ(fromFile.status, 0) << fromFile.output;
  EXPECT_EQ(back.rows("SELECT id, x FROM n ORDER BY id"), values);
  EXPECT_EQ(back.scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                        "WHERE attrelid = 'n'::regclass AND attname = 'x'"),
            "numeric(5,-2)");

  // MariaDB's decimal has no negative scale: widened to the digits it takes, with a line.
  RunResult toMy = move(pgSide("Source", src), my.side("Destination"));
  ASSERT_EQ(toMy.status, 0) << toMy.output;
  // Five digits and two zeros after them make seven: 9999900 just fits decimal(7,0).
  EXPECT_TRUE(contains(toMy.output,
                       "type numeric(5,-2) of column \"x\": MariaDB has no negative "
                       "scale; the column is decimal(7,0)"))
      << toMy.output;
  EXPECT_EQ(my.rows("SELECT id, x FROM n ORDER BY id"), values);
}

TEST_F(WholeMoveTest, ATableNamedLikeAKeywordGoesToAFileOfItsNameAndBack) {
  MariaDatabase src, back;
  REQUIRE_MARIADB(src);
  src.exec("CREATE TABLE `select` (id int PRIMARY KEY, v text)");
  src.exec("INSERT INTO `select` VALUES (1, 'a'), (2, NULL)");
  RunResult out = move(src.side("Source"), csvSide("Destination", dir / "csv"));
  ASSERT_EQ(out.status, 0) << out.output;
  EXPECT_TRUE(std::filesystem::exists(dir / "csv/select.csv")) << out.output;
  // The way back starts from the directory, so the table name select has to come from the file's
  // name and be quoted again in MariaDB. The NULL of row 2 must survive the text format as NULL,
  // not as an empty text.
  RunResult in = move(csvSide("Source", dir / "csv"), back.side("Destination"));
  ASSERT_EQ(in.status, 0) << in.output;
  EXPECT_EQ(back.rows("SELECT id, v FROM `select` ORDER BY id"),
            (std::vector<std::string>{"1|a", "2|<null>"}));
}

TEST_F(WholeMoveTest, ColumnNamesAlikeInTheirFirst63BytesGetUniqueNames) {
  PgDatabase pg;
  REQUIRE_PG(pg);
  // With 61 bytes of c, __x and __y both bring a name to 64, and cutting at 63 leaves the stem
  // plus __ for both. The third name is 61 + 1 + 2 = 64 bytes; a cut at 63 would split é, so it
  // ends before it, at 62.
  const std::string stem(61, 'c');
  // The last two differ only past byte 63; "é" straddles byte 63 in the third.
  {
    SqliteDb db(dir / "l.db");
    db.exec("CREATE TABLE l (id INTEGER PRIMARY KEY, \"" + stem + "__x\" INT, \"" + stem +
            "__y\" INT UNIQUE, \"" + stem + "_é\" INT)");
    db.exec("INSERT INTO l VALUES (1, 10, 20, 30)");
  }
  RunResult r = move(sqliteSide("Source", dir / "l.db"), pgSide("Destination", pg));
  ASSERT_EQ(r.status, 0) << r.output;
  // The suffix _2 takes two of the 63 bytes, so the name before it is cut to 61.
  EXPECT_TRUE(
      contains(r.output, "Renamed in \"l\": column \"" + stem +
                             "__y\": PostgreSQL keeps "
                             "63 bytes of a name, and another column has its first 63; it is "
                             "named \"" +
                             stem.substr(0, 61) + "_2\""))
      << r.output;
  EXPECT_EQ(pg.rows("SELECT attname FROM pg_attribute WHERE attrelid = 'l'::regclass AND "
                    "attnum > 0 ORDER BY attnum"),
            (std::vector<std::string>{"id", stem + "__", stem + "_2", stem + "_"}));
  EXPECT_EQ(pg.rows("SELECT * FROM l"), (std::vector<std::string>{"1|10|20|30"}));
  // The unique constraint went with its column.
  EXPECT_EQ(pg.scalar("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE contype = 'u' "
                      "AND conrelid = 'l'::regclass"),
            "UNIQUE (" + stem + "_2)");
}

TEST_F(WholeMoveTest, MariaDbTakesTheFloatMaximumAndNamesADateGoingIntoATime) {
  MariaDatabase src, dst;
  PgDatabase pg;
  REQUIRE_MARIADB(src);
  REQUIRE_PG(pg);
  // The float maximum's shortest text (3.4028235e38) lies beyond it as a double.
  src.exec("CREATE TABLE f (id int PRIMARY KEY, x float, y float)");
  src.exec(
      "INSERT INTO f VALUES (1, 3.4028234663852886e38, -3.4028234663852886e38), (2, 1.5, NULL)");
  RunResult same = move(src.side("Source"), dst.side("Destination"));
  ASSERT_EQ(same.status, 0) << same.output;
  EXPECT_TRUE(contains(same.output, "Rows: 2, errors: 0")) << same.output;
  // The comparison runs in MariaDB on the stored floats, so 1 means the exact maximum arrived,
  // whatever text a client would print for it.
  EXPECT_EQ(dst.rows("SELECT id, x = 3.4028234663852886e38, y = -3.4028234663852886e38 FROM f "
                     "ORDER BY id"),
            (std::vector<std::string>{"1|1|1", "2|0|<null>"}));

  pg.exec("CREATE TABLE r (id int PRIMARY KEY, x real, t time)");
  pg.exec("INSERT INTO r VALUES (1, '3.4028235e38', '10:00'), (2, '-3.4028235e38', NULL)");
  dst.exec("CREATE TABLE r (id int PRIMARY KEY, x float, t time)");
  RunResult fromPg = move(pgSide("Source", pg), dst.side("Destination"));
  ASSERT_EQ(fromPg.status, 0) << fromPg.output;
  EXPECT_TRUE(contains(fromPg.output, "Rows: 2, errors: 0")) << fromPg.output;

  // A text with a date into a time column: refused for the date, not as an offset.
  {
    SqliteDb db(dir / "t.db");
    db.exec("CREATE TABLE tm (id INTEGER PRIMARY KEY, t TIME)");
    // SQLite keeps these as the texts they are, whatever the column's declared type, so the
    // decision falls to the destination.
    db.exec(
        "INSERT INTO tm VALUES (1, '2024-02-29 13:14:15'), (2, '13:14:15'), "
        "(3, '2024-02-29T13:14:15+05')");
  }
  RunResult times = move(sqliteSide("Source", dir / "t.db"), dst.side("Destination"));
  ASSERT_EQ(times.status, 0) << times.output;
  EXPECT_TRUE(contains(times.output,
                       "Row with id=1 rejected: column \"t\": \"2024-02-29 "
                       "13:14:15\" has a date, which a time column would drop"))
      << times.output;
  EXPECT_TRUE(contains(times.output,
                       "Row with id=3 rejected: column \"t\": "
                       "\"2024-02-29T13:14:15+05\" has a date"))
      << times.output;
  EXPECT_EQ(dst.rows("SELECT id, t FROM tm"), (std::vector<std::string>{"2|13:14:15.000000"}));
}

// Bytes never become text because they happen to be UTF-8: every BLOB of a text column is
// refused alike, whichever engine takes them.
TEST_F(WholeMoveTest, BlobsInATextColumnAreRefusedAlike) {
  MariaDatabase my;
  PgDatabase pg;
  REQUIRE_MARIADB(my);
  REQUIRE_PG(pg);
  {
    SqliteDb db(dir / "b.db");
    db.exec("CREATE TABLE b (id INTEGER PRIMARY KEY, t TEXT)");
    // X'616263' is the bytes of abc, valid UTF-8, and X'FF00' is not; a TEXT column of SQLite
    // stores both as BLOBs, unconverted.
    db.exec("INSERT INTO b VALUES (1, X'616263'), (2, X'FF00'), (3, 'text'), (4, NULL)");
  }
  for (const std::string& to : {my.side("Destination"), pgSide("Destination", pg)}) {
    RunResult r = move(sqliteSide("Source", dir / "b.db"), to);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* id : {"1", "2"})
      EXPECT_TRUE(contains(r.output, std::string("Row with id=") + id +
                                         " rejected: column \"t\": binary value cannot be "
                                         "stored as text"))
          << r.output;
    // Rows counts what was loaded, here the text and the NULL; the two refused BLOBs are the
    // errors.
    EXPECT_TRUE(contains(r.output, "Rows: 2, errors: 2")) << r.output;
  }
  EXPECT_EQ(my.rows("SELECT id, t FROM b ORDER BY id"),
            (std::vector<std::string>{"3|text", "4|<null>"}));
}

}  // namespace
