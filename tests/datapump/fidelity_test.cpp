// Values and table definitions through the real orv5_datapump: PostgreSQL types, numeric
// and double extremes, untyped SQLite columns, keys and indexes, and PostgreSQL's own
// catalogs as data nobody here wrote.
#include <algorithm>

#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;

class FidelityTest : public PumpProjectTest {
 protected:
  PgDatabase pg;

  // EXCEPT treats two NULLs as equal, so rows with NULLs can match. It also drops duplicates, so a
  // row that arrived twice does not show up here. The same column list serves both tables and must
  // be valid in each.
  std::vector<std::string> except(const std::string& a, const std::string& b,
                                  const std::string& columns) {
    return pg.rows("SELECT " + columns + " FROM " + a + " EXCEPT SELECT " + columns + " FROM " + b);
  }
  // One direction alone would miss surplus rows: with a holding 1, 2 and b holding 1, 2, 3, a
  // except b is empty and only b except a returns 3.
  void expectSameBothWays(const std::string& a, const std::string& b, const std::string& columns) {
    EXPECT_EQ(except(a, b, columns), std::vector<std::string>{}) << a << " except " << b;
    EXPECT_EQ(except(b, a, columns), std::vector<std::string>{}) << b << " except " << a;
  }
};

// One column of each common type; xml and json have no equality, so they are compared
// as text.
constexpr const char* kTypes = R"(
CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
CREATE TABLE types (
  id int PRIMARY KEY, i2 smallint, i4 integer, i8 bigint, f4 real, f8 double precision,
  n numeric, n30 numeric(30,10), b boolean, d date, t time, ts timestamp, tz timestamptz,
  iv interval, u uuid, j json, jb jsonb, arr int[], tarr text[], r int4range, x xml, e mood,
  by bytea, vc varchar(20), ch char(5), tx text);
