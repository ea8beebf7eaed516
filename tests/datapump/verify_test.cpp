// -verify and VERIFY through the real orv5_datapump, for each pair of engines: a move of
// edge values verifies identical; a changed value, a deleted and an added row, a duplicate
// removed from a table without a key and an index dropped by hand are each reported, and
// the exit status says so.
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/mariadb.h"
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;

// The first three run the SQL that edgeSchema returns; Csv is a directory of files with no key,
// index or check, so the code below branches on it wherever SQL or schema matters.
enum class Engine { SQLite, PostgreSQL, MariaDB, Csv };

// The result becomes part of gtest parameter names, which may hold only letters, digits and
// underscores, so a new engine needs a name without spaces or punctuation.
const char* engineName(Engine e) {
  switch (e) {
    case Engine::SQLite:
      return "SQLite";
    case Engine::PostgreSQL:
      return "PostgreSQL";
    case Engine::MariaDB:
      return "MariaDB";
    case Engine::Csv:
      return "Csv";
  }
  return "";
}

// The edge values in each engine's own words: a keyed table with a numeric beyond a double,
// extreme reals, binary, dates and times with offsets, booleans, padded chars, NULLs and
// non-ASCII text; and a table without a key holding one row twice.
std::string edgeSchema(Engine e) {
  // The tests depend on these rows: edge has ids 1 to 4 and bag has three rows, two of them (1,
  // 'x'). damage() looks for ids 2 and 3, for 'x' and for the index edge_txt, so a change here
  // must be carried through to it, to the CSV text in fill() and to the expected counts.
  switch (e) {
    case Engine::SQLite:
      // SQLite holds a decimal literal as an 8-byte float, so the num values here are short ones,
      // where the other engines get twenty digits before the point and ten after. The row with
      // NULL in num passes the CHECK, since a comparison with NULL is not false.
      return "CREATE TABLE edge (id INTEGER PRIMARY KEY, txt VARCHAR(20) NOT NULL, num "
             "NUMERIC(30,10) CHECK (num > -1000000), r REAL, b BLOB, d DATE, ts TIMESTAMP, tz "
             "TIMESTAMPTZ, flag "
             "BOOLEAN, ch CHAR(5));\n"
             "CREATE INDEX edge_txt ON edge(txt);\n"
             "CREATE TABLE bag (a INTEGER, t TEXT);\n"
             "INSERT INTO edge VALUES (1, 'plain', 1.50, 0.1, x'00ff', '2024-02-29', "
             "'2024-02-29 13:14:15.5', '2024-02-29 13:14:15.5+05:30', 1, 'ab'), (2, "
             "'quote''s', -0.000001, 1.7976931348623157e308, x'', '1000-01-01', '1999-12-31 "
             "23:59:59', '2000-01-01 00:00:00+00:00', 0, 'x'), (3, 'ünï €', NULL, 1e-300, "
             "NULL, NULL, NULL, NULL, NULL, NULL), (4, '', 123456789, -2.5, x'7f', "
             "'9999-12-31', '2024-01-01 00:00:00', '2023-12-31 22:00:00-02:00', 1, 'abcde');\n"
             "INSERT INTO bag VALUES (1, 'x'), (1, 'x'), (2, NULL)";
    case Engine::PostgreSQL:
      // The doubled backslash reaches the server as \x, the hex form of bytea, and '\x' alone is
      // an empty value rather than NULL. The num of row 2 fills numeric(30,10) completely, and
      // that of row 4 is its smallest step below zero.
      return "CREATE TABLE edge (id integer PRIMARY KEY, txt varchar(20) NOT NULL, num "
             "numeric(30,10) CHECK (num > -1000000), r double precision, b bytea, d date, ts "
             "timestamp, tz "
             "timestamptz, flag boolean, ch char(5));\n"
             "CREATE INDEX edge_txt ON edge(txt);\n"
             "CREATE TABLE bag (a integer, t text);\n"
             "INSERT INTO edge VALUES (1, 'plain', 1.50, 0.1, '\\x00ff', '2024-02-29', "
             "'2024-02-29 13:14:15.5', '2024-02-29 13:14:15.5+05:30', true, 'ab'), (2, "
             "'quote''s', 99999999999999999999.9999999999, 1.7976931348623157e308, '\\x', "
             "'1000-01-01', '1999-12-31 23:59:59', '2000-01-01 00:00:00+00', false, 'x'), (3, "
             "'ünï €', NULL, 1e-300, NULL, NULL, NULL, NULL, NULL, NULL), (4, '', -0.0000000001, "
             "-2.5, '\\x7f', '9999-12-31', '2024-01-01 00:00:00', '2023-12-31 22:00:00-02', true, "
             "'abcde');\n"
             "INSERT INTO bag VALUES (1, 'x'), (1, 'x'), (2, NULL)";
    case Engine::MariaDB:
      // A MariaDB timestamp literal is read in the session's time zone, so the zone is set to UTC
      // before the INSERT and the offsets are already worked out: 13:14:15.5+05:30 becomes
      // 07:44:15.5. NULL DEFAULT NULL lets row 3 store a NULL in tz, which a plain timestamp
      // column may turn into the current time. The (6) keeps the half second.
      return "CREATE TABLE edge (id int PRIMARY KEY, txt varchar(20) NOT NULL, num "
             "decimal(30,10) CHECK (num > -1000000), r double, b longblob, d date, ts datetime(6), "
             "tz timestamp(6) "
             "NULL DEFAULT NULL, flag boolean, ch char(5), KEY edge_txt (txt));\n"
             "CREATE TABLE bag (a int, t text);\n"
             "SET time_zone = '+00:00';\n"
             "INSERT INTO edge VALUES (1, 'plain', 1.50, 0.1, x'00ff', '2024-02-29', "
             "'2024-02-29 13:14:15.5', '2024-02-29 07:44:15.5', true, 'ab'), (2, 'quote''s', "
             "99999999999999999999.9999999999, 1.7976931348623157e308, x'', '1000-01-01', "
             "'1999-12-31 23:59:59', '2000-01-01 00:00:00', false, 'x'), (3, 'ünï €', NULL, "
             "1e-300, NULL, NULL, NULL, NULL, NULL, NULL), (4, '', -0.0000000001, -2.5, x'7f', "
             "'9999-12-31', '2024-01-01 00:00:00', '2024-01-01 00:00:00', true, 'abcde');\n"
             "INSERT INTO bag VALUES (1, 'x'), (1, 'x'), (2, NULL)";
    case Engine::Csv:
      // fill() writes files for CSV and does not ask for SQL, so this case only completes the
      // switch.
      return {};
  }
  return {};
}

