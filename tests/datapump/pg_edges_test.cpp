// Values at the edges of types and schema objects a destination refuses, moved to and
// from PostgreSQL by the real orv5_datapump.
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;

class PgEdgesTest : public PumpProjectTest {
 protected:
  PgDatabase pg;
};

// Passed as the options of a project whose destination tables the pump is to create; tests that
// load only into tables made by hand go without it.
const std::string kCreate = R"({"CREATE_TABLES":"1"})";

// Every text PostgreSQL would read as something else (a moment of its own clock, a value
// without its offset, its date or its last digits) is a rejected row naming its column;
// the rest arrives exactly, into created and existing tables alike.
TEST_F(PgEdgesTest, DateAndTimeTextsArriveExactlyOrAreRejectedNamingTheColumn) {
  REQUIRE_PG(pg);
  struct Case {
    const char* column;
    const char* text;
    const char* stored;  // as the column shows it (timestamptz in UTC); nullptr: rejected
    const char* why;
  };
  const std::vector<Case> cases = {
      {"ts", "2024-02-29 13:14:15.5", "2024-02-29 13:14:15.5", nullptr},
      {"ts", "now", nullptr, "\"now\" is a PostgreSQL input shortcut, not a date/time value"},
      {"d", " Today ", nullptr, "\" Today \" is a PostgreSQL input shortcut"},
      {"tm", "allballs", nullptr, "\"allballs\" is a PostgreSQL input shortcut"},
      {"ts", "EPOCH", nullptr, "\"EPOCH\" is a PostgreSQL input shortcut"},
      {"tz", "yesterday 10:00", nullptr, "is a PostgreSQL input shortcut"},
      {"ts", "infinity", "infinity", nullptr},
      {"d", "-infinity", "-infinity", nullptr},
      {"ts", "2024-02-29 13:14:15+05:30", nullptr,
       "\"2024-02-29 13:14:15+05:30\" has a UTC offset or time zone, which a timestamp column "
       "would drop"},
      {"ts", "2024-02-29T13:14:15Z", nullptr, "has a UTC offset or time zone"},
      {"ts", "2024-02-29 13:14:15 Europe/Berlin", nullptr, "has a UTC offset or time zone"},
      {"tm", "13:14:15-08", nullptr, "which a time column would drop"},
      {"tz", "2024-02-29 13:14:15+05:30", "2024-02-29 07:44:15+00", nullptr},
      {"d", "2024-02-29 13:14:15", nullptr, "has a time of day, which a date column would drop"},
      {"d", "2024-02-29 00:00:00", "2024-02-29", nullptr},
      {"tm", "2024-02-29 13:14:15", nullptr, "has a date, which a time column would drop"},
      {"tm", "01:02:03 PM", "13:02:03", nullptr},
      {"ts", "2024-01-01 00:00:00.1234567", nullptr, "has more than 6 fractional digits"},
  };
  {
    SqliteDb src(dir / "src.db");
    // SQLite has no date or time types: under these declared names a text such as 'now' is stored
    // as it is, while the pump takes the column types of "created" from them.
    src.exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, d DATE, tm TIME, ts TIMESTAMP, tz TIMESTAMPTZ)");
    // Row i + 1 holds case i, with the other date and time columns NULL, so a rejection can be
    // traced to one text. The texts go between the SQL quotes as they are, so a case must not
    // contain an apostrophe.
    for (std::size_t i = 0; i < cases.size(); ++i)
      src.exec("INSERT INTO t (id, " + std::string(cases[i].column) + ") VALUES (" +
               std::to_string(i + 1) + ", '" + cases[i].text + "')");
  }
  pg.exec(
      "CREATE TABLE existing (id int PRIMARY KEY, d date, tm time, ts timestamp, tz timestamptz)");
  // The same source goes to a table the pump creates and to one that exists. A rejected row does
  // not fail the run, so the status below is 0 although 12 of the 18 cases are refused.
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            R"([{"SourceName":"t","DestinationName":"created"},)"
                            R"({"SourceName":"t","DestinationName":"existing"}])",
                            kCreate));
  ASSERT_EQ(r.status, 0) << r.output;
  std::size_t rejected = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    const std::string id = std::to_string(i + 1);
    const std::string prefix = "Row with id=" + id + " rejected: column \"" + c.column + "\": ";
    for (const char* table : {"created", "existing"}) {
      std::string stored =
          pg.scalar("SELECT coalesce((SELECT " + std::string(c.column) +
                    (std::string(c.column) == "tz" ? " AT TIME ZONE 'UTC' || '+00'" : "::text") +
                    " FROM " + table + " WHERE id = " + id + "), '<none>')");
      EXPECT_EQ(stored, c.stored ? c.stored : "<none>") << table;
    }
    if (c.why) {
      ++rejected;
      // The reason is looked for only between the prefix and the end of its line, so that another
      // row's message cannot satisfy the check. On a last line without a newline the length is
      // still large, and substr stops at the end of the output.
      std::size_t at = r.output.find(prefix);
      ASSERT_NE(at, std::string::npos) << prefix << "\n" << r.output;
      EXPECT_TRUE(contains(r.output.substr(at, r.output.find('\n', at) - at), c.why));
    }
  }
  // The summary is counted per transfer: 6 rows and 12 errors for each table, not 12 and 24 for
  // the run.
  const std::string summary = "Rows: " + std::to_string(cases.size() - rejected) +
                              ", errors: " + std::to_string(rejected) + ",";
  EXPECT_TRUE(contains(r.output, summary)) << r.output;
}