INSERT INTO types VALUES
 (1, 1, 2, 3, 0.1, 0.1, 12.5, 1.5, true, '2024-02-29', '13:14:15.5', '2024-02-29 13:14:15.5',
  '2024-02-29 13:14:15.5+05:30', '1 year 2 mons -3 days 04:05:06.789',
  'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{"a": [1, 2.50]}', '{"b": null}', '{1,NULL,3}',
  '{"a,b","c\"d",NULL,""}', '[1,10)', '<a x="1">t&amp;</a>', 'happy', '\x00ff0a5c',
  'héllo ✓ 日本', 'ab', E'tab\there\nline\\back'),
 (2, -32768, 2147483647, -9223372036854775808, 3.4028235e38, 5e-324, repeat('9', 1000)::numeric,
  99999999999999999999.9999999999, false, '0001-01-01', '00:00', 'infinity', '-infinity',
  '-178000000 years', '00000000-0000-0000-0000-000000000000', '[]', '[]', '{}', '{}', 'empty',
  '<a/>', 'sad', '\x', '', '', ''),
 (3, 32767, -2147483648, 9223372036854775807, '-Infinity', 'NaN', 'NaN', -0.0000000001, NULL,
  '9999-12-31', '24:00', '1970-01-01', '2000-01-01 00:00:00+00', '0', NULL, 'null', '0', NULL,
  NULL, '(,)', NULL, NULL, NULL, NULL, NULL, NULL),
 (4, 0, 0, 0, '-0', '-0', 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
 (5, NULL, NULL, NULL, 'Infinity', 1.7976931348623157e308, -1e-30, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
 (6, NULL, NULL, NULL, NULL, 2.718281828459045, 0.1, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
)";

// The list goes into both halves of the EXCEPT, so a column added to the types table goes
// uncompared until it is named here too. jsonb has an equality operator and needs no cast, unlike
// j and x.
constexpr const char* kTypeColumns =
    "id, i2, i4, i8, f4, f8, n, n30, b, d, t, ts, tz, iv, u, j::text, jb, arr, tarr, r, x::text, "
    "e, by, vc, ch, tx";

TEST_F(FidelityTest, PostgresTypesThroughSqliteAndCsvAndBack) {
  REQUIRE_PG(pg);
  pg.exec(kTypes);
  // LIKE copies names, types and NOT NULL but not the primary key. Having the real types in place
  // means that arrays, ranges, intervals and the enum must be accepted again by their own
  // PostgreSQL types on the way back, not merely stored as text.
  pg.exec("CREATE TABLE via_sqlite (LIKE types); CREATE TABLE via_csv (LIKE types)");
  const std::string create = R"({"CREATE_TABLES":"1"})";
  RunResult r = run(project(pgSide("Source", pg), sqliteSide("Destination", dir / "new.db"),
                            oneTransfer("types", "types"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(contains(r.output, "Rows: 6, errors: 0")) << r.output;
  {
    // The n30 of row 2 has 30 significant digits, far beyond what a double holds, so text is the
    // exact form, while 1.5 fits a REAL. NaN must be text because SQLite turns a NaN double into
    // NULL. 5e-324 is still a REAL; 4.94065645841247e-324 is just SQLite's rendering of it with 15
    // digits. The block ends this handle's life before the next run opens the same file.
    SqliteDb lite(dir / "new.db");
    // What SQLite cannot hold exactly arrives as the source's text.
    EXPECT_EQ(lite.rows("SELECT id, typeof(n30), n30, typeof(f8), f8, typeof(n), length(n) "
                        "FROM types WHERE id IN (1, 2, 3) ORDER BY id"),
              (std::vector<std::string>{
                  "1|real|1.5|real|0.1|real|4",
                  "2|text|99999999999999999999.9999999999|real|4.94065645841247e-324|text|1000",
                  "3|real|-1.0e-10|text|NaN|text|3"}));
    // SQLite derives a column's affinity from its type name, and a name containing BLOB gives no
    // conversion on insert. Under plain NUMERIC the 30-digit text would be turned into a REAL and
    // lose digits. Precision and scale stay readable in the name.
    EXPECT_EQ(lite.scalar("SELECT type FROM pragma_table_info('types') WHERE name = 'n30'"),
              "NUMERIC_BLOB(30,10)");
    // SQLite does not enforce the length, but losing it here would lose it for a later table
    // created from this file.
    EXPECT_EQ(lite.scalar("SELECT type FROM pragma_table_info('types') WHERE name = 'vc'"),
              "VARCHAR(20)");
  }
  // This leg has no CREATE_TABLES option, so it depends on via_sqlite having been created above.
  r = run(project(sqliteSide("Source", dir / "new.db"), pgSide("Destination", pg),
                  oneTransfer("types", "via_sqlite")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 6, errors: 0")) << r.output;
  // -0 equals 0 here: a SQLite REAL cannot keep its sign (CSV below can).
  expectSameBothWays("types", "via_sqlite", kTypeColumns);

  r = run(project(pgSide("Source", pg), csvSide("Destination", dir / "csv"),
                  oneTransfer("types", "types"), create));
  ASSERT_EQ(r.status, 0) << r.output;
  // Rows 2 and 3 hold an empty string and NULL in tx, so the comparison below fails if the file
  // blurs the two.
  r = run(project(csvSide("Source", dir / "csv"), pgSide("Destination", pg),
                  oneTransfer("types", "via_csv")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 6, errors: 0")) << r.output;
  // CSV keeps the sign of -0 too, so here every row is compared as text.
  expectSameBothWays("types", "via_csv", kTypeColumns + std::string(", f4::text, f8::text"));
  // The comparison above would also pass if source and copy had both lost the sign. This pins the
  // literal value in row 4.
  EXPECT_EQ(pg.scalar("SELECT f4::text || ' ' || f8::text FROM via_csv WHERE id = 4"), "-0 -0");
}

// A TEXT column makes SQLite convert an inserted REAL to text itself, with the shortened digits
// seen in the test above for 5e-324. To keep 2.718281828459045 with its 16 digits, the value has
// to reach such a column as text already.
TEST_F(FidelityTest, DoublesIntoAnExistingSqliteTextColumnKeepEveryDigit) {
  REQUIRE_PG(pg);
  pg.exec(
      "CREATE TABLE d (id int, v float8); INSERT INTO d VALUES (1, 2.718281828459045), "
      "(2, 5e-324), (3, 1.7976931348623157e308), (4, 'NaN'), (5, '-0'), (6, '-Infinity'), "
      "(7, 0.1)");
  {
    // The table exists before the run and CREATE_TABLES is not set, so the declared type is a
    // given the pump has to work with. The block ends the handle before the pump opens the file.
    SqliteDb lite(dir / "t.db");
    lite.exec("CREATE TABLE d (id INTEGER, v TEXT)");
  }
  RunResult r = run(project(pgSide("Source", pg), sqliteSide("Destination", dir / "t.db"),
                            oneTransfer("d", "d")));
  ASSERT_EQ(r.status, 0) << r.output;
  SqliteDb lite(dir / "t.db");
  // The expected strings are the shortest ones that read back as the same double. The typeof
  // prefix proves the storage kind, and -0 keeps the sign that a REAL column would drop.
  EXPECT_EQ(lite.rows("SELECT typeof(v) || ' ' || v FROM d ORDER BY id"),
            (std::vector<std::string>{"text 2.718281828459045", "text 5e-324",
                                      "text 1.7976931348623157e+308", "text NaN", "text -0",
                                      "text -Infinity", "text 0.1"}));
}

// A NUMERIC column turns text that looks like a number into a number, so sending digits as text
// does not help here as it does in a column the pump creates itself. A value that would change is
// refused instead of rounded. NaN does not look like a number and stays text.
TEST_F(FidelityTest, NumbersAnExistingSqliteColumnCannotHoldAreRejectedNamingTheColumn) {
  REQUIRE_PG(pg);
  // 1.5 is exact as a double. Row 4 is above the largest 64-bit integer, 9223372036854775807, and
  // is not a multiple of the 2048 that separates doubles of that size, so neither INTEGER nor REAL
  // can hold it.
  pg.exec(
      "CREATE TABLE n (id int, v numeric); INSERT INTO n VALUES (1, 1.5), "
      "(2, 99999999999999999999.9999999999), (3, 'NaN'), (4, 12345678901234567890)");
  {
    SqliteDb lite(dir / "t.db");
    lite.exec("CREATE TABLE n (id INTEGER, v NUMERIC)");
  }
  RunResult r = run(project(pgSide("Source", pg), sqliteSide("Destination", dir / "t.db"),
                            oneTransfer("n", "n")));
  // Refused rows are reported but do not make the run fail, so the status is 0 even though two of
  // four rows are missing.
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Row 2 rejected: column \"v\": 99999999999999999999.9999999999 "
                       "cannot be stored exactly"))
      << r.output;
  EXPECT_TRUE(contains(r.output, "Row 4 rejected: column \"v\"")) << r.output;
  SqliteDb lite(dir / "t.db");
  // Rows 1 and 3 surround a refused row, which shows that a refusal drops just its own row and
  // loading goes on.
  EXPECT_EQ(lite.rows("SELECT id, typeof(v), v FROM n ORDER BY id"),
            (std::vector<std::string>{"1|real|1.5", "3|text|NaN"}));
}

// A SQLite column without a type has no affinity, so its rows can mix integers, reals, text and
// blobs. PostgreSQL needs one type for the whole column, and text can represent these kinds except
// raw bytes.
TEST_F(FidelityTest, UntypedSqliteColumnsBecomeTextAndBlobsInThemAreRejected) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold. If it passed through a
    // double it would arrive as 9007199254740992.
    src.exec(
        "CREATE TABLE u (id INTEGER, v); INSERT INTO u VALUES (1, 7), (2, 2.5), "
        "(3, 'seven'), (4, x'00ff'), (5, NULL), (6, 9007199254740993)");
  }
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            oneTransfer("u", "u"), R"({"CREATE_TABLES":"1"})"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Row 4 rejected: column \"v\": binary value cannot be stored "
                       "as text"))
      << r.output;
  EXPECT_EQ(pg.scalar("SELECT data_type FROM information_schema.columns WHERE table_name = 'u' "
                      "AND column_name = 'v'"),
            "text");
  // coalesce makes the NULL of row 5 visible, so it cannot be taken for an empty string. The gap
  // at 4 is the refused blob.
  EXPECT_EQ(
      pg.rows("SELECT id, coalesce(v, '<null>') FROM u ORDER BY id"),
      (std::vector<std::string>{"1|7", "2|2.5", "3|seven", "5|<null>", "6|9007199254740993"}));

  // Into SQLite the column stays untyped and every value keeps its kind.
  r = run(project(sqliteSide("Source", dir / "src.db"), sqliteSide("Destination", dir / "d.db"),
                  oneTransfer("u", "u"), R"({"CREATE_TABLES":"1"})"));
  ASSERT_EQ(r.status, 0) << r.output;
  SqliteDb d(dir / "d.db");
  // group_concat skips NULLs, but quote() returns the word NULL as text, so row 5 stays in the
  // list. All six rows are expected here, the blob included.
  EXPECT_EQ(d.rows("SELECT group_concat(typeof(v) || ':' || quote(v), ' ') FROM u"),
            std::vector<std::string>{
                "integer:7 real:2.5 text:'seven' blob:X'00FF' null:NULL integer:9007199254740993"});
}

TEST_F(FidelityTest, SchemaIsCarriedFromSqliteToPostgresAndBack) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    // SQLite accepts a reference to a table that does not exist, and the column other holds NULLs,
    // so the source itself is valid. child_expr indexes an expression instead of a column, and
    // parent's rows rely on the defaults for four of their columns.
    src.exec(R"(
      CREATE TABLE parent (id INTEGER PRIMARY KEY, code VARCHAR(10) NOT NULL UNIQUE,
        price NUMERIC(12,2) DEFAULT 0, made TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        note TEXT DEFAULT 'n/a', flag BOOLEAN NOT NULL DEFAULT 1);
      CREATE TABLE child (a INTEGER, b INTEGER, pid INTEGER REFERENCES parent (id),
        other INTEGER REFERENCES elsewhere (id), PRIMARY KEY (a, b));
      CREATE INDEX child_pid ON child (pid);
      CREATE INDEX child_expr ON child (a + b);
      INSERT INTO parent (id, code) VALUES (1, 'one'), (2, 'two');
      INSERT INTO child VALUES (1, 1, 1, NULL), (1, 2, 2, NULL), (2, 1, 1, NULL);)");
  }
  // The child comes before its parent on purpose. PostgreSQL refuses a foreign key to a table that
  // does not exist yet, so the keys must not depend on the order of the transfers.
  const std::string transfers = R"([{"SourceName":"child"},{"SourceName":"parent"}])";
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            transfers, R"({"CREATE_TABLES":"1"})"));
  ASSERT_EQ(r.status, 0) << r.output;
  // A key to a table outside the project is left out with a message, and the run still ends with
  // status 0.
  EXPECT_TRUE(contains(r.output, "points to \"elsewhere\", which is not a table of the project"))
      << r.output;
  // The third field is the length for character types and the precision for numbers, so varchar
  // gives 10 and numeric 12; types with neither show <null>. INTEGER becomes bigint because a
  // SQLite integer can take 64 bits, and the flag's default 1 becomes true because PostgreSQL
  // takes no integer as a boolean default.
  EXPECT_EQ(pg.rows("SELECT column_name, data_type, coalesce(character_maximum_length, "
                    "numeric_precision), is_nullable, coalesce(column_default, '-') "
                    "FROM information_schema.columns WHERE table_name = 'parent' "
                    "ORDER BY ordinal_position"),
            (std::vector<std::string>{
                "id|bigint|64|NO|-", "code|character varying|10|NO|-", "price|numeric|12|YES|0",
                "made|timestamp without time zone|<null>|YES|CURRENT_TIMESTAMP",
                "note|text|<null>|YES|'n/a'::text", "flag|boolean|<null>|NO|true"}));
  EXPECT_EQ(pg.rows("SELECT pg_get_constraintdef(oid) FROM pg_constraint "
                    "WHERE conrelid IN ('parent'::regclass, 'child'::regclass) ORDER BY 1"),
            (std::vector<std::string>{"FOREIGN KEY (pid) REFERENCES parent(id)",
                                      "PRIMARY KEY (a, b)", "PRIMARY KEY (id)", "UNIQUE (code)"}));
  // The UNIQUE filter removes the index that backs the primary key. What remains is child_pid
  // alone, so this also shows that the expression index was not carried over.
  EXPECT_EQ(pg.rows("SELECT indexdef FROM pg_indexes WHERE tablename = 'child' AND indexdef NOT "
                    "LIKE '%UNIQUE%'"),
            std::vector<std::string>{"CREATE INDEX child_pid ON public.child USING btree (pid)"});

  // And back into a new SQLite file.
  r = run(project(pgSide("Source", pg), sqliteSide("Destination", dir / "back.db"), transfers,
                  R"({"CREATE_TABLES":"1"})"));
  ASSERT_EQ(r.status, 0) << r.output;
  SqliteDb back(dir / "back.db");
  // The trip changes some details. id is now NOT NULL because PostgreSQL makes primary key columns
  // so, price gets the type name that keeps decimals exact, and the ::text cast on the note's
  // default is gone. bigint returns as INTEGER.
  EXPECT_EQ(
      back.rows("SELECT name, type, \"notnull\", coalesce(dflt_value, '-'), pk "
                "FROM pragma_table_info('parent')"),
      (std::vector<std::string>{
          "id|INTEGER|1|-|1", "code|VARCHAR(10)|1|-|0", "price|NUMERIC_BLOB(12,2)|0|0|0",
          "made|TIMESTAMP|0|CURRENT_TIMESTAMP|0", "note|TEXT|0|'n/a'|0", "flag|BOOLEAN|1|TRUE|0"}));
  // pk is the column's position within the key, counted from 1, so this checks the order of the
  // composite key and not just its members.
  EXPECT_EQ(back.rows("SELECT name, pk FROM pragma_table_info('child') WHERE pk > 0"),
            (std::vector<std::string>{"a|1", "b|2"}));
  EXPECT_EQ(back.rows("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('child')"),
            std::vector<std::string>{"parent|pid|id"});
  // The origin field tells where an index came from: pk for a primary key, u for a UNIQUE
  // constraint, c for CREATE INDEX. Leaving out pk isolates the constraint on code.
  EXPECT_EQ(back.rows("SELECT il.\"unique\", ii.name FROM pragma_index_list('parent') il, "
                      "pragma_index_info(il.name) ii WHERE il.origin <> 'pk'"),
            std::vector<std::string>{"1|code"});
  EXPECT_EQ(back.scalar("SELECT group_concat(ii.name) FROM pragma_index_list('child') il, "
                        "pragma_index_info(il.name) ii WHERE il.origin = 'c'"),
            "pid");
  EXPECT_EQ(back.scalar("SELECT count(*) FROM child"), "3");
}