// One database (or CSV directory) of one engine.
class Db {
 public:
  // At most one of the three pointers is set, and none for CSV; the other methods choose their
  // engine by testing them. The directory must exist already, because the SQLite database file is
  // placed in it.
  Db(Engine e, const std::filesystem::path& dir) : engine_(e), dir_(dir) {
    if (e == Engine::PostgreSQL) pg_ = std::make_unique<PgDatabase>();
    if (e == Engine::MariaDB) my_ = std::make_unique<MariaDatabase>();
    if (e == Engine::SQLite) lite_ = std::make_unique<SqliteDb>(dir / "edge.db");
  }
  // Only the two servers can be absent. SQLite and CSV need nothing but the directory, so they
  // count as available.
  bool available() const { return pg_ ? pg_->available() : my_ ? my_->available() : true; }
  // The text matters only when available() is false, which can happen only with one of the
  // servers; for SQLite and CSV the MariaDB text returned here means nothing.
  std::string unavailable() const {
    return pg_ ? PgDatabase::unavailable() : MariaDatabase::unavailable();
  }
  Engine engine() const { return engine_; }
  // With CSV no pointer is set and the statement is dropped without an error, which is why fill()
  // and damage() handle CSV before they reach any SQL.
  void exec(const std::string& sql) {
    if (lite_) lite_->exec(sql);
    if (pg_) pg_->exec(sql);
    if (my_) my_->exec(sql);
  }
  // Builds the project's entry for one end of the move, with `which` being "Source" or
  // "Destination". For CSV the side is the whole directory, and edge.csv and bag.csv in it act as
  // the tables.
  std::string side(const std::string& which) const {
    if (lite_) return sqliteSide(which, dir_ / "edge.db");
    if (pg_) return pgSide(which, *pg_);
    if (my_) return my_->side(which);
    return csvSide(which, dir_);
  }
  void fill() {
    if (engine_ != Engine::Csv) return exec(edgeSchema(engine_));
    // An unquoted empty field stands where the SQL has NULL, and the quoted "" in row 4 where it
    // has an empty string. Without those quotes the two could not be told apart.
    writeFile(dir_ / "edge.csv",
              "id,txt,num,r,b,d,ts,tz,flag,ch\n"
              "1,plain,1.50,0.1,\\x00ff,2024-02-29,2024-02-29 13:14:15.5,2024-02-29 "
              "13:14:15.5+05:30,1,ab\n"
              "2,quote's,99999999999999999999.9999999999,1.7976931348623157e+308,\\x,1000-01-01,"
              "1999-12-31 23:59:59,2000-01-01 00:00:00+00,0,x\n"
              "3,ünï €,,1e-300,,,,,,\n"
              "4,\"\",-0.0000000001,-2.5,\\x7f,9999-12-31,2024-01-01 00:00:00,2023-12-31 "
              "22:00:00-02,1,abcde\n");
    // The last line is (2, NULL): its second field is empty and unquoted.
    writeFile(dir_ / "bag.csv", "a,t\n1,x\n1,x\n2,\n");
  }
  // The destination's damage: row 2 changed, row 3 deleted, row 99 added, one of the two
  // equal rows of the table without a key removed and, where `dropIndex`, the index gone.
  void damage(bool dropIndex) {
    // The CSV case returns at once, since the SQL after the switch would do nothing there. The
    // database cases break out to share those three statements.
    switch (engine_) {
      case Engine::Csv:
        return damageCsv();
      case Engine::SQLite:
        // The two (1, 'x') rows are equal in each column, so only the hidden rowid can single out
        // one of them; a plain WHERE t = 'x' would delete both.
        exec("DELETE FROM bag WHERE rowid = (SELECT min(rowid) FROM bag WHERE t = 'x')");
        if (dropIndex) exec("DROP INDEX edge_txt");
        break;
      case Engine::PostgreSQL:
        // ctid, the row's physical position, plays the part that rowid has in SQLite.
        exec("DELETE FROM bag WHERE ctid = (SELECT min(ctid) FROM bag WHERE t = 'x')");
        if (dropIndex) exec("DROP INDEX edge_txt");
        break;
      case Engine::MariaDB:
        // LIMIT 1 removes either of the two equal rows, and it makes no difference which.
        exec("DELETE FROM bag WHERE t = 'x' LIMIT 1");
        if (dropIndex) exec("DROP INDEX edge_txt ON edge");
        break;
    }
    // The ids are quoted so that the statements work whether the move made id a number or a text
    // column; PostgreSQL refuses to compare a text column with a bare 2.
    exec("UPDATE edge SET txt = 'changed' WHERE id = '2'");
    exec("DELETE FROM edge WHERE id = '3'");
    // The columns not listed stay NULL, so the added row differs from the source's rows in its key
    // and in nearly everything else.
    exec("INSERT INTO edge (id, txt) VALUES ('99', 'added')");
  }

