// Loading into tables that hold some of the rows already: ON_CONFLICT skip and update on each
// engine with keys, the option's refusals, and PostgreSQL and MariaDB naming many refused rows
// of one load with a few statements, in the words each would use for each row on its own.
#include <functional>
#include <set>
#include <tuple>

#include "datapump/connections/connection.h"
#include "tests/support/mariadb.h"
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;

enum class Engine { SQLite, SQLiteWithoutRowid, PostgreSQL, MariaDB };
// The destinations every ON_CONFLICT mode is tried on: each database kind of the
// connection-type table (OnConflictEngines checks), SQLite with and without rowids.
constexpr Engine kEngines[] = {Engine::SQLite, Engine::SQLiteWithoutRowid, Engine::PostgreSQL,
                               Engine::MariaDB};

const char* engineName(Engine e) {
  switch (e) {
    case Engine::SQLite:
      return "SQLite";
    case Engine::SQLiteWithoutRowid:
      return "SQLiteWithoutRowid";
    case Engine::PostgreSQL:
      return "PostgreSQL";
    case Engine::MariaDB:
      return "MariaDB";
  }
  return "";
}

struct Mode {
  const char* option;  // the value of ON_CONFLICT
  std::vector<std::string> rows;
  const char* counts;  // the transfer's summary up to the seconds
};

// The source has six rows; the destination holds keys 1 (as in the source), 2 and 3 (with
// other values). Each mode's rows and counts after the load.
const Mode kModes[] = {
    {"error",
     {"1|a|1", "2|old|2", "3|old|3", "4|d|4", "5|e|5", "6|f|6"},
     "Rows: 3, errors: 3, seconds: "},
    {"skip",
     {"1|a|1", "2|old|2", "3|old|3", "4|d|4", "5|e|5", "6|f|6"},
     "Rows: 3, errors: 0, skipped: 3, updated: 0, seconds: "},
    {"update",
     {"1|a|1", "2|b|20", "3|c|30", "4|d|4", "5|e|5", "6|f|6"},
     "Rows: 5, errors: 0, skipped: 1, updated: 2, seconds: "},
};

class OnConflictTest : public PumpProjectTest,
                       public ::testing::WithParamInterface<std::tuple<Engine, int>> {
 protected:
  PgDatabase pg;
  MariaDatabase my;
};

TEST_P(OnConflictTest, RowsWhoseKeyExistsAreSkippedOrUpdated) {
  const auto [engine, m] = GetParam();
  const Mode& mode = kModes[m];
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER)");
    src.exec(
        "INSERT INTO s VALUES (1, 'a', 1), (2, 'b', 20), (3, 'c', 30), (4, 'd', 4), (5, 'e', 5), "
        "(6, 'f', 6)");
  }
  const std::string existing = "INSERT INTO t VALUES (1, 'a', 1), (2, 'old', 2), (3, 'old', 3)";
  const std::string read = "SELECT id, name, qty FROM t ORDER BY id";
  std::string destination;
  std::function<std::vector<std::string>()> rows;
  switch (engine) {
    case Engine::SQLite:
    case Engine::SQLiteWithoutRowid: {
      SqliteDb dst(dir / "dst.db");
      dst.exec(std::string("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER)") +
               (engine == Engine::SQLite ? "" : " WITHOUT ROWID"));
      dst.exec(existing);
      destination = sqliteSide("Destination", dir / "dst.db");
      rows = [&] { return SqliteDb(dir / "dst.db").rows(read); };
      break;
    }
    case Engine::PostgreSQL:
      REQUIRE_PG(pg);
      pg.exec("CREATE TABLE t (id int PRIMARY KEY, name text, qty int); " + existing);
      destination = pgSide("Destination", pg);
      rows = [&] { return pg.rows(read); };
      break;
    case Engine::MariaDB:
      REQUIRE_MARIADB(my);
      my.exec("CREATE TABLE t (id int PRIMARY KEY, name varchar(20), qty int);\n" + existing);
      destination = my.side("Destination");
      rows = [&] { return my.rows(read); };
      break;
  }
  RunResult r =
      run(project(sqliteSide("Source", dir / "src.db"), destination, oneTransfer("s", "t"),
                  std::string(R"({"ON_CONFLICT":")") + mode.option + "\"}"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, mode.counts)) << r.output;
  EXPECT_EQ(rows(), mode.rows);
}

