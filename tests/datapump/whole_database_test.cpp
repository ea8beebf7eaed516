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
#include "tests/support/require.h"
#include "tests/support/wait.h"

namespace {

using namespace orv::test;
namespace fs = std::filesystem;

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

// What `*` must stand for in the shop database: its six tables, without the view av and
// sqlite_sequence. The list also serves to drop the tables between rounds and to compare them one
// by one.
const std::vector<std::string> kShopTables{"a", "alpha", "b", "loose", "pair", "zeta"};

// The lines "==== src -> dst ====" of a verbose run, in order.
std::vector<std::string> sections(const std::string& output) {
  std::vector<std::string> out;
  // The dot does not match a line break, so a match stays within one line. The group keeps the
  // source name only.
  std::regex re("==== (.*) -> .* ====");
  for (std::sregex_iterator it(output.begin(), output.end(), re), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

// A name that is absent gives v.size(), which is past every name that is present.
std::size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

// Shared ground of the tests below: the PostgreSQL database, the shop's SQLite file and a
// fingerprint of a PostgreSQL table. The files go under the `dir` of the base class.
class WholeDatabaseTest : public PumpProjectTest {
 protected:
  // Tests that use it begin with REQUIRE_PG; those between SQLite and CSV alone do without it.
  PgDatabase pg;

  std::string makeShop() {
    std::string path = dir / "shop.db";
    // The handle is a temporary that ends with this statement, before the pump opens the same
    // file.
    SqliteDb(path).exec(kSqliteShop);
    return path;
  }
  // Every row of a PostgreSQL table as one sorted text, for comparing whole tables.
  std::string pgTable(const std::string& table) {
    // Sorting by the row's own text makes the result independent of the order in which rows were
    // loaded, which differs under PARALLEL. On an empty table string_agg gives NULL, which would
    // turn the whole text into NULL; coalesce makes it "0:" instead.
    return pg.scalar(
        "SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, ';' ORDER BY "
        "t::text)), '') FROM " +
        table + " t");
  }
};

// Runs the same move with PARALLEL 1 and then 2. Each round checks the order, the foreign keys and
// the row counts, and the second must also leave the same fingerprints as the first.
TEST_F(WholeDatabaseTest, AllSqliteTablesReachPostgresInKeyOrderWithTheirForeignKeys) {
  REQUIRE_PG(pg);
  std::string shop = makeShop();
  // The fingerprints of the first round, kept as the measure for the second.
  std::map<std::string, std::string> first;
  // The same rows whether the tables load one after another or two at a time.
  for (std::string parallel : {"1", "2"}) {
    SCOPED_TRACE("PARALLEL " + parallel);
    // Each round has to create the tables itself. CASCADE is needed because a and b refer to each
    // other, so neither could be dropped first without it.
    for (const auto& t : kShopTables) pg.exec("DROP TABLE IF EXISTS " + t + " CASCADE");
    auto r = run(project(sqliteSide("Source", shop), pgSide("Destination", pg),
                         "[{\"SourceName\":\"*\",\"DestinationName\":\"*\"}]",
                         "{\"CREATE_TABLES\":\"1\",\"PARALLEL\":\"" + parallel + "\"}"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "\"*\" stands for 6 tables")) << r.output;
    auto names = sections(r.output);
    // With exactly six names, the positions compared below can be relied on.
    ASSERT_EQ(names.size(), 6u) << r.output;
    // By name alpha would come first; its foreign key to zeta must turn that round.
    EXPECT_LT(indexOf(names, "zeta"), indexOf(names, "alpha"));
    EXPECT_LT(indexOf(names, "a"), indexOf(names, "b"));  // the cycle, broken at a
    EXPECT_EQ(pg.scalar("SELECT count(*) FROM pg_tables WHERE tablename IN ('av', "
                        "'sqlite_sequence')"),
              "0");
    // Each foreign key is written as child>parent. The "C" collation fixes the sort, so the
    // expected text does not depend on the database's locale.
    EXPECT_EQ(pg.scalar("SELECT string_agg(conrelid::regclass || '>' || confrelid::regclass, ' ' "
                        "ORDER BY conrelid::regclass::text COLLATE \"C\") FROM pg_constraint WHERE "
                        "contype = 'f'"),
              "a>b alpha>zeta b>a");
    // b_id is i % 50 + 1, so it runs from 1 to 50, and b holds just those ids. Each of the 3000
    // rows therefore finds one partner, and a lost row or a changed b_id would lower the count.
    EXPECT_EQ(pg.scalar("SELECT count(*) FROM a JOIN b ON b.id = a.b_id"), "3000");
    std::map<std::string, std::string> got;
    for (const auto& t : kShopTables) got[t] = pgTable(t);
    // The three rows are 'x', a NULL and an empty text.
    EXPECT_EQ(got["loose"].substr(0, 2), "3:");
    EXPECT_EQ(got["pair"].substr(0, 5), "1500:");
    if (first.empty())
      first = got;
    else
      EXPECT_EQ(got, first);
  }
}

// Takes one schema into SQLite, then the current schema into a CSV directory, and last a schema
// that does not exist.
TEST_F(WholeDatabaseTest, AllPostgresTablesOfASchemaReachSqliteAndCsv) {
  REQUIRE_PG(pg);
  // The cycle has to be built in steps: parent's foreign key is added once child exists, and its
  // child_id stays NULL until child has rows to point at. The table in public is there to show
  // that `s.*` leaves it out.
  pg.exec(R"(CREATE SCHEMA s;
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
  auto r = run(project(pgSide("Source", pg), sqliteSide("Destination", dir / "out.db"),
                       "[{\"SourceName\":\"s.*\",\"DestinationName\":\"*\"}]",
                       "{\"CREATE_TABLES\":\"1\",\"PARALLEL\":\"2\"}"));
  ASSERT_EQ(r.status, 0) << r.output;
  // PARALLEL 2 is asked for, but SQLite allows a single writer, so the run has to say so and still
  // succeed.
  EXPECT_TRUE(contains(r.output, "takes one writer at a time")) << r.output;
  // Partitions are read through their parent; other schemas are left alone; the cycle is
  // broken once nothing else can go first.
  EXPECT_EQ(sections(r.output), (std::vector<std::string>{"s.logs", "s.child", "s.parent"}));
  SqliteDb out(dir / "out.db");
  // The two log rows lie in the partition and must arrive in the table named after its parent,
  // once each.
  EXPECT_EQ(out.scalar("SELECT (SELECT count(*) FROM parent) || ',' || (SELECT count(*) FROM "
                       "child) || ',' || (SELECT count(*) FROM logs)"),
            "400,900,2");
  // Each foreign key is read as the table it refers to and the column that holds it, so
  // "parent.parent_id" is child's key. "table" and "from" are quoted because they are SQL
  // keywords.
  EXPECT_EQ(out.rows("SELECT \"table\" || '.' || \"from\" FROM pragma_foreign_key_list('child') "
                     "UNION ALL SELECT \"table\" || '.' || \"from\" FROM "
                     "pragma_foreign_key_list('parent')"),
            (std::vector<std::string>{"parent.parent_id", "child.child_id"}));

  // `*` takes the current schema; a CSV directory takes the tables in parallel.
  auto csv = run(project(pgSide("Source", pg), csvSide("Destination", dir / "csv"),
                         "[{\"SourceName\":\"*\",\"DestinationName\":\"*\"}]",
                         "{\"CREATE_TABLES\":\"1\",\"PARALLEL\":\"3\"}"));
  ASSERT_EQ(csv.status, 0) << csv.output;
  // The current schema is public here, and elsewhere is its only table; nothing of s may appear.
  EXPECT_EQ(sections(csv.output), std::vector<std::string>{"elsewhere"});
  // An empty table still gives a file with its header line.
  EXPECT_EQ(readFile(dir / "csv/elsewhere.csv"), "id\r\n");

  auto missing = run(project(pgSide("Source", pg), csvSide("Destination", dir / "csv"),
                             "[{\"SourceName\":\"nosuch.*\",\"DestinationName\":\"*\"}]"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.output, "Schema \"nosuch\" does not exist")) << missing.output;
}

// One transfer is long and the other fails at once, so the failure comes while the first is still
// loading. The run must end with the cause, not with the message of the transfer that was stopped
// because of it.
TEST_F(WholeDatabaseTest, AFailingParallelTransferStopsTheOthersAndIsTheOneReported) {
  REQUIRE_PG(pg);
  std::string src = dir / "src.db";
  // Half a million rows keep this transfer busy while the missing table is being found out.
  SqliteDb(src).exec(
      "CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000) "
      "INSERT INTO big SELECT i, 'v' || i FROM n;");
  auto r = run(project(sqliteSide("Source", src), pgSide("Destination", pg),
                       "[{\"SourceName\":\"big\",\"DestinationName\":\"big\"},"
                       "{\"SourceName\":\"nosuch\",\"DestinationName\":\"nosuch\"}]",
                       "{\"CREATE_TABLES\":\"1\",\"PARALLEL\":\"2\"}"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "Fatal error: Source table \"nosuch\" cannot be read"))
      << r.output;
  // This is the stopped transfer's own message, which would hide the real cause.
  EXPECT_FALSE(contains(r.output, "another transfer failed")) << r.output;
  // The big table's transfer was stopped and rolled back, its creation included.
  EXPECT_EQ(pg.scalar("SELECT to_regclass('big') IS NULL"), "t");
}

// Moves a directory of CSV files into SQLite and back, so the files written at the end can be
// compared with those at the start.
TEST_F(WholeDatabaseTest, AllCsvFilesOfADirectory) {
  writeFile(dir / "csv/one.csv", "a,b\r\n1,x\r\n2,y\r\n");
  writeFile(dir / "csv/two.csv", "c\r\n\"q\"\r\n");
  // Only the .csv files count as tables; this one must not show up among the sections.
  writeFile(dir / "csv/notes.txt", "not a table");
  auto r = run(project(csvSide("Source", dir / "csv"), sqliteSide("Destination", dir / "o.db"),
                       "[{\"SourceName\":\"*\",\"DestinationName\":\"*\"}]",
                       "{\"CREATE_TABLES\":\"1\"}"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(sections(r.output), (std::vector<std::string>{"one", "two"}));
  // group_concat gives "x,y" from one, and the value of two is appended without its CSV quotes:
  // "x,yq".
  EXPECT_EQ(SqliteDb(dir / "o.db").scalar("SELECT group_concat(b) || (SELECT c FROM two) FROM one"),
            "x,yq");

  // Files have no keys to resume after: with RESUME they are emptied and written again.
  std::filesystem::create_directory(dir / "back");
  // The second pass meets the files of the first. If it appended to them or skipped them as done,
  // the text or the message checked here would be wrong.
  for (int pass = 0; pass < 2; ++pass) {
    auto back =
        run(project(sqliteSide("Source", dir / "o.db"), csvSide("Destination", dir / "back"),
                    "[{\"SourceName\":\"*\",\"DestinationName\":\"*\"}]",
                    "{\"CREATE_TABLES\":\"1\",\"RESUME\":\"1\",\"EMPTY_TABLES\":\"1\"}"));
    ASSERT_EQ(back.status, 0) << back.output;
    EXPECT_TRUE(contains(back.output, "loaded whole (the destination has no keys to look up)"))
        << back.output;
  }
  EXPECT_EQ(readFile(dir / "back/one.csv"), "a,b\r\n1,x\r\n2,y\r\n");
}

// Kills a first run with part of big committed, then runs the same command twice more: once to
// finish the load and once to find nothing left to do. The three tables cover a small one, one
// without a key and one large enough to be caught midway.
TEST_F(WholeDatabaseTest, ARunKilledMidTableFinishesWithResume) {
  REQUIRE_PG(pg);
  // Large enough that the kill lands before the load is over; the check on `partial` below fails
  // the test if it does not.
  constexpr int kRows = 1000000;
  std::string src = dir / "big.db";
  // The ids of big are multiples of 3, from 3 to 3000000, so a key is not the same as a row's
  // position. g is i % 7, from 0 to 6, and small holds just those ids, so the foreign key can be
  // added after the load.
  SqliteDb(src).exec(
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
  writeFile(dir / "p.json",
            project(sqliteSide("Source", src), pgSide("Destination", pg),
                    "[{\"SourceName\":\"small\",\"DestinationName\":\"small\"},"
                    "{\"SourceName\":\"keyless\",\"DestinationName\":\"keyless\"},"
                    "{\"SourceName\":\"big\",\"DestinationName\":\"big\"}]",
                    "{\"CREATE_TABLES\":\"1\",\"EMPTY_TABLES\":\"1\",\"RESUME\":\"1\"}"));
  // Rows are committed in portions, which lets the test see some of big while the rest is still
  // loading. Later runs use these same arguments, so EMPTY_TABLES stays set, yet with RESUME the
  // rows already in big must be kept.
  std::vector<std::string> args{"-r", "-input", dir / "p.json", "-v", "-commit", "20000"};
  pid_t pid = startPump(args, dir / "first.txt");
  // Killed once part of the big table is committed.
  ASSERT_TRUE(waitUntil(
      [&] {
        // The first query must come first: counting a table that does not exist yet is an error,
        // and && skips the count until big is there.
        return pg.scalar("SELECT to_regclass('big') IS NOT NULL") == "t" &&
               pg.scalar("SELECT count(*) FROM big") != "0";
      },
      "rows committed to big"))
      << readFile(dir / "first.txt");
  // SIGKILL cannot be caught, so the pump gets no chance to finish or tidy up anything.
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  // Tells a killed run from one that had already ended by itself, which would leave nothing to
  // resume.
  ASSERT_TRUE(WIFSIGNALED(st)) << readFile(dir / "first.txt");
  // The rows the first run left behind. The count has to lie strictly between 0 and kRows, or the
  // second run would have nothing to skip or nothing to load.
  long partial = std::stol(pg.scalar("SELECT count(*) FROM big"));
  ASSERT_GT(partial, 0);
  ASSERT_LT(partial, kRows) << "the first run ended before it was killed";

  auto r = runPump(args);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "Resumed after key (")) << r.output;
  EXPECT_TRUE(contains(r.output, "RESUME: \"keyless\" is loaded whole")) << r.output;
  // Only the rest is loaded: if 40000 rows were there, the message must say 960000.
  EXPECT_TRUE(contains(r.output, "Pumped " + std::to_string(kRows - partial) + " records from big"))
      << r.output;
  // Count and distinct count together rule out lost and doubled rows; the sum, least and greatest
  // id show they are the right ones. The sum is 3 * (1 + ... + 1000000) = 1500001500000, which
  // does not fit a 32-bit int, hence 3LL.
  EXPECT_EQ(pg.scalar("SELECT count(*) || ',' || count(DISTINCT id) || ',' || sum(id) || ',' || "
                      "min(id) || ',' || max(id) FROM big"),
            std::to_string(kRows) + "," + std::to_string(kRows) + "," +
                std::to_string(3LL * kRows * (kRows + 1) / 2) + ",3," + std::to_string(3 * kRows));
  // Without a key there is nothing to resume after, so the table is loaded anew. Loading on top of
  // the first run's rows would give "10000,5000".
  EXPECT_EQ(pg.scalar("SELECT count(*) || ',' || count(DISTINCT v) FROM keyless"), "5000,5000");
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM small"), "7");

  // A third run finds everything there and loads nothing twice.
  auto again = runPump(args);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(contains(again.output, "Pumped 0 records from big")) << again.output;
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM big"), std::to_string(kRows));
  // The index and foreign key the stopped run never got to were added once, not twice.
  EXPECT_EQ(pg.scalar("SELECT count(*) FROM pg_index WHERE indrelid = 'big'::regclass"), "2");
  // A foreign key added twice would read "small,small".
  EXPECT_EQ(pg.scalar("SELECT string_agg(confrelid::regclass::text, ',') FROM pg_constraint "
                      "WHERE conrelid = 'big'::regclass AND contype = 'f'"),
            "small");
}

// Runs the pump with standard error on a pseudo-terminal and standard output into a file;
// returns what the terminal received.
std::string runOnTerminal(const std::vector<std::string>& args, const std::string& stdoutFile) {
  int master = -1;
  // A fixed size, so the display does not depend on the window the tests are started from.
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  // forkpty makes the new terminal the child's standard input, output and error. The child then
  // moves only its output to the file, which leaves standard error on the terminal.
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    int fd = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    execPump(args);
  }
  std::string seen;
  char buf[4096];
  // On Linux a read from the master side fails with EIO once the child's side is closed, rather
  // than returning 0, so the loop ends on either. Reading has to come before waitpid: a child
  // whose output nobody takes would block on a full terminal buffer and never exit.
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) seen.append(buf, static_cast<std::size_t>(n));
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  // A signal or a non-zero status throws with the terminal's text, so callers get the text of
  // successful runs only.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("pump failed: " + seen);
  return seen;
}

// Timings differ from run to run; everything else of the texts must not.
std::string withoutTimings(const std::string& text) {
  // Keeps the label and replaces the number, so "seconds: 1.25" becomes "seconds: T".
  std::string out =
      std::regex_replace(text, std::regex("(seconds|rows per second): [0-9.]+"), "$1: T");
  // These lines go entirely, line end included, so neither their figures nor how many there are
  // affects a comparison.
  return std::regex_replace(out, std::regex("Processed: [^\r\n]*\r?\n"), "");
}

// Runs one project twice, with standard error on a terminal and then on a pipe, and compares
// output and logs. Redraws may appear on the terminal alone; apart from timings and the place of
// the summary, the texts must match. This is done both quiet and with -v.
TEST_F(WholeDatabaseTest, ProgressIsDrawnOnATerminalOnly) {
  std::string src = dir / "gen.db";
  SqliteDb(src).exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO t SELECT i, 'v' || i FROM n;");
  // A generated source long enough for several redraws, and a table.
  writeFile(dir / "p.json",
            project(sqliteSide("Source", src), csvSide("Destination", dir / "csv"),
                    "[{\"SourceName\":\"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                    "FROM n WHERE i < 4000000) SELECT i, i * 2 AS d FROM n\","
                    "\"DestinationName\":\"gen\"},"
                    "{\"SourceName\":\"t\",\"DestinationName\":\"t\"}]",
                    "{\"CREATE_TABLES\":\"1\",\"EMPTY_TABLES\":\"1\"}"));
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "quiet");
    std::vector<std::string> args{"-r", "-input", dir / "p.json", "-o", dir / "tty.log"};
    // Appended last, so the log's name keeps its index 4 and can be exchanged below.
    if (verbose) args.push_back("-v");
    // Both runs start from an empty directory, so files left by the first cannot change what the
    // second reports.
    fs::remove_all(dir / "csv");
    fs::create_directory(dir / "csv");
    std::string terminal = runOnTerminal(args, dir / "tty.out");

    args[4] = dir / "plain.log";
    fs::remove_all(dir / "csv");
    fs::create_directory(dir / "csv");
    auto plain = runPump(args);  // standard error is a pipe here
    ASSERT_EQ(plain.status, 0) << plain.output;

    EXPECT_GE(std::count(terminal.begin(), terminal.end(), '\x1b'), 2);
    std::size_t redraws = 0;
    // Each redraw writes "Total: " once more; stepping one past a hit lets the search find the
    // next.
    for (std::size_t at = 0; (at = terminal.find("Total: ", at)) != std::string::npos; ++at)
      ++redraws;
    EXPECT_GE(redraws, 2u) << terminal;
    EXPECT_TRUE(contains(terminal, "WITH RECURSIVE")) << terminal;
    EXPECT_TRUE(contains(terminal, " rows/s")) << terminal;
    // Cleared at the end, and one summary line left in its place.
    const std::string last = terminal.substr(terminal.rfind('\x1b'));
    // ESC [ J clears from the cursor to the end of the screen. As the last escape sequence, it
    // shows that nothing was drawn after the display was removed.
    EXPECT_EQ(last.substr(0, 3), "\x1b[J") << terminal;
    // 4,000,000 generated rows and 20,000 from t.
    EXPECT_TRUE(contains(last, "Summary: 2 of 2 transfers done, 4,020,000 rows, 0 errors, "))
        << terminal;
    // Without a terminal the summary line comes on standard output instead; the rest is alike.
    const size_t summary =
        plain.output.find("Summary: 2 of 2 transfers done, 4,020,000 rows, 0 errors, ");
    // The position is used for the erase below, so the test cannot go on without it.
    ASSERT_NE(summary, std::string::npos) << plain.output;
    std::string plainWithoutSummary = plain.output;
    // Takes out the summary line up to and including its line break, so no empty line is left to
    // spoil the comparison.
    plainWithoutSummary.erase(summary, plain.output.find('\n', summary) + 1 - summary);
    EXPECT_EQ(withoutTimings(readFile(dir / "tty.out")), withoutTimings(plainWithoutSummary));
    EXPECT_EQ(withoutTimings(readFile(dir / "tty.log")),
              withoutTimings(readFile(dir / "plain.log")));
    // No escape character may reach a pipe, and the log of the terminal run must hold none of the
    // progress lines.
    EXPECT_FALSE(contains(plain.output, "\x1b")) << plain.output;
    EXPECT_FALSE(contains(readFile(dir / "tty.log"), "Total:"));
  }
}

}  // namespace