 private:
  // Does to the files what the SQL in damage() does to tables. It works on whole lines, so it
  // relies on no field holding a line break and on the txt of row 2 holding no comma.
  void damageCsv() {
    std::vector<std::string> lines = linesOf("edge.csv"), out;
    for (auto& line : lines) {
      // The search for a comma starts at position 2, just behind "2,", and so finds the end of
      // txt: "2,quote's,999..." becomes "2,changed,999...". The comma in the prefix keeps an id
      // such as 20 from matching.
      if (line.rfind("2,", 0) == 0) line = "2,changed" + line.substr(line.find(',', 2));
      // Row 3 is deleted by not being copied to the output.
      if (line.rfind("3,", 0) != 0) out.push_back(line);
    }
    out.push_back("99,added,,,,,,,,");
    writeLines("edge.csv", out);
    std::vector<std::string> bag = linesOf("bag.csv");
    for (auto it = bag.begin(); it != bag.end(); ++it)
      if (*it == "1,x") {
        // erase() invalidates the iterator, so the loop has to end here; stopping also leaves the
        // second equal row in place.
        bag.erase(it);
        break;
      }
    writeLines("bag.csv", bag);
  }
  // Splits at the line feed and strips a carriage return before it, so that CRLF and LF files give
  // the same lines and the exact comparison with "1,x" works. A file that cannot be opened gives
  // an empty list.
  std::vector<std::string> linesOf(const std::string& file) const {
    std::ifstream in(dir_ / file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  // Replaces the whole file and puts back the CRLF that linesOf removed, after the last line too.
  void writeLines(const std::string& file, const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    writeFile(dir_ / file, text);
  }

  Engine engine_;
  std::filesystem::path dir_;
  // These three are owned by the Db and are all null for CSV; a null test on them serves as the
  // engine check.
  std::unique_ptr<SqliteDb> lite_;
  std::unique_ptr<PgDatabase> pg_;
  std::unique_ptr<MariaDatabase> my_;
};

// `from` is the source of the move and `to` its destination, the only side that gets damaged.
struct Pair {
  Engine from, to;
};

// gtest finds this function by argument-dependent lookup, so it must stay in the namespace of
// Pair. Without it a failure would show the parameter as raw bytes.
void PrintTo(const Pair& p, std::ostream* os) {
  *os << engineName(p.from) << " -> " << engineName(p.to);
}

class VerifyPairTest : public PumpProjectTest, public ::testing::WithParamInterface<Pair> {
 protected:
  // Checks the destination against the source without loading anything. The -v is needed because
  // the tests look for lines about single rows, which the console otherwise leaves out.
  RunResult verify(const std::string& projectText) {
    writeFile(dir / "v.json", projectText);
    return runPump({"-verify", "-input", dir / "v.json", "-v"});
  }
};

TEST_P(VerifyPairTest, AMoveIsIdenticalAndEachDamageIsNamed) {
  const Pair p = GetParam();
  // Each side gets its own directory, made before the Db objects, because both may be SQLite or
  // have files of the same name.
  for (const char* sub : {"from", "to"}) std::filesystem::create_directories(dir / sub);
  Db from(p.from, dir / "from"), to(p.to, dir / "to");
  for (Db* db : {&from, &to}) ORV5_REQUIRE_SERVER(*db, db->unavailable());
  // Only the source is filled. The destination's tables come from CREATE_TABLES, so the pump's own
  // choice of column types is tested as well.
  from.fill();
  const std::string proj = project(from.side("Source"), to.side("Destination"),
                                   R"([{"SourceName":"edge","DestinationName":"edge"},)"
                                   R"({"SourceName":"bag","DestinationName":"bag"}])",
                                   R"({"CREATE_TABLES":"1"})");
  RunResult moved = run(proj);
  // These are assertions that stop the test, since a failed load would make the comparisons after
  // it meaningless.
  ASSERT_EQ(moved.status, 0) << moved.output;
  ASSERT_TRUE(contains(moved.output, "Rows: 4, errors: 0")) << moved.output;

  // Nothing was touched since the move, so a difference here would mean that a value changed on
  // its way or is compared wrongly. The 7 source rows are 4 in edge and 3 in bag, where the
  // duplicate counts separately.
  RunResult same = verify(proj);
  EXPECT_EQ(same.status, 0) << same.output;
  EXPECT_TRUE(contains(same.output, "Verified \"edge\": 4 rows identical\n")) << same.output;
  EXPECT_TRUE(contains(same.output, "Verified \"bag\": 3 rows identical\n")) << same.output;
  EXPECT_TRUE(contains(same.output, "Verified 2 tables, 7 source rows: 2 identical\n"));

  // A CSV source has no key and no index: its rows are a multiset, its schema the columns.
  const bool keyed = p.from != Engine::Csv;
  const bool schema = keyed && p.to != Engine::Csv;
  // The index is dropped only where both ends are databases: a table loaded from CSV never got
  // edge_txt, and dropping it would fail.
  to.damage(schema);
  RunResult damaged = verify(proj);
  // Status 3 means that the comparison ran to its end and found differences; an error gives 1.
  EXPECT_EQ(damaged.status, 3) << damaged.output;
  const std::string& out = damaged.output;
  if (keyed) {
    // Row 2 exists on both sides with another txt, row 3 only in the source and row 99 only in the
    // destination, hence 1, 1 and 1.
    EXPECT_TRUE(contains(out, "Verified \"edge\": 1 row differs, 1 missing, 1 extra" +
                                  std::string(schema ? "; 1 schema object missing\n" : "\n")))
        << out;
    EXPECT_TRUE(contains(out,
                         "Row with id=2 differs: column \"txt\": source 'quote''s', "
                         "destination 'changed'\n"))
        << out;
    // The expected text stops after txt, so the test does not fix how the remaining columns of the
    // row are shown.
    EXPECT_TRUE(contains(out, "Row with id=3 missing in the destination: id=3, txt='ünï €'"))
        << out;
    EXPECT_TRUE(contains(out, "Row with id=99 extra in the destination: id=99, txt='added'"))
        << out;
  } else {
    // Without a key a changed row cannot be paired with its old self: row 2 counts as missing in
    // its old form and as extra in its new one. Together with rows 3 and 99 that makes 2 missing
    // and 2 extra.
    EXPECT_TRUE(contains(out, "Verified \"edge\": 0 rows differ, 2 missing, 2 extra\n")) << out;
    EXPECT_TRUE(contains(out, "'quote''s'")) << out;
    EXPECT_TRUE(contains(out, "'changed'")) << out;
  }
  if (schema) {
    EXPECT_TRUE(contains(out, "Schema: index \"edge_txt\" (txt): missing in the destination\n"))
        << out;
  }
  // bag has no key in any engine, so this result holds for each pair: the source has (1, 'x')
  // twice, the destination once, and one copy is missing.
  EXPECT_TRUE(contains(out, "Verified \"bag\": 0 rows differ, 1 missing, 0 extra\n")) << out;
  EXPECT_TRUE(contains(out, "Row (1, 'x') missing in the destination\n")) << out;
}

// Gives names such as SQLiteToCsv, which must be unique within the suite.
std::string pairName(const ::testing::TestParamInfo<Pair>& info) {
  return std::string(engineName(info.param.from)) + "To" + engineName(info.param.to);
}

// Each of the three databases is paired with all three, itself included, and with CSV in both
// directions, which makes 15 pairs. CSV to CSV is not among them.
std::vector<Pair> everyPair() {
  const Engine databases[] = {Engine::SQLite, Engine::PostgreSQL, Engine::MariaDB};
  std::vector<Pair> pairs;
  for (Engine from : databases) {
    for (Engine to : databases) pairs.push_back({from, to});
    pairs.push_back({from, Engine::Csv});
    pairs.push_back({Engine::Csv, from});
  }
  return pairs;
}

INSTANTIATE_TEST_SUITE_P(EachPair, VerifyPairTest, ::testing::ValuesIn(everyPair()), pairName);

}  // namespace

namespace {

// VERIFY on a run, with PARALLEL: each table is verified right after its load, its foreign
// keys once they are added; a rerun into rows the destination already had ends with 3.
// Then -verify names a foreign key whose action was changed by hand, and a query's rows.
class VerifyOptionTest : public PumpProjectTest {};

TEST_F(VerifyOptionTest, ARunVerifiesWhatItLoadedAndVerifyNamesAChangedForeignKey) {
  PgDatabase pg;
  REQUIRE_PG(pg);
  {
    // The inner block closes the source database before the pump, a separate process, opens the
    // file.
    SqliteDb src(dir / "src.db");
    src.exec(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id) "
        "ON DELETE CASCADE, qty REAL);"
        "INSERT INTO parent VALUES (1, 'ann'), (2, 'bob');"
        "INSERT INTO child VALUES (10, 1, 1.5), (11, 2, 0.1), (12, NULL, -0.0);");
  }
  // The third transfer reads from a query instead of a table. Only child 10 has a qty above 1, so
  // big gets one row, and the total is 2 + 3 + 1 = 6 source rows.
  const std::string transfers =
      R"([{"SourceName":"parent","DestinationName":"parent"},)"
      R"({"SourceName":"child","DestinationName":"child"},)"
      R"({"SourceName":"select id, qty from child where qty > 1","DestinationName":"big"}])";
  const std::string side = sqliteSide("Source", dir / "src.db");
  RunResult first = run(project(side, pgSide("Destination", pg), transfers,
                                R"({"CREATE_TABLES":"1","VERIFY":"1","PARALLEL":"2"})"));
  EXPECT_EQ(first.status, 0) << first.output;
  for (const char* line :
       {"Verified \"parent\": 2 rows identical\n", "Verified \"child\": 3 rows identical\n",
        "Verified \"big\": 1 row identical\n", "Verified 3 tables, 6 source rows: 3 identical\n"})
    EXPECT_TRUE(contains(first.output, line)) << line << first.output;