TEST(OnConflictEngines, CoverEveryDatabaseKindOfTheConnectionTypeTable) {
  std::set<orv::pump::SqlDialect> kinds, listed;
  for (const auto& t : orv::pump::connectionTypes())
    if (auto d = t.make()->capabilities().dialect; d != orv::pump::SqlDialect::None)
      kinds.insert(d);
  for (Engine e : kEngines)
    listed.insert(e == Engine::PostgreSQL ? orv::pump::SqlDialect::PostgreSQL
                  : e == Engine::MariaDB  ? orv::pump::SqlDialect::MariaDB
                                          : orv::pump::SqlDialect::SQLite);
  EXPECT_EQ(listed, kinds);
}

INSTANTIATE_TEST_SUITE_P(EngineByValue, OnConflictTest,
                         ::testing::Combine(::testing::ValuesIn(kEngines),
                                            ::testing::Values(0, 1, 2)),
                         [](const auto& info) {
                           return std::string(engineName(std::get<0>(info.param))) + "_" +
                                  kModes[std::get<1>(info.param)].option;
                         });

class ExistingRowsTest : public PumpProjectTest {
 protected:
  PgDatabase pg;
  MariaDatabase my;
};

// Into PostgreSQL a key that comes twice in one load ends with its last row, and a row the
// table refuses for another reason is named as any refused row while the others are merged.
TEST_F(ExistingRowsTest, PostgresMergeKeepsTheLastRowOfAKeyAndNamesOtherRefusals) {
  REQUIRE_PG(pg);
  pg.exec(
      "CREATE TABLE t (id int PRIMARY KEY, name text, qty int CHECK (qty >= 0));"
      "INSERT INTO t VALUES (1, 'a', 1), (2, 'old', 2), (3, 'old', 3)");
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER)");
    src.exec(
        "INSERT INTO s VALUES (1, 'a', 1), (2, 'b', 20), (3, 'c', 30), (4, 'd', 4), (5, 'e', 5), "
        "(6, 'f', 6)");
  }
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            oneTransfer("SELECT id, name, qty FROM s UNION ALL SELECT 4, 'd2', 40 "
                                        "UNION ALL SELECT 7, 'g', -7",
                                        "t"),
                            R"({"ON_CONFLICT":"update"})"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Row 8 rejected: new row for relation \"t\" violates check constraint "
                       "\"t_qty_check\" (Failing row contains (7, g, -7).)"))
      << r.output;
  EXPECT_TRUE(contains(r.output, ", errors: 1, skipped: ")) << r.output;
  EXPECT_EQ(pg.rows("SELECT id, name, qty FROM t ORDER BY id"),
            (std::vector<std::string>{"1|a|1", "2|b|20", "3|c|30", "4|d2|40", "5|e|5", "6|f|6"}));
}