// Defaults travel as literals only: whatever else a source's catalog holds never becomes
// SQL text of the destination.
TEST_F(FidelityTest, DefaultsAreCarriedOnlyAsLiterals) {
  REQUIRE_PG(pg);
  {
    SqliteDb src(dir / "src.db");
    // The value of e contains a quote once its doubled quote is read, followed by text that looks
    // like SQL; it has to arrive as plain characters. The backslash in b is an ordinary character
    // in both databases. c has an expression instead of a literal.
    src.exec(R"(CREATE TABLE d (id INTEGER,
      a TEXT DEFAULT 'it''s', b TEXT DEFAULT 'back\', c INTEGER DEFAULT (abs(-1)),
      e TEXT DEFAULT 'x''); DROP TABLE d; --', f REAL DEFAULT -1.5e3);
      INSERT INTO d (id) VALUES (1))");
  }
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            oneTransfer("d", "d"), R"({"CREATE_TABLES":"1"})"));
  ASSERT_EQ(r.status, 0) << r.output;
  // Row 1 was pumped with values SQLite had already filled in, so it says nothing about the
  // defaults. This insert makes PostgreSQL apply them: c is 1 in row 1, where SQLite computed
  // abs(-1), but NULL in row 2.
  pg.exec("INSERT INTO d (id) VALUES (2)");
  EXPECT_EQ(pg.rows("SELECT * FROM d ORDER BY id"),
            (std::vector<std::string>{"1|it's|back\\|1|x'); DROP TABLE d; --|-1500",
                                      "2|it's|back\\|<null>|x'); DROP TABLE d; --|-1500"}));
  // A function call is no default of both databases: left out, with its line.
  EXPECT_TRUE(contains(r.output,
                       "Left out of \"d\": default abs(-1) of column \"c\": it "
                       "calls the function abs()"))
      << r.output;
}