// Defaults that applications write into SQLite, a btree over long texts and a foreign key
// the rows break: each is left out with its line, and the rows of every table arrive.
TEST_F(PgEdgesTest, RefusedSchemaObjectsAreLeftOutAndTheRowsStillArrive) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    // SQLite accepts defaults that do not fit the column's type, and unless told to it does not
    // enforce foreign keys, so row 2 of doc can point at a session 99 that is not there. Its body
    // is 12000 random hex digits, too long for a btree entry even after compression; a repeated
    // character would shrink enough to be indexed.
    src.exec(R"(
      CREATE TABLE session (id INTEGER PRIMARY KEY, StartTime DATETIME DEFAULT 0,
        seen TIMESTAMP DEFAULT 'now', made DATETIME DEFAULT (datetime('now','localtime')),
        n INTEGER DEFAULT '', ok BOOLEAN DEFAULT 'f', label TEXT DEFAULT 'none');
      INSERT INTO session (id, StartTime, seen, n) VALUES (1, '2024-01-01 10:00:00', NULL, 5);
      INSERT INTO session (id) VALUES (2);
      CREATE TABLE doc (id INTEGER PRIMARY KEY, session_id INTEGER REFERENCES session(id),
        body TEXT);
      CREATE INDEX doc_body ON doc (body);
      INSERT INTO doc VALUES (1, 1, 'short'), (2, 99, hex(randomblob(6000)));
    )");
  }
  // The run writes its log to a file: the left-out lines are looked for there, their count in the
  // console output.
  writeFile(dir / "p.json", project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                                    R"([{"SourceName":"*","DestinationName":"*"}])", kCreate));
  RunResult r = runPump({"-r", "-input", dir / "p.json", "-o", dir / "log.txt"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string log = readFile(dir / "log.txt");
  for (const char* line : {
           "Left out of \"session\": default 0 of column \"StartTime\": column \"StartTime\" is of "
           "type timestamp without time zone but default expression is of type integer",
           "Left out of \"session\": default 'now' of column \"seen\": \"now\" is a PostgreSQL "
           "input shortcut",
           "Left out of \"session\": default '' of column \"n\": invalid input syntax for type "
           "bigint",
           "Left out of \"doc\": index \"doc_body\" (\"body\"): index row",
           "Left out of \"doc\": foreign key ",
           "Left out of \"session\": default datetime('now','localtime') of column "
           "\"made\": it calls the function datetime()",
       })
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
  // Four defaults (StartTime, seen, n, made), one index and one foreign key make the 6. In the row
  // counts that follow, session has 1 because its row 2 carries the text 'now' and is refused; doc
  // keeps both of its rows.
  EXPECT_TRUE(contains(r.output, "6 schema objects were left out")) << r.output;
  EXPECT_EQ(pg.scalar("SELECT (SELECT count(*) FROM session) || ' ' || (SELECT count(*) FROM doc)"),
            "1 2")
      << log;
  // SQLite stored its default 'now' as that text: the row is refused, not given a moment.
  EXPECT_TRUE(contains(log,
                       "Row with id=2 rejected: column \"seen\": \"now\" is a PostgreSQL "
                       "input shortcut"))
      << log;
  // What the destination took stays: the other defaults, the key.
  pg.exec("INSERT INTO session (id) VALUES (3)");
  // Row 3 was inserted with an id alone, so its other values come from the defaults that were
  // kept: 'f' becomes false in a boolean column.
  EXPECT_EQ(pg.scalar("SELECT ok || ' ' || label FROM session WHERE id = 3"), "false none");
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM pg_index WHERE indrelid = 'session'::regclass "
                      "AND indisprimary"),
            "1");
}