// The same merges at a size where the staging table is analyzed and the rows already there
// are found by walking the key: only the new (and, to update, the changed) rows are written,
// in one piece and in commits of 12,000 rows, each piece reading its own part of the key (the
// source comes in key order, so the pieces are ranges of the key's first column).
TEST_F(ExistingRowsTest, PostgresLargeMergeWritesOnlyWhatChanged) {
  REQUIRE_PG(pg);
  SqliteDb(dir / "src.db")
      .exec(
          "CREATE TABLE s (region TEXT, id INTEGER, v INTEGER, PRIMARY KEY (region, id));"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
          "INSERT INTO s SELECT char(97 + i % 3), i, i % 10 = 0 FROM n");
  // 20,000 of the 30,000 keys are there with v = 0, a tenth of them changed; key c/5 comes
  // twice, the second time with v = 99.
  const std::string source =
      "SELECT * FROM (SELECT region, id, v FROM s ORDER BY region, id) UNION ALL "
      "SELECT 'c', 5, 99";
  struct Case {
    const char* option;
    std::vector<std::string> commit;
    const char* counts;
    const char* table;  // rows and sum(v) after the load
  };
  const Case cases[] = {
      {"update", {}, "Rows: 12001, errors: 0, skipped: 18000, updated: 2001, ", "30000 3099"},
      {"update",
       {"-commit", "12000"},
       "Rows: 12001, errors: 0, skipped: 18000, updated: 2001, ",
       "30000 3099"},
      {"skip", {}, "Rows: 10000, errors: 0, skipped: 20001, updated: 0, ", "30000 1000"},
      {"skip",
       {"-commit", "12000"},
       "Rows: 10000, errors: 0, skipped: 20001, updated: 0, ",
       "30000 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.commit.empty() ? ", one piece" : ", commits"));
    pg.exec(
        "DROP TABLE IF EXISTS t; CREATE TABLE t (region text, id int, v int, "
        "PRIMARY KEY (region, id));"
        "INSERT INTO t SELECT chr(97 + i % 3), i, 0 FROM generate_series(1, 20000) i");
    RunResult r = run(
        project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                oneTransfer(source, "t"), std::string(R"({"ON_CONFLICT":")") + c.option + R"("})"),
        c.commit);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, c.counts)) << r.output;
    EXPECT_EQ(pg.scalar("SELECT count(*) || ' ' || sum(v) FROM t"), c.table);
  }
}

// A value the option does not know stops the run before a connection is opened; where no key
// tells which rows exist (no primary key, a CSV file, a MariaDB table whose other unique key
// would take the collisions), the transfer fails naming the reason.
TEST_F(ExistingRowsTest, TheOptionIsRefusedWhereItCannotWork) {
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO s VALUES (1, 'x')");
    SqliteDb dst(dir / "dst.db");
    dst.exec("CREATE TABLE nokey (id INTEGER, v TEXT)");
  }
  const std::string source = sqliteSide("Source", dir / "src.db");
  RunResult r = run(project(source, sqliteSide("Destination", dir / "new.db"),
                            oneTransfer("s", "s"), R"({"ON_CONFLICT":"merge"})"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(
      r.output, "Fatal error: Option ON_CONFLICT is \"merge\"; it takes error, skip or update"))
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "new.db"));

  r = run(project(source, sqliteSide("Destination", dir / "dst.db"), oneTransfer("s", "nokey"),
                  R"({"ON_CONFLICT":"skip"})"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.output,
                       "Fatal error: Destination table \"nokey\" has no primary key: ON_CONFLICT "
                       "skip needs one to tell the rows it holds already"))
      << r.output;

  r = run(project(source, csvSide("Destination", dir / "csv"), oneTransfer("s", "s"),
                  R"({"ON_CONFLICT":"Update"})"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.output,
                       "Fatal error: ON_CONFLICT update needs a destination table with a primary "
                       "key; \"s.csv\" is a file without keys"))
      << r.output;

  if (!my.available()) return;
  my.exec("CREATE TABLE u (id int PRIMARY KEY, v varchar(10) UNIQUE)");
  r = run(project(source, my.side("Destination"), oneTransfer("s", "u"),
                  R"({"ON_CONFLICT":"update"})"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.output,
                       "Fatal error: Destination table \"u\" has the unique key \"v\" besides its "
                       "primary key: ON_CONFLICT update in MariaDB acts on a collision of any "
                       "unique key, so it needs the primary key to be the only one"))
      << r.output;
}

