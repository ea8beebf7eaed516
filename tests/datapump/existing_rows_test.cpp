// Loading into tables that hold some of the rows already: ON_CONFLICT skip and update on each
// engine with keys, the option's refusals, and PostgreSQL naming many refused rows of one
// load with a few statements, in the words it would use for each row on its own.
#include <functional>
#include <tuple>

#include "tests/support/mariadb.h"
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;

enum class Engine { SQLite, SQLiteWithoutRowid, PostgreSQL, MariaDB };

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

INSTANTIATE_TEST_SUITE_P(EngineByValue, OnConflictTest,
                         ::testing::Combine(::testing::Values(Engine::SQLite,
                                                              Engine::SQLiteWithoutRowid,
                                                              Engine::PostgreSQL, Engine::MariaDB),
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

}  // namespace