// A parent, its child and the child's child each arrive with their own rows, once.
TEST_F(PgEdgesTest, InheritedTablesArriveWithTheirOwnRowsOnce) {
  REQUIRE_PG(pg);
  // A plain SELECT in PostgreSQL reads a parent together with its descendants: animal would give
  // the ids 1 to 4 and dog 2 to 4. The checks below expect just 1 in animal and 2 in dog, so a
  // table must be read without its children.
  pg.exec(R"(
    CREATE TABLE animal (id int PRIMARY KEY, name text);
    CREATE TABLE dog (breed text) INHERITS (animal);
    CREATE TABLE puppy (age int) INHERITS (dog);
    INSERT INTO animal VALUES (1, 'cat');
    INSERT INTO dog VALUES (2, 'rex', 'collie');
    INSERT INTO puppy VALUES (3, 'bit', 'pug', 1), (4, 'bob', 'pug', 2);
  )");
  { SqliteDb dst(dir / "dst.db"); }
  RunResult r = run(project(pgSide("Source", pg), sqliteSide("Destination", dir / "dst.db"),
                            R"([{"SourceName":"*","DestinationName":"*"}])", kCreate));
  ASSERT_EQ(r.status, 0) << r.output;
  SqliteDb dst(dir / "dst.db");
  EXPECT_EQ(dst.rows("SELECT group_concat(id) FROM animal"), std::vector<std::string>{"1"});
  EXPECT_EQ(dst.rows("SELECT group_concat(id || breed) FROM dog"),
            std::vector<std::string>{"2collie"});
  EXPECT_EQ(dst.rows("SELECT group_concat(id || name || age) FROM (SELECT * FROM puppy "
                     "ORDER BY id)"),
            std::vector<std::string>{"3bit1,4bob2"});
}

// A column the destination computes is left out of the load; an identity column that
// always numbers itself still takes the source's numbers (COPY writes them).
TEST_F(PgEdgesTest, GeneratedColumnOfAnExistingTableIsLeftOut) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    // The source's values for twice, 99 and NULL, differ from a * 2, so the 2 and 10 expected at
    // the end can only be the destination's own. The ids 7 and 9 likewise are not what a fresh
    // identity column would number first.
    src.exec(
        "CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, twice INTEGER);"
        "INSERT INTO g VALUES (7, 1, 99), (9, 5, NULL)");
  }
  pg.exec(
      "CREATE TABLE g (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, a int, "
      "twice int GENERATED ALWAYS AS (a * 2) STORED)");
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            oneTransfer("g", "g")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Left out of \"g\": column \"twice\": the destination generates "
                       "its values, so the source's are not written"))
      << r.output;
  EXPECT_EQ(pg.rows("SELECT id, a, twice FROM g ORDER BY id"),
            (std::vector<std::string>{"7|1|2", "9|5|10"}));
}