// One load refused for every reason at once: keys of rows already there (the primary key and
// another unique key), a key twice in the load, references to no row, a CHECK, and rows that
// are refused for two reasons, which take the one PostgreSQL checks first. The row whose
// code repeats that of a row refused by the CHECK goes in. Each refused row is named with
// PostgreSQL's own message for it, as when it is inserted on its own.
TEST_F(ExistingRowsTest, PostgresNamesEachRefusedRowOfAMixedLoad) {
  REQUIRE_PG(pg);
  pg.exec(
      "CREATE TABLE p (id int PRIMARY KEY); INSERT INTO p SELECT generate_series(1, 10);"
      "CREATE TABLE t (id int PRIMARY KEY, code text UNIQUE, pid int REFERENCES p, "
      "qty int CHECK (qty >= 0));"
      "INSERT INTO t SELECT i, 'c' || i, 1, 0 FROM generate_series(1, 50) i");
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER PRIMARY KEY, code TEXT, pid INTEGER, qty INTEGER)");
    src.exec(
        "WITH RECURSIVE n(i) AS (SELECT 41 UNION ALL SELECT i + 1 FROM n WHERE i < 140) "
        "INSERT INTO s SELECT i, CASE i WHEN 60 THEN 'c3' WHEN 70 THEN 'x' WHEN 71 THEN 'x' "
        "WHEN 95 THEN 'y' WHEN 100 THEN 'y' WHEN 120 THEN NULL ELSE 'c' || i END, "
        "CASE WHEN i = 46 OR i BETWEEN 80 AND 89 THEN 99 WHEN i = 110 THEN NULL ELSE 1 + i % 10 "
        "END, CASE WHEN i IN (45, 95) THEN -1 ELSE 1 END FROM n");
  }
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            oneTransfer("s", "t")));
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> expected;
  auto dup = [&](int id, const std::string& index, const std::string& key) {
    expected.push_back("Row with id=" + std::to_string(id) +
                       " rejected: duplicate key value violates unique constraint \"" + index +
                       "\" (Key " + key + " already exists.)");
  };
  auto check = [&](int id, const std::string& row) {
    expected.push_back("Row with id=" + std::to_string(id) +
                       " rejected: new row for relation \"t\" violates check constraint "
                       "\"t_qty_check\" (Failing row contains (" +
                       row + ").)");
  };
  auto missing = [&](int id) {
    expected.push_back("Row with id=" + std::to_string(id) +
                       " rejected: insert or update on table \"t\" violates foreign key "
                       "constraint \"t_pid_fkey\" (Key (pid)=(99) is not present in table "
                       "\"p\".)");
  };
  for (int id = 41; id <= 50; ++id) {
    if (id == 45)
      check(45, "45, c45, 6, -1");
    else
      dup(id, "t_pkey", "(id)=(" + std::to_string(id) + ")");
  }
  dup(60, "t_code_key", "(code)=(c3)");
  dup(71, "t_code_key", "(code)=(x)");
  for (int id = 80; id <= 89; ++id) missing(id);
  check(95, "95, y, 6, -1");
  std::vector<std::string> named;
  for (std::size_t at = 0; (at = r.output.find("Row with", at)) != std::string::npos;) {
    std::size_t end = r.output.find('\n', at);
    named.push_back(r.output.substr(at, end - at));
    at = end;
  }
  EXPECT_EQ(named, expected) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 77, errors: 23,")) << r.output;
  EXPECT_EQ(
      pg.scalar("SELECT count(*) || ' ' || sum(id) FROM t WHERE id > 50"),
      "77 " + std::to_string(140 * 141 / 2 - 50 * 51 / 2 - 60 - 71 - 95 - (80 + 89) * 10 / 2));
}

