// Values at the edges of types and schema objects a destination refuses, moved to and
// from MariaDB by the real orv5_datapump.
#include "tests/support/mariadb.h"
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;

// GoogleTest builds a new fixture for each test, so tests share no MariaDatabase object. The
// create options are passed where the pump has to make the destination table itself, and left out
// where the test has already made it.
class MariaEdgesTest : public PumpProjectTest {
 protected:
  MariaDatabase my;
  const std::string create = R"({"CREATE_TABLES":"1"})";
};

// Each spatial type, without an SRID and with 4326, and a row of NULLs.
constexpr const char* kSpatialColumns[] = {"ge", "p", "l", "po", "mp", "ml", "mpo", "gc"};
// Parallel to kSpatialColumns and kSpatialValues: entry n of each belongs to the same column. A
// type added here needs an entry in the other two as well.
constexpr const char* kSpatialTypes[] = {
    "geometry",   "point",           "linestring",   "polygon",
    "multipoint", "multilinestring", "multipolygon", "geometrycollection"};
// The first value is a point because a geometry column takes any kind of shape. The polygon has a
// hole, so that a shape with more than one ring is covered.
constexpr const char* kSpatialValues[] = {"POINT(1 2)",
                                          "POINT(-1.5 2.25)",
                                          "LINESTRING(0 0,1 1,2 0)",
                                          "POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,2 1,2 2,1 1))",
                                          "MULTIPOINT(1 1,2 2)",
                                          "MULTILINESTRING((0 0,1 1),(2 2,3 3))",
                                          "MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))",
                                          "GEOMETRYCOLLECTION(POINT(1 1),LINESTRING(0 0,1 1))"};

// Builds one script of several statements. Row 1 holds all the shapes with SRID 0, row 2 the same
// shapes with SRID 4326, and row 3 has only an id, which leaves its eight spatial columns NULL.
std::string spatialFixture() {
  std::string sql = "CREATE TABLE g (id int PRIMARY KEY";
  // The bound is written out as 8 and must follow the length of the arrays.
  for (int c = 0; c < 8; ++c)
    sql += std::string(", ") + kSpatialColumns[c] + " " + kSpatialTypes[c];
  sql += ");\n";
  for (int srid : {0, 4326}) {
    sql += "INSERT INTO g VALUES (" + std::to_string(srid == 0 ? 1 : 2);
    // Values go in by position after the id, so the order of this array must be the column order
    // of the CREATE TABLE above.
    for (const char* wkt : kSpatialValues)
      sql += std::string(", ST_GeomFromText('") + wkt + "', " + std::to_string(srid) + ")";
    sql += ");\n";
  }
  return sql + "INSERT INTO g (id) VALUES (3)";
}

// Every column's value as MariaDB holds it, SRID included: equal rows are equal shapes.
std::vector<std::string> storedGeometries(MariaDatabase& db, const std::string& table) {
  std::string sql = "SELECT CONCAT_WS('|', id";
  // CONCAT_WS skips NULL arguments. Without COALESCE a NULL column would vanish from the text
  // instead of leaving an empty field, and two different rows could look alike.
  for (const char* c : kSpatialColumns) sql += std::string(", COALESCE(HEX(") + c + "), '')";
  return db.rows(sql + ") FROM " + table + " ORDER BY id");
}