// Refusals PostgreSQL names no column for (a NUL, bytes that are not UTF-8, a text too long
// for varchar(n)) name it, in the text and the binary COPY format.
TEST_F(PgEdgesTest, RefusedTextsNameTheirColumn) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    // Row 1 holds a NUL inside b, row 2 a byte 0xff that cannot occur in UTF-8, made by casting a
    // blob, and row 4 a text of 7 characters for varchar(3). Row 3 is the one both tables must
    // accept.
    src.exec(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b TEXT, c TEXT, d DATE);"
        "INSERT INTO t VALUES (1, 'ok', 'x' || char(0) || 'y', 'c', NULL),"
        "(2, CAST(x'ff41' AS TEXT), 'ok', 'c', NULL), (3, 'fine', 'fine', 'c', '2024-01-01'),"
        "(4, 'ok', 'ok', 'toolong', NULL)");
  }
  // The date column makes the COPY text; without it, it is binary.
  pg.exec(
      "CREATE TABLE textual (id int, a text, b text, c varchar(3), d date);"
      "CREATE TABLE bin (id int, a text, b text, c varchar(3))");
  // The first transfer reads a table and names rows by its primary key ("Row with id=1"); the
  // second reads a query, where the row's position is given instead ("Row 1").
  RunResult r =
      run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                  R"([{"SourceName":"t","DestinationName":"textual"},)"
                  R"({"SourceName":"SELECT id, a, b, c FROM t","DestinationName":"bin"}])"));
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line :
       {"Row with id=1 rejected: column \"b\": invalid byte sequence for encoding \"UTF8\": 0x00",
        "Row with id=2 rejected: column \"a\": invalid byte sequence for encoding \"UTF8\": 0xff",
        "Row with id=4 rejected: column \"c\": value too long for type character varying(3)",
        "Row 1 rejected: column \"b\": invalid byte sequence for encoding \"UTF8\": 0x00",
        "Row 2 rejected: column \"a\": invalid byte sequence for encoding \"UTF8\": 0xff",
        "Row 4 rejected: column \"c\": value too long for type character varying(3)"})
    EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
  EXPECT_EQ(pg.scalar("SELECT (SELECT string_agg(id::text, ',') FROM textual) || ' ' || "
                      "(SELECT string_agg(id::text, ',') FROM bin)"),
            "3 3");
}

// Refused rows of one COPY that spans several batches are named by their (composite) key,
// whether the pump or the server refuses them.
TEST_F(PgEdgesTest, RefusedRowsAreNamedByTheirKeyAcrossBatches) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (k INTEGER, tag TEXT, v TEXT, n INTEGER, PRIMARY KEY (k, tag))");
    // Row 9000 breaks NOT NULL, row 25000 holds 2^40, which does not fit an int, and row 3000 has
    // the first 'dup'. The UPDATE that follows gives row 12000 the same value, and that later row
    // is the one UNIQUE must refuse.
    src.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
        "INSERT INTO s SELECT i, 't' || i, CASE i WHEN 3000 THEN 'dup' WHEN 9000 THEN NULL "
        "ELSE 'v' || i END, CASE i WHEN 25000 THEN 1099511627776 ELSE i END FROM n");
    src.exec("UPDATE s SET v = 'dup' WHERE k = 12000");
  }
  // The destination has no primary key, so the k and tag in the messages are known from the
  // source's key.
  pg.exec("CREATE TABLE d (k int, tag text, v text NOT NULL UNIQUE, n int)");
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            oneTransfer("s", "d")));
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line :
       {"Row with k=9000, tag='t9000' rejected: null value in column \"v\"",
        "Row with k=12000, tag='t12000' rejected: duplicate key value violates unique constraint",
        "Row with k=25000, tag='t25000' rejected: column \"n\": 1099511627776 is out of range for "
        "integer"})
    EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 39997, errors: 3,")) << r.output;
}