// Refused rows are found with a few statements however many there are. The destination
// numbers every row it is given from a sequence, so the numbers used count the rows offered
// to it. A COPY takes its rows in by the thousand before it checks their keys, so the first
// one offers 1000 rows; then each row that goes in is offered once, and the refused ones only
// in a probe or two. Halving offers the rows again at every level: about 23,000 here.
TEST_F(ExistingRowsTest, PostgresFindsManyRefusedRowsWithFewAttempts) {
  REQUIRE_PG(pg);
  pg.exec(
      "CREATE TABLE r (seq bigint GENERATED ALWAYS AS IDENTITY, id int PRIMARY KEY, v text);"
      "INSERT INTO r (id, v) SELECT i, 'v' FROM generate_series(1, 2000) i WHERE i % 10 <> 0");
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER PRIMARY KEY, v TEXT)");
    src.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO s SELECT i, 'w' FROM n");
  }
  const std::string used = "SELECT last_value FROM " + pg.scalar(
                                                           "SELECT pg_get_serial_sequence('r', "
                                                           "'seq')");
  const long before = std::stol(pg.scalar(used));
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            oneTransfer("s", "r")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 200, errors: 1800,")) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Row with id=11 rejected: duplicate key value violates unique "
                       "constraint \"r_pkey\" (Key (id)=(11) already exists.)"))
      << r.output;
  const long attempts = std::stol(pg.scalar(used)) - before;
  EXPECT_GE(attempts, 200);
  EXPECT_LE(attempts, 1000 + 200 + 10);
}