  // Loaded again without emptying: the destination's rows refuse the source's keys, and what
  // the query loaded is there twice.
  RunResult again = run(project(side, pgSide("Destination", pg), transfers, R"({"VERIFY":"1"})"));
  EXPECT_EQ(again.status, 3) << again.output;
  EXPECT_TRUE(contains(again.output, "Verified \"parent\": 2 rows identical\n")) << again.output;
  EXPECT_TRUE(contains(again.output, "Verified \"big\": 0 rows differ, 0 missing, 1 extra\n"))
      << again.output;

  // Takes away the second copy in big, so that the later check finds only the damage done to
  // child.
  pg.exec("DELETE FROM big WHERE ctid = (SELECT min(ctid) FROM big)");
  // The constraint's name is looked up because the test did not choose it; child has a single
  // foreign key, so the query gives one value.
  const std::string fk = pg.scalar(
      "SELECT conname FROM pg_constraint WHERE conrelid = 'child'::regclass AND contype = 'f'");
  // The key is added back without ON DELETE, which means NO ACTION, where the source has CASCADE.
  pg.exec("ALTER TABLE child DROP CONSTRAINT \"" + fk +
          "\"; ALTER TABLE child ADD FOREIGN KEY (parent_id) REFERENCES parent(id)");
  // The new value needs 17 digits to be written exactly, so the log line checked below also shows
  // that reals are not rounded for display.
  pg.exec("UPDATE child SET qty = 0.30000000000000004 WHERE id = 11");
  // Two tables at once, each on connections of its own.
  writeFile(dir / "v.json",
            project(side, pgSide("Destination", pg), transfers, R"({"PARALLEL":"2"})"));
  RunResult v = runPump({"-verify", "-input", dir / "v.json"});
  EXPECT_EQ(v.status, 3) << v.output;
  EXPECT_TRUE(contains(v.output,
                       "Verified \"child\": 1 row differs, 0 missing, 0 extra; 1 "
                       "schema object differs\n"))
      << v.output;
  EXPECT_TRUE(contains(v.output, "Verified \"big\": 1 row identical\n")) << v.output;
  // Without -v only the tables' lines and the totals reach the console; the log has the rest.
  EXPECT_FALSE(contains(v.output, "Row with id=11")) << v.output;
  RunResult logged = runPump(
      {"-verify", "-input", dir / "v.json", "-o", dir / "v.log", "-report", dir / "v.report"});
  EXPECT_EQ(logged.status, 3);
  // The report carries the same figures and lines.
  const boost::json::object report = boost::json::parse(readFile(dir / "v.report")).as_object();
  EXPECT_EQ(report.at("exitStatus").as_int64(), 3);
  // The tables stand in the order of the transfers even though two are verified at once: parent is
  // 0 and child is 1.
  const boost::json::object& child = report.at("tables").as_array().at(1).as_object();
  EXPECT_EQ(child.at("destination").as_string(), "child");
  EXPECT_EQ(child.at("matchedBy").as_string(), "key");
  EXPECT_EQ(child.at("sourceRows").as_int64(), 3);
  EXPECT_EQ(child.at("differing").as_int64(), 1);
  EXPECT_EQ(child.at("schemaDiffering").as_int64(), 1);
  // One entry is for row 11 and one for the foreign key.
  EXPECT_EQ(child.at("differences").as_array().size(), 2u);
  // parent and big are the two identical tables.
  EXPECT_EQ(report.at("totals").as_object().at("identical").as_int64(), 2);
  const std::string log = readFile(dir / "v.log");
  EXPECT_TRUE(contains(log,
                       "Row with id=11 differs: column \"qty\": source 0.1, destination "
                       "0.30000000000000004\r\n"))
      << log;
  // The re-added constraint has a name given by PostgreSQL, yet it is reported as differing and
  // not as one missing and one extra, so the match does not rest on equal names.
  EXPECT_TRUE(contains(log,
                       "Schema: foreign key \"fk0\" (parent_id) to \"parent\": ON DELETE NO ACTION "
                       "in the destination, CASCADE in the source\r\n"))
      << log;
}

}  // namespace