// Full-text indexes and geometries between databases with and without PostGIS: the index
// keeps its shape, the geometry its exact EWKB bytes (as bytea without PostGIS).
TEST_F(PgEdgesTest, FullTextIndexesAndGeometriesCarryOver) {
  REQUIRE_PG(pg);
  PgDatabase plain, gis;
  REQUIRE_PG(plain);
  pg.exec("CREATE EXTENSION postgis");
  gis.exec("CREATE EXTENSION postgis");
  // The shapes cover two different SRIDs, a line without one and a NULL; title and body are NULL
  // in different rows, which the coalesce in place_words has to deal with.
  pg.exec(R"(
    CREATE TABLE place (id int PRIMARY KEY, title text, body varchar(200), shape geometry);
    CREATE INDEX place_words ON place USING gin
      (to_tsvector('simple', coalesce(title, '') || ' ' || coalesce(body, '')));
    CREATE INDEX place_title ON place USING gin (to_tsvector('simple', title));
    CREATE INDEX place_other ON place USING gin (to_tsvector('english', title));
    INSERT INTO place VALUES
      (1, 'mill', 'by the river', 'SRID=4326;POINT(1.5 -2)'),
      (2, NULL, 'field', 'SRID=3857;POLYGON((0 0,1 0,1 1,0 0))'),
      (3, 'plain', NULL, 'LINESTRING(0 0,2 2)'), (4, NULL, NULL, NULL);
  )");
  const std::string copy = R"([{"SourceName":"place","DestinationName":"place"}])";
  RunResult toPlain =
      run(project(pgSide("Source", pg), pgSide("Destination", plain), copy, kCreate));
  ASSERT_EQ(toPlain.status, 0) << toPlain.output;
  EXPECT_EQ(plain.scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                         "WHERE attrelid = 'place'::regclass AND attname = 'shape'"),
            "bytea");
  const std::string ewkb =
      "SELECT string_agg(id || ':' || coalesce(encode(%, 'hex'), 'null'), ' ' "
      "ORDER BY id) FROM place";
  // Takes the SQL by value, so the template can be used again for the other database. It must
  // contain a '%': without one, find gives npos and replace throws std::out_of_range.
  auto with = [](std::string sql, const std::string& expr) {
    return sql.replace(sql.find('%'), 1, expr);
  };
  // The bytea on the plain side must hold the bytes ST_AsEWKB gives on the PostGIS side, SRID
  // included. A NULL shape is compared as 'null', since string_agg would skip it.
  EXPECT_EQ(plain.scalar(with(ewkb, "shape")), pg.scalar(with(ewkb, "ST_AsEWKB(shape)")));
  const std::string indexes =
      "SELECT string_agg(pg_get_indexdef(indexrelid), E'\\n' ORDER BY pg_get_indexdef(indexrelid)) "
      "FROM pg_index WHERE indrelid = 'place'::regclass AND NOT indisprimary";
  // pg_get_indexdef prints the stored expression with the casts and parentheses PostgreSQL added,
  // not the text of the CREATE INDEX above. Sorting by definition puts place_other before
  // place_title and place_words; the primary key's index is filtered out by the query.
  const std::string expected =
      "CREATE INDEX place_other ON public.place USING gin "
      "(to_tsvector('english'::regconfig, title))\n"
      "CREATE INDEX place_title ON public.place USING gin "
      "(to_tsvector('simple'::regconfig, title))\n"
      "CREATE INDEX place_words ON public.place USING gin "
      "(to_tsvector('simple'::regconfig, "
      "((COALESCE(title, ''::text) || ' '::text) || (COALESCE(body, ''::character "
      "varying))::text)))";
  EXPECT_EQ(plain.scalar(indexes), expected);

  // Back into PostGIS: an existing geometry column, and a created one.
  gis.exec("CREATE TABLE place (id int, title text, body varchar(200), shape geometry)");
  // This transfer starts from the bytea copy, so the geometry column has to be filled from the
  // EWKB bytes alone. Without CREATE_TABLES the table made just above is used.
  RunResult toGis = run(project(pgSide("Source", plain), pgSide("Destination", gis),
                                R"([{"SourceName":"place","DestinationName":"place"}])"));
  ASSERT_EQ(toGis.status, 0) << toGis.output;
  RunResult direct =
      run(project(pgSide("Source", pg), pgSide("Destination", gis),
                  R"([{"SourceName":"place","DestinationName":"direct"}])", kCreate));
  ASSERT_EQ(direct.status, 0) << direct.output;
  const std::string ewkt =
      "SELECT string_agg(id || ':' || coalesce(ST_AsEWKT(shape), 'null'), ' ' ORDER BY id) FROM ";
  // Both ways must give the source's shapes: "place" went through bytea and back, "direct" from
  // geometry to geometry. ST_AsEWKT includes the SRID, so a lost one would show.
  EXPECT_EQ(gis.scalar(ewkt + "place"), pg.scalar(ewkt + "place"));
  EXPECT_EQ(gis.scalar(ewkt + "direct"), pg.scalar(ewkt + "place"));
  EXPECT_EQ(gis.scalar("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                       "WHERE attrelid = 'direct'::regclass AND attname = 'shape'"),
            "geometry");
}

}  // namespace