// A rerun that reaches new rows: while the rows are mostly refused they go to the staging
// table first, and once they mostly go in, to the table again. A value too long for its
// column fails the staging COPY itself and is found as in any refused COPY, whichever way
// its rows went.
TEST_F(ExistingRowsTest, PostgresRerunThatReachesNewRowsKeepsEveryRowOnce) {
  REQUIRE_PG(pg);
  pg.exec(
      "CREATE TABLE r (id int PRIMARY KEY, v varchar(3));"
      "INSERT INTO r SELECT i, 'old' FROM generate_series(1, 30000) i");
  SqliteDb(dir / "src.db")
      .exec(
          "CREATE TABLE s (id INTEGER PRIMARY KEY, v TEXT);"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
          "INSERT INTO s SELECT i, CASE WHEN i IN (29000, 40000) THEN 'long' ELSE 'new' END "
          "FROM n");
  RunResult r = run(project(sqliteSide("Source", dir / "src.db"), pgSide("Destination", pg),
                            oneTransfer("s", "r")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 19999, errors: 30001,")) << r.output;
  EXPECT_EQ(pg.scalar("SELECT count(*) || ' ' || sum(id) FROM r WHERE v = 'new'"),
            "19999 " + std::to_string(50000L * 50001 / 2 - 30000L * 30001 / 2 - 40000));
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM r WHERE v = 'old'"), "30000");
}

// Loads into MariaDB refused for keys, each row named with the server's own message for it,
// in row order, as when the rows were inserted one by one: keys the table holds (the
// primary key and another unique key, of integers, text and dates), a key twice in one load
// (the first row goes in), references to no row (a NULL refers to nothing), and refusals of
// other kinds beside them.
struct MariaLoad {
  const char* name;
  const char* destination;  // MariaDB statements, one a line
  const char* source;       // SQLite statements creating and filling s
  // The rejected rows' lines for the database `db`, in order.
  std::function<std::vector<std::string>(const std::string& db)> rejected;
  const char* counts;
  const char* check;  // a query over the destination and its answer after the load
  const char* checked;
};

std::string maria(const std::string& row, const std::string& message) {
  return "Row with " + row + " rejected: " + message;
}
std::string mariaDup(int id, const std::string& value, const std::string& key) {
  return maria("id=" + std::to_string(id), "Duplicate entry '" + value + "' for key '" + key + "'");
}
std::string mariaMissing(const std::string& row, const std::string& db,
                         const std::string& reference) {
  return maria(row, "Cannot add or update a child row: a foreign key constraint fails (\"" + db +
                        "\".\"t\", CONSTRAINT " + reference + ")");
}

const MariaLoad kMariaLoads[] = {
    {"Duplicates",
     "CREATE TABLE t (id int PRIMARY KEY, code varchar(10), v int, CONSTRAINT uq_code UNIQUE "
     "(code));\nINSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
     "WHERE i < 50) SELECT i, concat('c', i), 0 FROM n",
     "CREATE TABLE s (id INTEGER PRIMARY KEY, code TEXT, v INTEGER);"
     "WITH RECURSIVE n(i) AS (SELECT 41 UNION ALL SELECT i + 1 FROM n WHERE i < 140) "
     "INSERT INTO s SELECT i, CASE i WHEN 60 THEN 'c3' WHEN 70 THEN 'x' WHEN 71 THEN 'x' "
     "WHEN 72 THEN 'x' WHEN 120 THEN NULL WHEN 121 THEN NULL ELSE 'c' || i END, i FROM n",
     [](const std::string&) {
       std::vector<std::string> lines;
       for (int id = 41; id <= 50; ++id)
         lines.push_back(mariaDup(id, std::to_string(id), "PRIMARY"));
       lines.push_back(mariaDup(60, "c3", "uq_code"));
       lines.push_back(mariaDup(71, "x", "uq_code"));
       lines.push_back(mariaDup(72, "x", "uq_code"));
       return lines;
     },
     "Rows: 87, errors: 13,", "SELECT count(*), sum(v) FROM t WHERE v > 0", "87|8392"},
    {"MissingReferences",
     "CREATE TABLE p (id int PRIMARY KEY);\nINSERT INTO p VALUES (1), (2), (3);\n"
     "CREATE TABLE t (id int PRIMARY KEY, pid int, CONSTRAINT fk_t_p FOREIGN KEY (pid) "
     "REFERENCES p (id));\nINSERT INTO t VALUES (5, 1)",
     "CREATE TABLE s (id INTEGER PRIMARY KEY, pid INTEGER);"
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
     "INSERT INTO s SELECT i, CASE WHEN i BETWEEN 80 AND 89 OR i = 5 THEN 99 WHEN i = 50 THEN "
     "NULL ELSE 1 + i % 3 END FROM n",
     [](const std::string& db) {
       // Row 5 both holds a key there and misses its reference: the key is named.
       std::vector<std::string> lines{mariaDup(5, "5", "PRIMARY")};
       for (int id = 80; id <= 89; ++id)
         lines.push_back(
             mariaMissing("id=" + std::to_string(id), db,
                          "\"fk_t_p\" FOREIGN KEY (\"pid\") REFERENCES \"p\" (\"id\")"));
       return lines;
     },
     "Rows: 89, errors: 11,", "SELECT count(*), count(pid) FROM t", "90|89"},
    {"CompositeKeys",
     "CREATE TABLE p (a varchar(10), b int, PRIMARY KEY (a, b));\n"
     "INSERT INTO p WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
     "100) SELECT 'k', i FROM n;\n"
     "CREATE TABLE t (a varchar(10), b int, d date, CONSTRAINT uq_ad UNIQUE (a, d), PRIMARY KEY "
     "(a, b), CONSTRAINT fk_ab FOREIGN KEY (a, b) REFERENCES p (a, b));\n"
     "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
     "SELECT 'k', i, '2024-01-01' + INTERVAL i DAY FROM n",
     "CREATE TABLE s (a TEXT, b INTEGER, d TEXT, PRIMARY KEY (a, b));"
     "WITH RECURSIVE n(i) AS (SELECT 41 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
     "INSERT INTO s SELECT 'k', i, CASE i WHEN 90 THEN '2024-01-04' WHEN 95 THEN '2030-01-01' "
     "WHEN 96 THEN '2030-01-01' ELSE date('2024-01-01', '+' || i || ' days') END FROM n;"
     "INSERT INTO s VALUES ('z', 1, '2031-01-01'), ('k', 200, '2032-01-01')",
     [](const std::string& db) {
       std::vector<std::string> lines;
       for (int b = 41; b <= 50; ++b)
         lines.push_back(maria("a='k', b=" + std::to_string(b),
                               "Duplicate entry 'k-" + std::to_string(b) + "' for key 'PRIMARY'"));
       lines.push_back(maria("a='k', b=90", "Duplicate entry 'k-2024-01-04' for key 'uq_ad'"));
       lines.push_back(maria("a='k', b=96", "Duplicate entry 'k-2030-01-01' for key 'uq_ad'"));
       const std::string fk =
           "\"fk_ab\" FOREIGN KEY (\"a\", \"b\") REFERENCES \"p\" (\"a\", \"b\")";
       lines.push_back(mariaMissing("a='z', b=1", db, fk));
       lines.push_back(mariaMissing("a='k', b=200", db, fk));
       return lines;
     },
     "Rows: 48, errors: 14,", "SELECT count(*), max(b) FROM t", "98|100"},
    // The other rows are refused by a check too: they go in halves, the keys' rows aside.
    {"CheckBesideDuplicates",
     "CREATE TABLE t (id int PRIMARY KEY, qty int, CONSTRAINT ck_qty CHECK (qty >= 0));\n"
     "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
     "SELECT i, 0 FROM n",
     "CREATE TABLE s (id INTEGER PRIMARY KEY, qty INTEGER);"
     "WITH RECURSIVE n(i) AS (SELECT 41 UNION ALL SELECT i + 1 FROM n WHERE i < 140) "
     "INSERT INTO s SELECT i, CASE WHEN i IN (95, 130) THEN -1 ELSE i END FROM n",
     [](const std::string& db) {
       std::vector<std::string> lines;
       for (int id = 41; id <= 50; ++id)
         lines.push_back(mariaDup(id, std::to_string(id), "PRIMARY"));
       for (int id : {95, 130})
         lines.push_back(
             maria("id=" + std::to_string(id), "CONSTRAINT `ck_qty` failed for `" + db + "`.`t`"));
       return lines;
     },
     "Rows: 88, errors: 12,", "SELECT count(*), sum(qty) FROM t WHERE qty > 0", "88|8370"},
    // A row refused for its key and a check is named for the check, which the server tests
    // first, and a value too long for its column is refused beside the keys.
    {"TwoReasonsAndAValueTooLong",
     "CREATE TABLE t (id int PRIMARY KEY, s varchar(3), qty int, CONSTRAINT ck_qty CHECK (qty >= "
     "0));\nINSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
     "< 50) SELECT i, 'old', 0 FROM n",
     "CREATE TABLE s (id INTEGER PRIMARY KEY, s TEXT, qty INTEGER);"
     "WITH RECURSIVE n(i) AS (SELECT 41 UNION ALL SELECT i + 1 FROM n WHERE i < 140) "
     "INSERT INTO s SELECT i, CASE i WHEN 100 THEN 'abcd' ELSE 'new' END, CASE i WHEN 45 THEN -1 "
     "ELSE i END FROM n",
     [](const std::string& db) {
       std::vector<std::string> lines;
       for (int id = 41; id <= 50; ++id)
         lines.push_back(id == 45
                             ? maria("id=45", "CONSTRAINT `ck_qty` failed for `" + db + "`.`t`")
                             : mariaDup(id, std::to_string(id), "PRIMARY"));
       lines.push_back(maria("id=100", "column \"s\": Data too long for column 's'"));
       return lines;
     },
     "Rows: 89, errors: 11,", "SELECT count(*), sum(qty) FROM t WHERE s = 'new'", "89|8495"},
    // A rerun over three batches: after the first, the others go to the staging table
    // without a load first, and a row there refused by a check goes in halves with the new
    // rows. The log lists the first 1000 rejected rows.
    {"RerunOverSeveralBatches",
     "SET SESSION max_recursive_iterations = 20000;\n"
     "CREATE TABLE t (id int PRIMARY KEY, v int, CONSTRAINT ck_v CHECK (v >= 0));\n"
     "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
     "20000) SELECT i, 0 FROM n WHERE i % 1000 <> 0",
     "CREATE TABLE s (id INTEGER PRIMARY KEY, v INTEGER);"
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
     "INSERT INTO s SELECT i, CASE i WHEN 12000 THEN -1 ELSE i END FROM n",
     [](const std::string&) {
       std::vector<std::string> lines;
       for (int id = 1; lines.size() < 1000; ++id)
         if (id % 1000 != 0) lines.push_back(mariaDup(id, std::to_string(id), "PRIMARY"));
       return lines;
     },
     "Rows: 19, errors: 19981,", "SELECT count(*), sum(v) FROM t WHERE v > 0", "19|198000"},
};

class MariaRefusedRowsTest : public PumpProjectTest,
                             public ::testing::WithParamInterface<MariaLoad> {
 protected:
  MariaDatabase my;
};

std::vector<std::string> rejectedLines(const std::string& output) {
  std::vector<std::string> named;
  for (std::size_t at = 0; (at = output.find("Row with", at)) != std::string::npos;) {
    std::size_t end = output.find('\n', at);
    named.push_back(output.substr(at, end - at));
    at = end;
  }
  return named;
}

TEST_P(MariaRefusedRowsTest, EachRefusedRowIsNamedWithTheServersMessage) {
  REQUIRE_MARIADB(my);
  const MariaLoad& load = GetParam();
  my.exec(load.destination);
  SqliteDb(dir / "src.db").exec(load.source);
  RunResult r = run(
      project(sqliteSide("Source", dir / "src.db"), my.side("Destination"), oneTransfer("s", "t")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(rejectedLines(r.output), load.rejected(my.name())) << r.output;
  EXPECT_TRUE(contains(r.output, load.counts)) << r.output;
  EXPECT_EQ(my.scalar(load.check), load.checked);
}

INSTANTIATE_TEST_SUITE_P(Loads, MariaRefusedRowsTest, ::testing::ValuesIn(kMariaLoads),
                         [](const auto& info) { return std::string(info.param.name); });

// Refused rows are found with a few statements however many there are. The table numbers
// the rows it is given from AUTO_INCREMENT, and a statement that is undone leaves the numbers
// it took used: halving undoes statements at every level (about 24,000 numbers here), the
// staging table only the first load.
TEST_F(ExistingRowsTest, MariaDbFindsManyRefusedRowsWithFewAttempts) {
  REQUIRE_MARIADB(my);
  my.exec(
      "SET SESSION max_recursive_iterations = 2000;\n"
      "CREATE TABLE r (seq bigint AUTO_INCREMENT, id int PRIMARY KEY, v varchar(5), KEY (seq));\n"
      "INSERT INTO r (id, v) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 2000) SELECT i, 'v' FROM n WHERE i % 10 <> 0");
  {
    SqliteDb src(dir / "src.db");
    src.exec("CREATE TABLE s (id INTEGER PRIMARY KEY, v TEXT)");
    src.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO s SELECT i, 'w' FROM n");
  }
  const std::string next =
      "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'r'";
  const long before = std::stol(my.scalar(next));
  RunResult r = run(
      project(sqliteSide("Source", dir / "src.db"), my.side("Destination"), oneTransfer("s", "r")));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Rows: 200, errors: 1800,")) << r.output;
  EXPECT_TRUE(contains(r.output, "Row with id=11 rejected: Duplicate entry '11' for key 'PRIMARY'"))
      << r.output;
  EXPECT_EQ(my.scalar("SELECT count(*) FROM r WHERE v = 'w'"), "200");
  const long attempts = std::stol(my.scalar(next)) - before;
  EXPECT_GE(attempts, 200);
  EXPECT_LE(attempts, 2000);
}

}  // namespace