namespace {

// A destination table that is not there is a difference; a source that cannot be read ends
// the verification with 1, naming the side and the table, and the report says so with the
// tables verified until then.
TEST_F(VerifyOptionTest, AMissingTableDiffersAndAnUnreadableSourceIsAnError) {
  {
    SqliteDb src(dir / "src.db");
    src.exec(
        "CREATE TABLE a (id INTEGER PRIMARY KEY); INSERT INTO a VALUES (1);"
        "CREATE TABLE b (id INTEGER PRIMARY KEY); INSERT INTO b VALUES (1), (2)");
    SqliteDb dst(dir / "dst.db");
    dst.exec("CREATE TABLE a (id INTEGER PRIMARY KEY); INSERT INTO a VALUES (1)");
  }
  const std::string sides =
      sqliteSide("Source", dir / "src.db") + "," + sqliteSide("Destination", dir / "dst.db");
  writeFile(dir / "v.json", "{" + sides +
                                R"(,"Transfers":[{"SourceName":"a","DestinationName":"a"},)"
                                R"({"SourceName":"b","DestinationName":"b"}]})");
  // Table b does not exist in the destination: both of its rows count as missing, and the table
  // itself as one schema object.
  RunResult missing = runPump({"-verify", "-input", dir / "v.json"});
  EXPECT_EQ(missing.status, 3) << missing.output;
  EXPECT_TRUE(contains(missing.output,
                       "Verified \"b\": 0 rows differ, 2 missing, 0 extra; 1 "
                       "schema object missing\n"))
      << missing.output;

  // "gone" is mapped to the existing destination table a, so only reading the source can fail. It
  // comes second, so that a has been verified by the time the error ends the run.
  writeFile(dir / "v.json", "{" + sides +
                                R"(,"Transfers":[{"SourceName":"a","DestinationName":"a"},)"
                                R"({"SourceName":"gone","DestinationName":"a"}]})");
  RunResult r = runPump({"-verify", "-input", dir / "v.json", "-report", dir / "r.json"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(contains(r.output, "Verified \"a\": 1 row identical\n")) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "(source: SQLite database \"" + (dir / "src.db") + "\", table \"gone\")\n"))
      << r.output;
  const boost::json::object report = boost::json::parse(readFile(dir / "r.json")).as_object();
  EXPECT_EQ(report.at("exitStatus").as_int64(), 1);
  // Only the finished table is listed; the failed one appears in the error text instead.
  EXPECT_EQ(report.at("tables").as_array().size(), 1u);
  EXPECT_TRUE(contains(std::string(report.at("error").as_string()), "table \"gone\"")) << r.output;
}

}  // namespace