// PostgreSQL's own catalogs: hundreds of rows of arrays, oids, names, text with every
// kind of character, nobody here wrote them.
TEST_F(FidelityTest, PostgresCatalogsThroughSqliteAndCsvValueByValue) {
  REQUIRE_PG(pg);
  // The name is the prefix of the tables in PostgreSQL and the destination name of the first leg.
  // The query serves twice, for the snapshot and as the source of the transfer, so both see the
  // same columns.
  struct Case {
    std::string name, query;
  } cases[] = {
      // typdefaultbin left out: its type accepts no input at all.
      {"pg_type",
       "select oid, typname, typlen, typbyval, typtype, typcategory, typdelim, "
       "typinput, typoutput, typelem, typarray, typdefault, typacl "
       "from pg_catalog.pg_type where oid < 16384"},
      {"pg_proc",
       "select oid, proname, proargtypes::text as argtypes, prosrc, proargnames, "
       "procost, prorows, proisstrict from pg_catalog.pg_proc where oid < 16384"},
      {"pg_attribute",
       "select attrelid, attname, atttypid, attnum, attnotnull, attoptions "
       "from pg_catalog.pg_attribute where attrelid < 16384"},
  };
  // The built-in rows only (oids below 16384): the tables this test creates add rows.
  for (const auto& c : cases) {
    pg.exec("CREATE TABLE " + c.name + "_orig AS " + c.query);
    // Both copies take their column types from the snapshot, so what comes back must be accepted
    // by types such as oid, name and their arrays.
    pg.exec("CREATE TABLE " + c.name + "_lite (LIKE " + c.name + "_orig); CREATE TABLE " + c.name +
            "_csv (LIKE " + c.name + "_orig)");
    const std::string create = R"({"CREATE_TABLES":"1"})";
    // Each pair describes one intermediate store twice, first as destination and then as source.
    // The three cases share cat.db and the CSV directory and stay apart by table name.
    for (auto [dest, back] :
         {std::pair{sqliteSide("Destination", dir / "cat.db"),
                    sqliteSide("Source", dir / "cat.db")},
          std::pair{csvSide("Destination", dir / "csv"), csvSide("Source", dir / "csv")}}) {
      const std::string suffix = contains(dest, "csv") ? "_csv" : "_lite";
      // The source is the query itself, run against the live catalog and not against the snapshot,
      // so this also covers reading from a query with a cast and an alias.
      RunResult r = run(project(pgSide("Source", pg), dest, oneTransfer(c.query, c.name), create));
      ASSERT_EQ(r.status, 0) << r.output;
      r = run(project(back, pgSide("Destination", pg), oneTransfer(c.name, c.name + suffix)));
      ASSERT_EQ(r.status, 0) << r.output;
      EXPECT_TRUE(contains(r.output, "errors: 0")) << r.output;
      const std::string a = c.name + "_orig", b = c.name + suffix;
      // Row for row: the text of every value, so that arrays of names compare too.
      const std::string q = "SELECT t::text FROM ";
      EXPECT_EQ(pg.rows(q + a + " t EXCEPT " + q + b + " t"), std::vector<std::string>{}) << b;
      EXPECT_EQ(pg.rows(q + b + " t EXCEPT " + q + a + " t"), std::vector<std::string>{}) << b;
      // EXCEPT works on sets, so a row loaded twice would pass both comparisons above. The counts
      // catch that.
      EXPECT_EQ(pg.scalar("SELECT count(*) FROM " + a), pg.scalar("SELECT count(*) FROM " + b));
    }
  }
}

