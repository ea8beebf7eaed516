// Whole-database moves through the real orv5_datapump: `*` and `schema.*` expanded in
// foreign-key order (cycles included), PARALLEL, RESUME after a SIGKILL, and the live
// progress display on a pseudo-terminal.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "tests/support/pump.h"

namespace {

using namespace pumptest;

#define REQUIRE_PG(db) \
  if (!(db).Available()) FAIL() << PgDatabase::Unavailable()

// Foreign keys in a cycle (a <-> b), a child named before its parent (alpha -> zeta), a
// composite key, a table without a key, and what `*` must leave out: SQLite's own
// sqlite_sequence and a view.
constexpr const char* kSqliteShop = R"(
PRAGMA foreign_keys = OFF;
CREATE TABLE a (id INTEGER PRIMARY KEY AUTOINCREMENT, b_id INTEGER REFERENCES b(id), name TEXT);
CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a(id));
CREATE TABLE alpha (id INTEGER PRIMARY KEY, zeta_id INTEGER NOT NULL REFERENCES zeta(id));
CREATE TABLE zeta (id INTEGER PRIMARY KEY, label TEXT UNIQUE);
CREATE TABLE pair (x INTEGER, y INTEGER, v REAL, PRIMARY KEY (x, y));
CREATE TABLE loose (v TEXT);
CREATE VIEW av AS SELECT * FROM a;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO a SELECT i, i % 50 + 1, 'name ' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)
INSERT INTO b SELECT i, i * 7 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
INSERT INTO zeta SELECT i, 'z' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
INSERT INTO alpha SELECT i, i % 20 + 1 FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
INSERT INTO pair SELECT i / 10, i % 10, i / 3.0 FROM n;
INSERT INTO loose VALUES ('x'), (NULL), ('');
)";

const std::vector<std::string> kShopTables{"a", "alpha", "b", "loose", "pair", "zeta"};