namespace {

// A whole-database move between two databases of one engine: its view and trigger verify
// identical, and a view dropped by hand is named.
class VerifyObjectsTest : public PumpProjectTest, public ::testing::WithParamInterface<Engine> {};

TEST_P(VerifyObjectsTest, ViewsAndTriggersOfAWholeDatabaseAreCompared) {
  const Engine e = GetParam();
  for (const char* sub : {"from", "to"}) std::filesystem::create_directories(dir / sub);
  Db from(e, dir / "from"), to(e, dir / "to");
  for (Db* db : {&from, &to}) ORV5_REQUIRE_SERVER(*db, db->unavailable());
  // The trigger copies each new id of t into log. PostgreSQL needs a function for the trigger to
  // call, so it is created first.
  const char* trigger =
      e == Engine::SQLite
          ? "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.id); END"
      : e == Engine::MariaDB
          ? "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW INSERT INTO log VALUES (NEW.id)"
          : "CREATE FUNCTION trf() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN INSERT INTO log "
            "VALUES (NEW.id); RETURN NEW; END';\n"
            "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION trf()";
  // The trigger exists before the row is inserted, so log receives one row as well, and the source
  // holds 2 rows in all.
  from.exec(
      "CREATE TABLE t (id int PRIMARY KEY, n int);\nCREATE TABLE log (x int);\n"
      "CREATE VIEW v AS SELECT id, n * 2 AS d FROM t;\n" +
      std::string(trigger) + ";\nINSERT INTO t VALUES (1, 2)");
  const std::string proj = project(from.side("Source"), to.side("Destination"),
                                   oneTransfer("*", "*"), R"({"CREATE_TABLES":"1"})");
  RunResult moved = run(proj);
  ASSERT_EQ(moved.status, 0) << moved.output;
  writeFile(dir / "v.json", proj);
  RunResult same = runPump({"-verify", "-input", dir / "v.json"});
  EXPECT_EQ(same.status, 0) << same.output;
  // The two objects are the view and the trigger. The count is the same for PostgreSQL, so its
  // trigger function is not counted as a third.
  EXPECT_TRUE(contains(same.output, "Verified the database's other objects: 2 objects identical\n"))
      << same.output;
  // VERIFY on a run says the same once the objects are made.
  to.exec("DROP VIEW v");
  // Triggers go with their table, but the PostgreSQL function stays behind and can be dropped only
  // once the trigger that uses it is gone.
  to.exec(e == Engine::PostgreSQL ? "DROP TABLE t, log CASCADE; DROP FUNCTION trf()"
                                  : "DROP TABLE t;\nDROP TABLE log");
  RunResult verified = run(project(from.side("Source"), to.side("Destination"),
                                   oneTransfer("*", "*"), R"({"CREATE_TABLES":"1","VERIFY":"1"})"));
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_TRUE(
      contains(verified.output, "Verified the database's other objects: 2 objects identical\n"))
      << verified.output;
  // log still matches with its single row; a trigger firing while t was loaded would have added a
  // second one.
  EXPECT_TRUE(contains(verified.output, "Verified 2 tables, 2 source rows: 2 identical\n"))
      << verified.output;
  to.exec("DROP VIEW v");
  // v.json still holds the project written before the first check, so this call compares without
  // loading again.
  RunResult dropped = runPump({"-verify", "-input", dir / "v.json", "-v"});
  EXPECT_EQ(dropped.status, 3) << dropped.output;
  EXPECT_TRUE(contains(dropped.output,
                       "Verified the database's other objects: 1 schema object "
                       "missing\nSchema: view \"v\": missing in the destination\n"))
      << dropped.output;
}

// Both ends use the same engine because the text of a view or trigger is written in that engine's
// dialect. CSV has neither and is left out.
INSTANTIATE_TEST_SUITE_P(SameEngine, VerifyObjectsTest,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL, Engine::MariaDB),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return std::string(engineName(info.param));
                         });

}  // namespace