// Public CSV edge cases (csv-spectrum, see data/csv-spectrum/NOTICE), each with the values
// it holds as JSON: into SQLite and on into PostgreSQL, every value compared.
TEST_F(FidelityTest, CsvSpectrumFilesLoadWithEveryValue) {
  REQUIRE_PG(pg);
  const std::string data = std::string(ORV5_PUMP_TEST_DATA) + "/csv-spectrum";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data))
    if (e.path().extension() == ".csv") names.push_back(e.path().stem().string());
  // A directory iterator has no defined order; sorting makes the list of transfers the same on
  // every machine.
  std::sort(names.begin(), names.end());
  // A missing or incomplete data directory would otherwise let the loop below pass with little or
  // nothing compared.
  ASSERT_EQ(names.size(), 9u);
  std::string transfers;
  for (const auto& n : names)
    transfers += std::string(transfers.empty() ? "" : ",") + "{\"SourceName\":" + json(n) + "}";
  const std::string create = R"({"CREATE_TABLES":"1"})";
  RunResult r = run(project(csvSide("Source", data), sqliteSide("Destination", dir / "s.db"),
                            "[" + transfers + "]", create));
  ASSERT_EQ(r.status, 0) << r.output;
  r = run(project(sqliteSide("Source", dir / "s.db"), pgSide("Destination", pg),
                  "[" + transfers + "]", create));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(contains(r.output, "rejected")) << r.output;
  SqliteDb lite(dir / "s.db");
  for (const auto& n : names) {
    // The expected rows from the JSON file (an array of objects, or one object), as text.
    sqlite3_stmt* st = nullptr;
    // A single object is wrapped into a one-element array, so both shapes go through the same
    // query. The outer json_each yields the objects and the inner one their members, joined with a
    // bar: [{"a":"1","b":"2"}] gives one row, 1|2.
    ASSERT_EQ(
        sqlite3_prepare_v2(lite.get(),
                           "SELECT group_concat(k.value, '|') FROM json_each(CASE json_type(?1) "
                           "WHEN 'array' THEN ?1 ELSE json_array(json(?1)) END) j, "
                           "json_each(j.value) k GROUP BY j.key ORDER BY j.key",
                           -1, &st, nullptr),
        SQLITE_OK);
    const std::string json = readFile(data + "/" + n + ".json");
    // SQLITE_STATIC tells SQLite not to copy the text, so the string must stay alive and unchanged
    // until the statement is finalized.
    sqlite3_bind_text(st, 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    std::vector<std::string> expected;
    while (sqlite3_step(st) == SQLITE_ROW)
      expected.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    ASSERT_FALSE(expected.empty()) << n;
    std::vector<std::string> columns = lite.rows("SELECT name FROM pragma_table_info('" + n + "')");
    std::string joined;
    // Builds an expression such as "a" || '|' || "b", matching the form of the expected rows. A
    // NULL in one column makes the whole expression NULL, so a value lost as NULL shows as a
    // difference.
    for (const auto& c : columns)
      joined += std::string(joined.empty() ? "" : " || '|' || ") + "\"" + c + "\"";
    // rowid follows the order of insertion, so this checks the row order of the file as well as
    // the values. It has to run before expected is sorted.
    EXPECT_EQ(lite.rows("SELECT " + joined + " FROM \"" + n + "\" ORDER BY rowid"), expected) << n;
    // PostgreSQL promises no order without ORDER BY, so both sides are sorted here. The C
    // collation compares bytes, as std::sort does on strings; a language collation could order the
    // same rows differently.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pg.rows("SELECT x FROM (SELECT " + joined + " AS x FROM \"" + n +
                      "\") s ORDER BY x COLLATE \"C\""),
              expected)
        << n;
  }
}

}  // namespace