// The expected text is computed from the source by the server's own functions, then compared with
// what SQLite holds. After that the same table goes through CSV and directly to a second MariaDB
// database, where the stored bytes are compared.
TEST_F(MariaEdgesTest, SpatialValuesTravelAsEwkbAndComeBackEqual) {
  REQUIRE_MARIADB(my);
  my.exec(spatialFixture());
  // The EWKB each value should be: the WKB's type word gains 0x20000000 and is followed by
  // the SRID (little-endian, as MariaDB writes WKB).
  std::vector<std::string> expected;
  // The rows are added in id order, so the row with id n is expected[n - 1], matching the ORDER BY
  // id of the SQLite query further down.
  for (int id = 1; id <= 3; ++id) {
    std::string row = std::to_string(id);
    for (const char* c : kSpatialColumns) {
      std::string wkb = my.scalar(std::string("SELECT COALESCE(HEX(ST_AsWKB(") + c +
                                  ")), '') FROM g WHERE id = " + std::to_string(id));
      // Turns the SRID into four little-endian bytes in hex: 4326 gives 10E6, padded to 000010E6,
      // and reversed byte by byte to E6100000. A NULL shape has a NULL SRID and ends as an empty
      // string.
      std::string srid =
          my.scalar(std::string("SELECT COALESCE(HEX(REVERSE(UNHEX(LPAD(HEX(") + "ST_SRID(" + c +
                    ")), 8, '0')))), '') FROM g WHERE id = " + std::to_string(id));
      // In the hex text, characters 0 to 7 are the byte order and the low three bytes of the type,
      // and 8 to 9 are its high byte. That byte is replaced by 20 and the SRID is put in after it:
      // 0101000000 becomes 0101000020E6100000. SRID 0 and NULL keep the text unchanged.
      row += "|" + (srid.empty() || srid == "00000000"
                        ? wkb
                        : wkb.substr(0, 8) + "20" + srid + wkb.substr(10));
    }
    expected.push_back(row);
  }
  // Guards the comparison itself: if row 2 had lost its SRID on the way in, plain WKB would be
  // expected everywhere and the flag would go untested.
  ASSERT_NE(expected[1].find("E6100000"), std::string::npos);

  RunResult r = run(project(my.side("Source"), sqliteSide("Destination", dir / "g.db"),
                            oneTransfer("g", "g"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 3, errors: 0")) << r.output;
  {
    SqliteDb lite(dir / "g.db");
    std::string sql = "SELECT id";
    // SQLite's hex() gives an empty string for NULL, so no COALESCE is needed to keep the
    // concatenation from turning NULL. Both servers print hex in upper case, which makes the texts
    // comparable.
    for (const char* c : kSpatialColumns) sql += std::string(" || '|' || hex(") + c + ")";
    EXPECT_EQ(lite.rows(sql + " FROM g ORDER BY id"), expected);
    // Row 3 is left out because its type would be null. A single name in the answer means that
    // both remaining points are stored as blobs, not as text.
    EXPECT_EQ(lite.scalar("SELECT group_concat(DISTINCT typeof(p)) FROM g WHERE p IS NOT NULL"),
              "blob");
  }

  // Through CSV (\x hex) into the same types, and into a created MariaDB table.
  r = run(project(my.side("Source"), csvSide("Destination", dir / "csv"), oneTransfer("g", "g"),
                  create));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string csv = readFile(dir / "csv/g.csv");
  // This is the start of the points of row 2. The digits are in lower case here, unlike in the SQL
  // hex() results above.
  EXPECT_TRUE(contains(csv, "\\x0101000020e6100000")) << csv;
  // LIKE copies the column definitions without the rows, so the CSV text has to be turned back
  // into the same spatial types.
  my.exec("CREATE TABLE g2 LIKE g");
  r = run(project(csvSide("Source", dir / "csv"), my.side("Destination"), oneTransfer("g", "g2")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 3, errors: 0")) << r.output;
  // The compared bytes begin with the SRID, so a shape that came back with SRID 0 instead of 4326
  // would fail here.
  EXPECT_EQ(storedGeometries(my, "g2"), storedGeometries(my, "g"));

  MariaDatabase other;
  r = run(project(my.side("Source"), other.side("Destination"), oneTransfer("g", "g"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(storedGeometries(other, "g"), storedGeometries(my, "g"));
  const std::string types =
      "SELECT GROUP_CONCAT(COLUMN_TYPE ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'g'";
  // Equal data alone would not show that the pump created point, polygon and the rest; columns
  // that were all plain geometry would hold the same bytes.
  EXPECT_EQ(other.scalar(types), my.scalar(types));
}

TEST_F(MariaEdgesTest, ValuesThatAreNotWkbAreRejectedNamingTheColumn) {
  REQUIRE_MARIADB(my);
  my.exec("CREATE TABLE gb (id int PRIMARY KEY, p point)");
  // The first row is a complete little-endian point. The second stops inside the four-byte type
  // word, and the third is WKT instead of WKB. Rows are counted without the header, so the
  // messages below name id 2 as row 2.
  writeFile(dir / "csv/gb.csv",
            "id,p\n1,\\x0101000000000000000000f03f0000000000000040\n2,\\x010100\n"
            "3,POINT(1 2)\n4,\\x0102000000000000000000\n");
  RunResult r =
      run(project(csvSide("Source", dir / "csv"), my.side("Destination"), oneTransfer("gb", "gb")));
  // Rejected rows do not make the run fail: the status stays 0 and the count of errors tells of
  // them.
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 1, errors: 3")) << r.output;
  // Rows 2 and 3 are checked with the pump's own wording. For row 4 only the prefix is fixed,
  // because the rest is the server's text.
  for (const char* line :
       {"Row 2 rejected: column \"p\": not valid WKB: it ends early",
        "Row 3 rejected: column \"p\": a geometry takes WKB, not the text \"POINT(1 2)\"",
        // Valid WKB of the wrong kind: the server's refusal, named.
        "Row 4 rejected: column \"p\": "})
    EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
  EXPECT_EQ(my.scalar("SELECT ST_AsText(p) FROM gb"), "POINT(1 2)");
}

// Columns in other character sets arrive as exact UTF-8; bytes without a UTF-8 form reject
// their row naming the column, never become '?'.
TEST_F(MariaEdgesTest, OtherCharacterSetsConvertExactlyOrRejectTheRow) {
  REQUIRE_MARIADB(my);
  // The introducers _latin1 and _gbk hand over raw bytes, so the server does not convert them from
  // the connection's character set. In row 3 the byte 41 is a plain A, which puts the bad pair at
  // byte 2, the position the message must give.
  my.exec(
      "CREATE TABLE cs (id int PRIMARY KEY, g varchar(10) CHARACTER SET gbk, "
      "l text CHARACTER SET latin1, w varchar(10) CHARACTER SET cp1251, "
      "u varchar(10) CHARACTER SET utf16, s varchar(10) CHARACTER SET sjis);\n"
      "INSERT INTO cs VALUES (1, '中文', 'é€', 'Привет', '😀', 'テスト');\n"
      // MariaDB's latin1 keeps 0x81 as U+0081; 0xAAA1 is well-formed gbk without a UTF-8 form.
      "INSERT INTO cs VALUES (2, 'a', _latin1 x'81', NULL, NULL, NULL);\n"
      "INSERT INTO cs VALUES (3, _gbk x'41AAA1', 'x', 'y', 'z', NULL)");
  RunResult r = run(project(my.side("Source"), sqliteSide("Destination", dir / "cs.db"),
                            oneTransfer("cs", "cs"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 2, errors: 1")) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Row with id=3 rejected: column \"g\": the bytes from byte 2 (\\xaaa1) "
                       "are not gbk text with a UTF-8 form"))
      << r.output;
  SqliteDb lite(dir / "cs.db");
  // Column l is read in hex because U+0081 is an unprintable control character. C3A9 and E282AC
  // are é and € in UTF-8, and C281 is U+0081. Row 3 is missing as a whole, not stored with a gap
  // in g.
  EXPECT_EQ(lite.rows("SELECT id, g, hex(l), w, u, s FROM cs ORDER BY id"),
            (std::vector<std::string>{"1|中文|C3A9E282AC|Привет|😀|テスト",
                                      "2|a|C281|<null>|<null>|<null>"}));

  r = run(project(my.side("Source"), csvSide("Destination", dir / "csv"), oneTransfer("cs", "cs"),
                  create));
  ASSERT_EQ(r.status, 0) << r.output;
  // No source value and no column name contains a question mark, so one in the file could only
  // come from a lossy conversion.
  EXPECT_FALSE(contains(readFile(dir / "csv/cs.csv"), "?"));
}

// A zero TIMESTAMP is no moment in any zone: it arrives as the text it is.
TEST_F(MariaEdgesTest, ZeroTimestampArrivesWithoutAnOffset) {
  REQUIRE_MARIADB(my);
  // The empty sql_mode lets the server take the zero timestamp. With the session in UTC, the
  // second value is stored as the very moment its text names.
  my.exec(
      "SET SESSION sql_mode = '', time_zone = '+00:00';\n"
      "CREATE TABLE zt (id int PRIMARY KEY, ts timestamp NULL);\n"
      "INSERT INTO zt VALUES (1, '0000-00-00 00:00:00'), (2, '2024-01-01 10:00:00')");
  RunResult r = run(project(my.side("Source"), sqliteSide("Destination", dir / "zt.db"),
                            oneTransfer("zt", "zt"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  SqliteDb lite(dir / "zt.db");
  // The ordinary timestamp carries +00, while the zero one has no offset. Both come from the same
  // column, so the choice is made for each value.
  EXPECT_EQ(lite.rows("SELECT ts FROM zt ORDER BY id"),
            (std::vector<std::string>{"0000-00-00 00:00:00", "2024-01-01 10:00:00+00"}));
}

// Temporal columns out to CSV and back load every row exactly; texts with an offset are
// moments stored in UTC, and a date or time would lose the offset, so it is rejected.
TEST_F(MariaEdgesTest, TemporalValuesRoundTripThroughCsvAndOffsetsAreHonoured) {
  REQUIRE_MARIADB(my);
  // The values sit near the limits of their types, such as the first second of TIMESTAMP and the
  // lowest TIME. The fractions have one, three and six digits, so one that is cut or padded
  // wrongly would show up. Row 3 checks that NULLs survive the CSV.
  my.exec(
      "SET SESSION time_zone = '+00:00';\n"
      "CREATE TABLE tt (id int PRIMARY KEY, ts timestamp(6) NULL, ts0 timestamp NULL, "
      "dt datetime, d date, t time(3));\n"
      "INSERT INTO tt VALUES (1, '2006-02-15 04:34:33.5', '1970-01-01 00:00:01', "
      "'2006-02-15 04:34:33', '2006-02-15', '-838:59:59'), "
      "(2, '2038-01-19 03:14:07.999999', '2024-02-29 23:59:59', '9999-12-31 23:59:59', "
      "'1000-01-01', '12:00:00.125'), (3, NULL, NULL, NULL, NULL, NULL)");
  RunResult r = run(project(my.side("Source"), csvSide("Destination", dir / "csv"),
                            oneTransfer("tt", "tt"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  my.exec("CREATE TABLE tt2 LIKE tt");
  r = run(
      project(csvSide("Source", dir / "csv"), my.side("Destination"), oneTransfer("tt", "tt2")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 3, errors: 0")) << r.output;
  // Both queries run in one session, so the timestamps are shown in the same zone and differ only
  // if the stored moments do.
  EXPECT_EQ(my.rows("SELECT * FROM tt2 ORDER BY id"), my.rows("SELECT * FROM tt ORDER BY id"));

  my.exec("CREATE TABLE o (id int PRIMARY KEY, dt datetime, ts timestamp NULL, d date, t time)");
  // The two columns of row 1 move in opposite directions: 04:34:33+05:30 is 23:04:33 on the day
  // before, and 04:34:33-02 is 06:34:33. Row 5 repeats the date and time of rows 3 and 4 without
  // an offset, which shows that the offset alone caused the rejection.
  writeFile(dir / "csv/o.csv",
            "id,dt,ts,d,t\n"
            "1,2006-02-15 04:34:33+05:30,2006-02-15 04:34:33-02,,\n"
            "2,2006-02-15T04:34:33Z,2006-02-15 04:34:33+00,,\n"
            "3,,,2006-02-15+02,\n"
            "4,,,,10:00:00-05:30\n"
            "5,,,2006-02-15,10:00:00\n");
  r = run(project(csvSide("Source", dir / "csv"), my.side("Destination"), oneTransfer("o", "o")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 3, errors: 2")) << r.output;
  EXPECT_TRUE(
      contains(r.output, "Row 3 rejected: column \"d\": \"2006-02-15+02\" has a UTC offset"))
      << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Row 4 rejected: column \"t\": \"10:00:00-05:30\" has a UTC "
                       "offset"))
      << r.output;
  // TIMESTAMP is printed in the zone of the session and DATETIME is not. Reading in UTC makes the
  // two columns comparable with the fixed texts below.
  my.exec("SET SESSION time_zone = '+00:00'");
  EXPECT_EQ(my.rows("SELECT id, dt, ts, d, t FROM o ORDER BY id"),
            (std::vector<std::string>{"1|2006-02-14 23:04:33|2006-02-15 06:34:33|<null>|<null>",
                                      "2|2006-02-15 04:34:33|2006-02-15 04:34:33|<null>|<null>",
                                      "5|<null>|<null>|2006-02-15|10:00:00"}));
}

// A column named like its table: the server's message names both, the rejection the column.
TEST_F(MariaEdgesTest, RejectionNamesTheColumnNotTheTable) {
  REQUIRE_MARIADB(my);
  my.exec("CREATE TABLE city (city_id int PRIMARY KEY, city varchar(20), last_update datetime)");
  {
    SqliteDb lite(dir / "c.db");
    lite.exec(
        "CREATE TABLE city (city_id integer PRIMARY KEY, city text, last_update text);"
        "INSERT INTO city VALUES (1, 'A', '2024-01-01 00:00:00'), (2, 'B', 'never')");
  }
  RunResult r = run(project(sqliteSide("Source", dir / "c.db"), my.side("Destination"),
                            oneTransfer("city", "city")));
  ASSERT_EQ(r.status, 0) << r.output;
  // The source table has a primary key, so the row is named by it, as city_id=2, and not by its
  // position.
  EXPECT_TRUE(contains(r.output,
                       "Row with city_id=2 rejected: column \"last_update\": Incorrect "
                       "datetime value: 'never'"))
      << r.output;
}

// FULLTEXT indexes are kept MariaDB to MariaDB; a generated column of an existing table is
// left out of the load and the server computes it.
TEST_F(MariaEdgesTest, FullTextIndexesAndGeneratedColumns) {
  REQUIRE_MARIADB(my);
  // There is one full-text index over a single column, one over two, and an ordinary index beside
  // them, so that both the kind of an index and the order of its columns can be compared.
  my.exec(
      "CREATE TABLE ft (id int PRIMARY KEY, title varchar(100), body mediumtext, "
      "FULLTEXT KEY ft_body (body), FULLTEXT KEY ft_both (title, body), KEY k_title (title));\n"
      "INSERT INTO ft VALUES (1, 'pumps', 'moving rows between databases')");
  MariaDatabase other;
  RunResult r =
      run(project(my.side("Source"), other.side("Destination"), oneTransfer("ft", "ft"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string indexes =
      "SELECT CONCAT(INDEX_NAME, ' ', INDEX_TYPE, ' ', GROUP_CONCAT(COLUMN_NAME ORDER BY "
      "SEQ_IN_INDEX)) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'ft' GROUP BY INDEX_NAME, INDEX_TYPE ORDER BY INDEX_NAME";
  EXPECT_EQ(other.rows(indexes), my.rows(indexes));
  // MATCH needs a full-text index over exactly the listed columns, so this query shows that
  // ft_body works and covers the loaded row.
  EXPECT_EQ(other.scalar("SELECT id FROM ft WHERE MATCH(body) AGAINST ('databases')"), "1");

  // The two kinds of generated column differ in when they are computed: VIRTUAL on reading, STORED
  // on writing. Neither takes a value from the load.
  my.exec(
      "CREATE TABLE gen (id int PRIMARY KEY, a int, v int AS (a * 2) VIRTUAL, "
      "s int AS (a + 1) STORED)");
  {
    SqliteDb lite(dir / "gen.db");
    // The source values for v and s are wrong on purpose. If they were loaded, row 2 would hold
    // NULL and 99; computed from a = 20 they are 40 and 21.
    lite.exec(
        "CREATE TABLE gen (id integer PRIMARY KEY, a, v, s);"
        "INSERT INTO gen VALUES (1, 10, 0, 0), (2, 20, NULL, 99)");
  }
  r = run(project(sqliteSide("Source", dir / "gen.db"), my.side("Destination"),
                  oneTransfer("gen", "gen")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 2, errors: 0")) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Left out of \"gen\": column \"v\": the destination generates "
                       "its values (virtual generated)"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "Left out of \"gen\": column \"s\"")) << r.output;
  EXPECT_EQ(my.rows("SELECT * FROM gen ORDER BY id"),
            (std::vector<std::string>{"1|10|20|11", "2|20|40|21"}));
}

// A whole SQLite database with defaults and a foreign key MariaDB refuses: the move finishes,
// every row arrives, and each refused object is named.
TEST_F(MariaEdgesTest, RefusedDefaultsAndKeysNeverStopAMove) {
  REQUIRE_MARIADB(my);
  {
    SqliteDb lite(dir / "odd.db");
    // SQLite takes these definitions and MariaDB does not. Neither 0 nor 'today' is a valid
    // default for its date column. The foreign key points at parent.code, which has no index, and
    // MariaDB needs one on the referenced columns.
    lite.exec(
        "CREATE TABLE runs (id integer PRIMARY KEY, StartTime DATETIME DEFAULT 0, "
        "n integer DEFAULT 7, label text DEFAULT 'none', day DATE DEFAULT 'today');"
        "INSERT INTO runs (id, StartTime, day) VALUES (1, '2024-01-01 00:00:00', '2024-01-02'), "
        "(2, NULL, NULL);"
        "CREATE INDEX runs_n ON runs (n);"
        "CREATE TABLE parent (id integer PRIMARY KEY, code text);"
        "CREATE TABLE child (id integer PRIMARY KEY, pcode text REFERENCES parent (code));"
        "INSERT INTO parent VALUES (1, 'a'); INSERT INTO child VALUES (1, 'a')");
  }
  RunResult r = run(project(sqliteSide("Source", dir / "odd.db"), my.side("Destination"),
                            oneTransfer("*", "*"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Left out of \"runs\": default 0 of column \"StartTime\": "
                       "Invalid default value for 'StartTime'"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "Left out of \"runs\": default 'today' of column \"day\""))
      << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Left out of \"child\": foreign key (\"pcode\") references "
                       "\"parent\" (\"code\"): "))
      << r.output;
  // The line counts one table, not the whole move: the three tables hold four rows together, and
  // only runs has two.
  EXPECT_TRUE(contains(r.output, "Rows: 2, errors: 0")) << r.output;
  // The created column keeps six fractional digits, hence the zeros. In row 2 StartTime stays
  // NULL, because the source holds an explicit NULL there.
  EXPECT_EQ(my.rows("SELECT id, StartTime, n, label FROM runs ORDER BY id"),
            (std::vector<std::string>{"1|2024-01-01 00:00:00.000000|7|none", "2|<null>|7|none"}));
  // The defaults the server takes are still there, and so is the index.
  my.exec("INSERT INTO runs (id) VALUES (3)");
  // The loaded rows brought 7 and none as data, so they prove nothing about defaults. Only a row
  // inserted afterwards without those columns does.
  EXPECT_EQ(my.scalar("SELECT CONCAT(n, label) FROM runs WHERE id = 3"), "7none");
  EXPECT_EQ(my.scalar("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                      "DATABASE() AND TABLE_NAME = 'runs' AND INDEX_NAME = 'runs_n'"),
            "1");
  // The refused foreign key costs the constraint, not the data: the child row is still there.
  EXPECT_EQ(my.scalar("SELECT COUNT(*) FROM child"), "1");
}

}  // namespace