// The lines "==== src -> dst ====" of a verbose run, in order.
std::vector<std::string> Sections(const std::string& output) {
  std::vector<std::string> out;
  std::regex re("==== (.*) -> .* ====");
  for (std::sregex_iterator it(output.begin(), output.end(), re), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

std::size_t IndexOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

class WholeDatabaseTest : public PumpProjectTest {
 protected:
  PgDatabase pg;

  std::string MakeShop() {
    std::string path = dir / "shop.db";
    SqliteDb(path).Exec(kSqliteShop);
    return path;
  }
  // Every row of a PostgreSQL table as one sorted text, for comparing whole tables.
  std::string PgTable(const std::string& table) {
    return pg.Scalar(
        "SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, ';' ORDER BY "
        "t::text)), '') FROM " +
        table + " t");
  }
};

TEST_F(WholeDatabaseTest, AllSqliteTablesReachPostgresInKeyOrderWithTheirForeignKeys) {
  REQUIRE_PG(pg);
  std::string shop = MakeShop();
  std::map<std::string, std::string> first;
  // The same rows whether the tables load one after another or two at a time.
  for (std::string parallel : {"1", "2"}) {
    SCOPED_TRACE("PARALLEL " + parallel);
    for (const auto& t : kShopTables) pg.Exec("DROP TABLE IF EXISTS " + t + " CASCADE");
    auto r = Run(Project(SqliteSide("Source", shop), PgSide("Destination", pg),
                         "[{\"SourceName\":\"*\",\"DestinationName\":\"*\"}]",
                         "{\"CREATE_TABLES\":\"1\",\"PARALLEL\":\"" + parallel + "\"}"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Contains(r.output, "\"*\" stands for 6 tables")) << r.output;
    auto sections = Sections(r.output);
    ASSERT_EQ(sections.size(), 6u) << r.output;
    EXPECT_LT(IndexOf(sections, "zeta"), IndexOf(sections, "alpha"));
    EXPECT_LT(IndexOf(sections, "a"), IndexOf(sections, "b"));  // the cycle, broken at a
    EXPECT_EQ(pg.Scalar("SELECT count(*) FROM pg_tables WHERE tablename IN ('av', "
                        "'sqlite_sequence')"),
              "0");
    EXPECT_EQ(pg.Scalar("SELECT string_agg(conrelid::regclass || '>' || confrelid::regclass, ' ' "
                        "ORDER BY conrelid::regclass::text COLLATE \"C\") FROM pg_constraint WHERE "
                        "contype = 'f'"),
              "a>b alpha>zeta b>a");
    EXPECT_EQ(pg.Scalar("SELECT count(*) FROM a JOIN b ON b.id = a.b_id"), "3000");
    std::map<std::string, std::string> got;
    for (const auto& t : kShopTables) got[t] = PgTable(t);
    EXPECT_EQ(got["loose"].substr(0, 2), "3:");
    EXPECT_EQ(got["pair"].substr(0, 5), "1500:");
    if (first.empty())
      first = got;
    else
      EXPECT_EQ(got, first);
  }
}

TEST_F(WholeDatabaseTest, AllPostgresTablesOfASchemaReachSqliteAndCsv) {
  REQUIRE_PG(pg);
  pg.Exec(R"(CREATE SCHEMA s;
    CREATE TABLE s.parent (id int PRIMARY KEY, child_id int);
    CREATE TABLE s.child (id int PRIMARY KEY, parent_id int REFERENCES s.parent(id));
    ALTER TABLE s.parent ADD FOREIGN KEY (child_id) REFERENCES s.child(id);
    CREATE TABLE s.logs (at timestamptz, msg text) PARTITION BY RANGE (at);
    CREATE TABLE s.logs_2024 PARTITION OF s.logs FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');
    CREATE TABLE public.elsewhere (id int);
    INSERT INTO s.parent SELECT i, NULL FROM generate_series(1, 400) i;
    INSERT INTO s.child SELECT i, i % 400 + 1 FROM generate_series(1, 900) i;
    UPDATE s.parent SET child_id = id;
    INSERT INTO s.logs VALUES ('2024-05-01', 'one'), ('2024-06-01', 'two');)");
  auto r = Run(Project(PgSide("Source", pg), SqliteSide("Destination", dir / "out.db"),
                       "[{\"SourceName\":\"s.*\",\"DestinationName\":\"*\"}]",
                       "{\"CREATE_TABLES\":\"1\",\"PARALLEL\":\"2\"}"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "takes one writer at a time")) << r.output;
  // Partitions are read through their parent; other schemas are left alone; the cycle is
  // broken once nothing else can go first.
  EXPECT_EQ(Sections(r.output), (std::vector<std::string>{"s.logs", "s.child", "s.parent"}));
  SqliteDb out(dir / "out.db");
  EXPECT_EQ(out.Scalar("SELECT (SELECT count(*) FROM parent) || ',' || (SELECT count(*) FROM "
                       "child) || ',' || (SELECT count(*) FROM logs)"),
            "400,900,2");
  EXPECT_EQ(out.Rows("SELECT \"table\" || '.' || \"from\" FROM pragma_foreign_key_list('child') "
                     "UNION ALL SELECT \"table\" || '.' || \"from\" FROM "
                     "pragma_foreign_key_list('parent')"),
            (std::vector<std::string>{"parent.parent_id", "child.child_id"}));

  // `*` takes the current schema; a CSV directory takes the tables in parallel.
  auto csv = Run(Project(PgSide("Source", pg), CsvSide("Destination", dir / "csv"),
                         "[{\"SourceName\":\"*\",\"DestinationName\":\"*\"}]",
                         "{\"CREATE_TABLES\":\"1\",\"PARALLEL\":\"3\"}"));
  ASSERT_EQ(csv.status, 0) << csv.output;
  EXPECT_EQ(Sections(csv.output), std::vector<std::string>{"elsewhere"});
  EXPECT_EQ(ReadFile(dir / "csv/elsewhere.csv"), "id\r\n");

  auto missing = Run(Project(PgSide("Source", pg), CsvSide("Destination", dir / "csv"),
                             "[{\"SourceName\":\"nosuch.*\",\"DestinationName\":\"*\"}]"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Contains(missing.output, "Schema \"nosuch\" does not exist")) << missing.output;
}

TEST_F(WholeDatabaseTest, AFailingParallelTransferStopsTheOthersAndIsTheOneReported) {
  REQUIRE_PG(pg);
  std::string src = dir / "src.db";
  SqliteDb(src).Exec(
      "CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000) "
      "INSERT INTO big SELECT i, 'v' || i FROM n;");
  auto r = Run(Project(SqliteSide("Source", src), PgSide("Destination", pg),
                       "[{\"SourceName\":\"big\",\"DestinationName\":\"big\"},"
                       "{\"SourceName\":\"nosuch\",\"DestinationName\":\"nosuch\"}]",
                       "{\"CREATE_TABLES\":\"1\",\"PARALLEL\":\"2\"}"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Contains(r.output, "Fatal error: Source table \"nosuch\" cannot be read"))
      << r.output;
  EXPECT_FALSE(Contains(r.output, "another transfer failed")) << r.output;
  // The big table's transfer was stopped and rolled back, its creation included.
  EXPECT_EQ(pg.Scalar("SELECT to_regclass('big') IS NULL"), "t");
}

TEST_F(WholeDatabaseTest, AllCsvFilesOfADirectory) {
  WriteFile(dir / "csv/one.csv", "a,b\r\n1,x\r\n2,y\r\n");
  WriteFile(dir / "csv/two.csv", "c\r\n\"q\"\r\n");
  WriteFile(dir / "csv/notes.txt", "not a table");
  auto r = Run(Project(CsvSide("Source", dir / "csv"), SqliteSide("Destination", dir / "o.db"),
                       "[{\"SourceName\":\"*\",\"DestinationName\":\"*\"}]",
                       "{\"CREATE_TABLES\":\"1\"}"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Sections(r.output), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(SqliteDb(dir / "o.db").Scalar("SELECT group_concat(b) || (SELECT c FROM two) FROM one"),
            "x,yq");

  // Files have no keys to resume after: with RESUME they are emptied and written again.
  std::filesystem::create_directory(dir / "back");
  for (int run = 0; run < 2; ++run) {
    auto back =
        Run(Project(SqliteSide("Source", dir / "o.db"), CsvSide("Destination", dir / "back"),
                    "[{\"SourceName\":\"*\",\"DestinationName\":\"*\"}]",
                    "{\"CREATE_TABLES\":\"1\",\"RESUME\":\"1\",\"EMPTY_TABLES\":\"1\"}"));
    ASSERT_EQ(back.status, 0) << back.output;
    EXPECT_TRUE(Contains(back.output, "loaded whole (the destination has no keys to look up)"))
        << back.output;
  }
  EXPECT_EQ(ReadFile(dir / "back/one.csv"), "a,b\r\n1,x\r\n2,y\r\n");
}

TEST_F(WholeDatabaseTest, ARunKilledMidTableFinishesWithResume) {
  REQUIRE_PG(pg);
  constexpr int kRows = 1000000;
  std::string src = dir / "big.db";
  SqliteDb(src).Exec(
      "CREATE TABLE small (id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 6) "
      "INSERT INTO small SELECT i, 'v' || i FROM n;"
      "CREATE TABLE big (id INTEGER PRIMARY KEY, g INTEGER REFERENCES small(id), v TEXT);"
      "CREATE INDEX big_g ON big (g);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kRows) +
      ") INSERT INTO big SELECT i * 3, i % 7, printf('row %d', i) FROM n;"
      "CREATE TABLE keyless (v INTEGER);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO keyless SELECT i FROM n;");
  WriteFile(dir / "p.json",
            Project(SqliteSide("Source", src), PgSide("Destination", pg),
                    "[{\"SourceName\":\"small\",\"DestinationName\":\"small\"},"
                    "{\"SourceName\":\"keyless\",\"DestinationName\":\"keyless\"},"
                    "{\"SourceName\":\"big\",\"DestinationName\":\"big\"}]",
                    "{\"CREATE_TABLES\":\"1\",\"EMPTY_TABLES\":\"1\",\"RESUME\":\"1\"}"));
  std::vector<std::string> args{"-r", "-input", dir / "p.json", "-v", "-commit", "20000"};
  pid_t pid = StartPump(args, dir / "first.txt");
  // Killed once part of the big table is committed.
  std::string committed = "0";
  for (int i = 0; i < 3000 && (committed == "0" || committed.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (pg.Scalar("SELECT to_regclass('big') IS NOT NULL") == "t")
      committed = pg.Scalar("SELECT count(*) FROM big");
  }
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st)) << ReadFile(dir / "first.txt");
  long partial = std::stol(pg.Scalar("SELECT count(*) FROM big"));
  ASSERT_GT(partial, 0);
  ASSERT_LT(partial, kRows) << "the first run ended before it was killed";

  auto r = RunPump(args);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Contains(r.output, "Resumed after key (")) << r.output;
  EXPECT_TRUE(Contains(r.output, "RESUME: \"keyless\" is loaded whole")) << r.output;
  EXPECT_TRUE(Contains(r.output, "Pumped " + std::to_string(kRows - partial) + " records from big"))
      << r.output;
  EXPECT_EQ(pg.Scalar("SELECT count(*) || ',' || count(DISTINCT id) || ',' || sum(id) || ',' || "
                      "min(id) || ',' || max(id) FROM big"),
            std::to_string(kRows) + "," + std::to_string(kRows) + "," +
                std::to_string(3LL * kRows * (kRows + 1) / 2) + ",3," + std::to_string(3 * kRows));
  EXPECT_EQ(pg.Scalar("SELECT count(*) || ',' || count(DISTINCT v) FROM keyless"), "5000,5000");
  EXPECT_EQ(pg.Scalar("SELECT count(*) FROM small"), "7");

  // A third run finds everything there and loads nothing twice.
  auto again = RunPump(args);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(Contains(again.output, "Pumped 0 records from big")) << again.output;
  EXPECT_EQ(pg.Scalar("SELECT count(*) FROM big"), std::to_string(kRows));
  // The index and foreign key the stopped run never got to were added once, not twice.
  EXPECT_EQ(pg.Scalar("SELECT count(*) FROM pg_index WHERE indrelid = 'big'::regclass"), "2");
  EXPECT_EQ(pg.Scalar("SELECT string_agg(confrelid::regclass::text, ',') FROM pg_constraint "
                      "WHERE conrelid = 'big'::regclass AND contype = 'f'"),
            "small");
}

// Runs the pump with standard error on a pseudo-terminal and standard output into a file;
// returns what the terminal received.
std::string RunOnTerminal(const std::vector<std::string>& args, const std::string& stdoutFile) {
  int master = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    int fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    ExecPump(args);
  }
  std::string seen;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) seen.append(buf, static_cast<std::size_t>(n));
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("pump failed: " + seen);
  return seen;
}

// Timings differ from run to run; everything else of the texts must not.
std::string WithoutTimings(const std::string& text) {
  std::string out =
      std::regex_replace(text, std::regex("(seconds|rows per second): [0-9.]+"), "$1: T");
  return std::regex_replace(out, std::regex("Processed: [^\r\n]*\r?\n"), "");
}

TEST_F(WholeDatabaseTest, ProgressIsDrawnOnATerminalOnly) {
  std::string src = dir / "gen.db";
  SqliteDb(src).Exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO t SELECT i, 'v' || i FROM n;");
  // A generated source long enough for several redraws, and a table.
  WriteFile(dir / "p.json",
            Project(SqliteSide("Source", src), CsvSide("Destination", dir / "csv"),
                    "[{\"SourceName\":\"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                    "FROM n WHERE i < 4000000) SELECT i, i * 2 AS d FROM n\","
                    "\"DestinationName\":\"gen\"},"
                    "{\"SourceName\":\"t\",\"DestinationName\":\"t\"}]",
                    "{\"CREATE_TABLES\":\"1\",\"EMPTY_TABLES\":\"1\"}"));
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "quiet");
    std::vector<std::string> args{"-r", "-input", dir / "p.json", "-o", dir / "tty.log"};
    if (verbose) args.push_back("-v");
    fs::remove_all(dir / "csv");
    fs::create_directory(dir / "csv");
    std::string terminal = RunOnTerminal(args, dir / "tty.out");

    args[4] = dir / "plain.log";
    fs::remove_all(dir / "csv");
    fs::create_directory(dir / "csv");
    auto plain = RunPump(args);  // standard error is a pipe here
    ASSERT_EQ(plain.status, 0) << plain.output;

    EXPECT_GE(std::count(terminal.begin(), terminal.end(), '\x1b'), 2);
    std::size_t redraws = 0;
    for (std::size_t at = 0; (at = terminal.find("Total: ", at)) != std::string::npos; ++at)
      ++redraws;
    EXPECT_GE(redraws, 2u) << terminal;
    EXPECT_TRUE(Contains(terminal, "WITH RECURSIVE")) << terminal;
    EXPECT_TRUE(Contains(terminal, " rows/s")) << terminal;
    // Cleared at the end: the last thing on the terminal is the erasing sequence.
    EXPECT_EQ(terminal.substr(terminal.rfind('\x1b')), "\x1b[J") << terminal;
    EXPECT_EQ(WithoutTimings(ReadFile(dir / "tty.out")), WithoutTimings(plain.output));
    EXPECT_EQ(WithoutTimings(ReadFile(dir / "tty.log")),
              WithoutTimings(ReadFile(dir / "plain.log")));
    EXPECT_FALSE(Contains(plain.output, "\x1b")) << plain.output;
    EXPECT_FALSE(Contains(ReadFile(dir / "tty.log"), "Total:"));
  }
}

}  // namespace
