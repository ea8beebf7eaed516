// The schema of tables the pump creates in MariaDB: a MariaDB database moved whole to
// another one and compared object by object, and the writer driven with the schemas that the
// PostgreSQL and SQLite readers describe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "datapump/connections/connection.h"
#include "tests/support/mariadb.h"
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;
using orv::pump::CheckDef;
using orv::pump::Column;
using orv::pump::ColumnType;
using orv::pump::ForeignKeyAction;
using orv::pump::ForeignKeyDef;
using orv::pump::IndexDef;
using orv::pump::SqlDialect;
using orv::pump::TableSchema;
using orv::pump::TypeDef;

// Each test fills a database, sends it through the pump, and then reads the result back from the
// server as DDL text, catalog rows and the inserts it accepts or refuses. Whole moves go through
// run() with a project built from `create` and `everyTable`. Tests of a foreign schema skip the
// source instead: pumpConnection() opens the pump's own connection, createThroughWriter() hands it
// a hand-built TableSchema, and expectLines() checks what it reported leaving out or renaming.
// `my` is the source in some tests and the destination in others. Each test starts with
// REQUIRE_MARIADB, before any statement reaches the server.
class MariaSchemaTest : public PumpProjectTest {
 protected:
  MariaDatabase my;
  // Passed to project() by the runs below; they start from an empty destination, so the pump has
  // to make the tables itself.
  const std::string create = R"({"CREATE_TABLES":"1"})";
  const std::string everyTable = oneTransfer("*", "*");
};

// A row comes back as one string with its fields joined by '|', here the table's name and then its
// DDL, so the text after the first '|' is the statement. No row gives an empty string. The name is
// put in backquotes because MariaDB accepts those in any SQL mode.
std::string showCreate(MariaDatabase& db, const std::string& table) {
  std::vector<std::string> r = db.rows("SHOW CREATE TABLE `" + table + "`");
  return r.empty() ? "" : r[0].substr(r[0].find('|') + 1);
}

// SHOW CREATE TABLE with the documented differences of a created table taken out: the
// collation the pump gives every table it creates (which makes a json column name the
// collation of its own that it keeps).
std::string normalised(std::string ddl) {
  // The form with '=' is the table option; a column's collation is written with a space and is
  // dealt with below. The replacement text contains neither name, so the search comes to an end.
  for (const std::string from : {"COLLATE=utf8mb4_nopad_bin", "COLLATE=utf8mb4_bin"})
    for (std::size_t at; (at = ddl.find(from)) != std::string::npos;)
      ddl.replace(at, from.size(), "COLLATE=<table's>");
  const std::string json = " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin";
  // Erased wherever it stands, so the two texts agree when only one server prints it. The leading
  // space goes as well: "longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT NULL" becomes
  // "longtext DEFAULT NULL".
  for (std::size_t at; (at = ddl.find(json)) != std::string::npos;) ddl.erase(at, json.size());
  return ddl;
}

// What information_schema says of a table's columns, checks, indexes and foreign keys.
std::vector<std::string> catalog(MariaDatabase& db, const std::string& table) {
  // DATABASE() makes the same queries serve the source and the destination, so the rows can be
  // compared directly. The constraint views name their schema column CONSTRAINT_SCHEMA, which is
  // why those two queries spell out their own condition.
  const std::string where = " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" + table + "'";
  std::vector<std::string> out;
  // Each query but the last, which reads the table's single row, has an ORDER BY. Without it the
  // server may return equal sets in different orders and the vectors would differ.
  for (const std::string& sql :
       {"SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, "
        "GENERATION_EXPRESSION, COLUMN_COMMENT FROM information_schema.COLUMNS" +
            where + " ORDER BY ORDINAL_POSITION",
        "SELECT CONSTRAINT_NAME, LEVEL, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS" +
            std::string(" WHERE CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = '") + table +
            "' ORDER BY CONSTRAINT_NAME",
        "SELECT INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME, SUB_PART, INDEX_TYPE FROM "
        "information_schema.STATISTICS" +
            where + " ORDER BY INDEX_NAME, SEQ_IN_INDEX",
        "SELECT CONSTRAINT_NAME, UNIQUE_CONSTRAINT_NAME, REFERENCED_TABLE_NAME, UPDATE_RULE, "
        "DELETE_RULE FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = "
        "DATABASE() AND TABLE_NAME = '" +
            table + "' ORDER BY CONSTRAINT_NAME",
        "SELECT TABLE_COMMENT FROM information_schema.TABLES" + where}) {
    for (auto& row : db.rows(sql)) out.push_back(row);
    // Closes each query's rows, even when there are none, so the result always holds five of
    // these. A row that moved from one section to the next then shows up as a difference.
    out.push_back("--");
  }
  return out;
}

// The statements the server ran that start with `prefix` and name `needle`, from its general
// log (switched on by the test for the run it watches).
int loggedStatements(MariaDatabase& db, const std::string& prefix, const std::string& needle) {
  // Both arguments go into a LIKE pattern: a '%' inside `needle` stands for any text and '_' for
  // any one character, and a single quote would end the literal. The log belongs to the whole
  // server, not to `db`, so `needle` has to be a name that only the watched run uses.
  return std::stoi(
      db.scalar("SELECT COUNT(*) FROM mysql.general_log WHERE command_type = 'Query' AND "
                "CONVERT(argument USING utf8mb4) LIKE '" +
                prefix + "%" + needle + "%'"));
}

// The pump's own MariaDB connection to `db`, for driving its writer with a schema as another
// engine's reader describes it.
std::unique_ptr<orv::pump::Connection> pumpConnection(const MariaDatabase& db) {
  auto c = orv::pump::connectionFactory().makeConnection(orv::pump::ConnectionType::MariaDB);
  // ORV5_TEST_MARIADB must be set, since a string cannot be built from a null pointer. It holds
  // words of the form key=value separated by blanks, so a value cannot contain a blank.
  std::istringstream in(std::getenv("ORV5_TEST_MARIADB"));
  for (std::string kv; in >> kv;) {
    // Splits at the first '=', so a value may hold more of them: "password=a=b" gives "password"
    // and "a=b". Words with other keys than the four below are passed over.
    const std::string k = kv.substr(0, kv.find('=')), v = kv.substr(kv.find('=') + 1);
    if (k == "host") c->settings().host = v;
    if (k == "user") c->settings().userName = v;
    if (k == "password") c->settings().password = v;
    if (k == "port") c->settings().keywords.setValue("port", v);
  }
  // The database is the one the test made, whatever the variable says, and it has to be in the
  // settings before connect() uses them.
  c->settings().database = db.name();
  c->connect();
  return c;
}

// A MariaDB database with every kind of object a table can have.
constexpr const char* kFixture = R"(CREATE TABLE parent (
  id int NOT NULL AUTO_INCREMENT,
  code char(3) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_parent_code (code)
) COMMENT='the parents'' table';
CREATE TABLE child (
  id int unsigned NOT NULL AUTO_INCREMENT COMMENT 'numbered',
  parent_id int DEFAULT NULL,
  other_id int DEFAULT NULL,
  tiny tinyint DEFAULT 3,
  small smallint unsigned DEFAULT NULL,
  med mediumint DEFAULT NULL,
  big bigint unsigned DEFAULT NULL,
  flag bit(1) DEFAULT NULL,
  ok boolean NOT NULL DEFAULT 1,
  padded char(4) DEFAULT NULL,
  mood enum('happy','it''s','back\\slash','a,b') NOT NULL DEFAULT 'happy',
  tags set('x','y''s','z') DEFAULT NULL,
  doc json DEFAULT NULL,
  qty int DEFAULT NULL COMMENT 'how many' CHECK (qty >= 0),
  twice int GENERATED ALWAYS AS (qty * 2) VIRTUAL,
  thrice bigint GENERATED ALWAYS AS (qty * 3) STORED,
  note varchar(100) DEFAULT NULL,
  PRIMARY KEY (id),
  KEY idx_note (note(10)),
  UNIQUE KEY uq_note (note(20), qty),
  KEY idx_fk_parent (parent_id),
  KEY Small_Med (small, med),
  FULLTEXT KEY ft_note (padded),
  CONSTRAINT fk_child_parent FOREIGN KEY (parent_id) REFERENCES parent (id)
    ON DELETE CASCADE ON UPDATE SET NULL,
  CONSTRAINT fk_child_other FOREIGN KEY (other_id) REFERENCES parent (id),
  CONSTRAINT small_range CHECK (small between 0 and 500 or small is null)
) COMMENT='children';
INSERT INTO parent (code) VALUES ('abc'), ('de');
INSERT INTO child (parent_id, other_id, tiny, small, med, big, flag, ok, padded, mood, tags,
  doc, qty) VALUES
  (1, 1, -128, 500, -8388608, 18446744073709551615, 1, 0, 'ab', 'it''s', 'x,y''s', '{"a": 1}', 4),
  (2, NULL, 127, 0, 8388607, 0, 0, 1, NULL, 'back\\slash', '', NULL, NULL),
  (NULL, 1, NULL, NULL, NULL, NULL, NULL, 1, 'abcd', 'a,b', 'z', '[]', 0))";

TEST_F(MariaSchemaTest, SameEngineMoveKeepsEveryObject) {
  REQUIRE_MARIADB(my);
  my.exec(kFixture);
  // A second database on the same server, so the source stays untouched and can be compared with
  // the copy afterwards.
  MariaDatabase other;
  // Foreign keys go in one ALTER TABLE per table: the server's general log shows it.
  my.exec(
      "SET GLOBAL log_output = 'TABLE';\nTRUNCATE TABLE mysql.general_log;\n"
      "SET GLOBAL general_log = 1");
  RunResult r = run(project(my.side("Source"), other.side("Destination"), everyTable, create));
  // Switched off straight after the run, so the log holds the run's statements and not the
  // comparisons that follow.
  my.exec("SET GLOBAL general_log = 0");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(contains(r.output, "Left out")) << r.output;
  // The two counts work together. This one finds a single statement naming both keys; the next
  // finds that only one statement adds any key of child. One ALTER TABLE per key would give 0 here
  // and 2 there.
  EXPECT_EQ(loggedStatements(my, "ALTER TABLE", "fk_child_other%fk_child_parent"), 1);
  EXPECT_EQ(loggedStatements(my, "ALTER TABLE", "ADD CONSTRAINT \"fk_child_"), 1);

  // normalised() leaves the AUTO_INCREMENT= option in the text, so the next number to be given
  // must match as well: 3 for parent and 4 for child.
  for (const std::string table : {"parent", "child"}) {
    EXPECT_EQ(normalised(showCreate(other, table)), normalised(showCreate(my, table))) << table;
    EXPECT_EQ(catalog(other, table), catalog(my, table)) << table;
  }
  // A bit column comes back as a raw byte; adding 0 turns it into a readable number. The fixture's
  // values sit at the ends of their types: -128 and 127 for tiny, -8388608 and 8388607 for med,
  // and 18446744073709551615 for big, which fits only an unsigned bigint.
  const std::string rows =
      "SELECT id, parent_id, other_id, tiny, small, med, big, flag + 0, ok, padded, mood, tags, "
      "doc, qty, twice, thrice FROM child ORDER BY id";
  EXPECT_EQ(other.rows(rows), my.rows(rows));
  // Two empty results would also be equal, so the count shows that the rows really arrived.
  ASSERT_EQ(other.rows(rows).size(), 3u);

  // The numbering goes on past the loaded values; the keys and checks hold.
  other.exec("INSERT INTO child (qty) VALUES (9)");
  // The loaded rows have the ids 1 to 3. A counter left at its start would make the insert collide
  // with row 1.
  EXPECT_EQ(other.scalar("SELECT MAX(id) FROM child"), "4");
  EXPECT_EQ(other.scalar("SELECT twice FROM child WHERE id = 4"), "18");
  // Each of these inserts breaks one rule and leaves the other columns to their defaults: qty
  // below 0, small one past its upper limit of 500, a mood outside the enum, and a parent that
  // does not exist. The enum case depends on strict SQL mode; without it MariaDB stores a blank
  // value and only warns.
  EXPECT_THROW(other.exec("INSERT INTO child (qty) VALUES (-1)"), std::runtime_error);
  EXPECT_THROW(other.exec("INSERT INTO child (small) VALUES (501)"), std::runtime_error);
  EXPECT_THROW(other.exec("INSERT INTO child (mood) VALUES ('sad')"), std::runtime_error);
  EXPECT_THROW(other.exec("INSERT INTO child (parent_id) VALUES (7)"), std::runtime_error);
  // Only child row 2 points at parent 2, and only through fk_child_parent, so the delete cascades
  // to it. Parent 1 could not be used here: row 3 holds it through fk_child_other, which has no
  // action and so refuses the delete.
  other.exec("DELETE FROM parent WHERE id = 2");
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM child WHERE parent_id = 2"), "0");
}

// The reader describes what the other engines' writers need: sizes, sign, padding, the
// values of ENUM and SET exactly, generation, comments, checks but the json column's own,
// and key actions.
TEST_F(MariaSchemaTest, ReaderDescribesEveryObject) {
  REQUIRE_MARIADB(my);
  my.exec(kFixture);
  my.exec("CREATE TABLE odd (e enum('a\\nb', 'tab\there', 'q''q', 'back\\\\', ''))");
  auto c = pumpConnection(my);
  auto reader = c->openReader("child", {});
  const TableSchema* s = reader->schema();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->dialect, SqlDialect::MariaDB);
  EXPECT_EQ(s->comment, "children");
  std::vector<std::string> got;
  // Folds each column into one string, so a single comparison covers all of them and a failure
  // prints the whole table. The parts are name, bytes, "u" for unsigned, the flags, the values in
  // brackets, the generation expression and the comment.
  for (const Column& col : reader->columns()) {
    std::string values;
    for (const auto& v : col.enumValues) values += "[" + v + "]";
    got.push_back(col.name + " " + std::to_string(col.intBytes) + (col.isUnsigned ? "u" : "") +
                  (col.fixedLength ? " fixed" : "") + (col.enumSet ? " set" : "") + values +
                  (col.generated.empty() ? "" : " as " + col.generated) +
                  (col.generatedStored ? " stored" : "") +
                  (col.comment.empty() ? "" : " '" + col.comment + "'"));
  }
  // A size of 0 means that the column is not described as a sized integer, as with flag, a bit(1).
  // med takes three bytes in MariaDB but is expected as 4. Expressions come with names in double
  // quotes, not in MariaDB's backquotes.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "id 4u 'numbered'", "parent_id 4", "other_id 4", "tiny 1", "small 2u", "med 4",
                     "big 8u", "flag 0", "ok 1", "padded 0 fixed",
                     "mood 0[happy][it's][back\\slash][a,b]", "tags 0 set[x][y's][z]", "doc 0",
                     "qty 4 'how many'", "twice 4 as \"qty\" * 2", "thrice 8 as \"qty\" * 3 stored",
                     "note 0"}));
  std::vector<std::string> prefixed;
  // Keeps only the indexes with a prefix length and shows the first length and how many entries
  // the list has. uq_note covers note(20) and the whole of qty, yet the expected "20/1" has one
  // entry: a whole column after the last prefixed one gets none.
  for (const auto& ix : s->indexes)
    if (ix.prefixed())
      prefixed.push_back(ix.name + (ix.unique ? " unique" : "") + " " +
                         std::to_string(ix.prefixes[0]) + "/" + std::to_string(ix.prefixes.size()));
  EXPECT_EQ(prefixed, (std::vector<std::string>{"uq_note unique 20/1", "idx_note 10/1"}));
  std::vector<std::string> checks;
  for (const auto& ck : s->checks) checks.push_back(ck.name + ": " + ck.expression);
  // The check written on the qty column has no name of its own and goes by the column's. The
  // second is a table constraint and keeps the name it was given.
  EXPECT_EQ(checks, (std::vector<std::string>{"qty: \"qty\" >= 0",
                                              "small_range: \"small\" between 0 and 500 or "
                                              "\"small\" is null"}));
  // Stops the test before the indexing below could run past the end. The keys are expected in
  // order of name, not of declaration, so fk_child_other is at 0. It was declared without actions,
  // which reads as Restrict.
  ASSERT_EQ(s->foreignKeys.size(), 2u);
  EXPECT_EQ(s->foreignKeys[0].onDelete, ForeignKeyAction::Restrict);
  EXPECT_EQ(s->foreignKeys[1].name, "fk_child_parent");
  EXPECT_EQ(s->foreignKeys[1].onDelete, ForeignKeyAction::Cascade);
  EXPECT_EQ(s->foreignKeys[1].onUpdate, ForeignKeyAction::SetNull);
  // The first reader is let go before another is opened on the same connection. `s` came from that
  // reader and must not be used after this.
  reader.reset();
  auto odd = c->openReader("odd", {});
  EXPECT_EQ(odd->columns()[0].enumValues,
            (std::vector<std::string>{"a\nb", "tab\there", "q'q", "back\\", ""}));
}

// A key the destination refuses is named on its own line; the table's other keys arrive.
TEST_F(MariaSchemaTest, ARefusedForeignKeyLeavesItsSiblings) {
  REQUIRE_MARIADB(my);
  // With foreign_key_checks off, the source accepts a row of c whose b is 5, though p holds only
  // 1. The source therefore has a key that its own data breaks, and the destination cannot add
  // fk_b once the row is loaded. The values of a and d are 1, so fk_a and fk_d can be added.
  my.exec(
      "CREATE TABLE p (id int PRIMARY KEY);\n"
      "CREATE TABLE c (id int PRIMARY KEY, a int, b int, d int,"
      " CONSTRAINT fk_a FOREIGN KEY (a) REFERENCES p (id),"
      " CONSTRAINT fk_b FOREIGN KEY (b) REFERENCES p (id) ON DELETE SET NULL,"
      " CONSTRAINT fk_d FOREIGN KEY (d) REFERENCES p (id) ON UPDATE CASCADE);\n"
      "INSERT INTO p VALUES (1);\n"
      "SET foreign_key_checks = 0;\n"
      "INSERT INTO c VALUES (1, 1, 5, 1);\n"
      "SET foreign_key_checks = 1");
  MariaDatabase other;
  RunResult r = run(project(my.side("Source"), other.side("Destination"), everyTable, create));
  // A refused key is reported but does not make the run fail.
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Left out of \"c\": foreign key \"fk_b\" (\"b\") references \"p\" (\"id\"): "
                       "Cannot add or update a child row"))
      << r.output;
  EXPECT_FALSE(contains(r.output, "\"fk_a\"")) << r.output;
  // fk_b is missing and the other two have kept their actions. The catalog gives RESTRICT for an
  // action that was not declared.
  EXPECT_EQ(other.rows("SELECT CONSTRAINT_NAME, UPDATE_RULE, DELETE_RULE FROM "
                       "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = "
                       "DATABASE() ORDER BY 1"),
            (std::vector<std::string>{"fk_a|RESTRICT|RESTRICT", "fk_d|CASCADE|RESTRICT"}));
  // The row that breaks fk_b is still loaded: the key is given up, not the data.
  EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM c"), "1");
}

// Creates `table` through the writer (no rows) and returns the lines of what it left out,
// the foreign keys' included (`keys`: add them now).
std::vector<std::string> createThroughWriter(orv::pump::Connection& c, const std::string& table,
                                             const std::vector<Column>& columns,
                                             const TableSchema& schema, bool keys = true) {
  orv::pump::WriteOptions options;
  options.createTables = true;
  // The options hold only a pointer, so the schema must outlive the writer. It does here, because
  // the writer ends with this function.
  options.schema = &schema;
  auto w = c.openWriter(table, columns, options);
  // The report is taken once after opening and again after the commit, so what is noted at either
  // stage gets into the result. expectLines() compares counts, so a line delivered twice would
  // fail the test.
  std::vector<std::string> lines = w->report().takeLeftOut();
  w->finish();
  w->commit();
  for (auto& l : w->report().takeLeftOut()) lines.push_back(l);
  for (auto& l : w->report().takeRenamed()) lines.push_back(l);
  // Keys are added through the connection, not the writer, and after the commit, when the new
  // table and the ones it refers to exist. Keys that are refused or renamed come back as lines
  // too.
  if (keys)
    for (auto& l : c.addForeignKeys()) lines.push_back(l);
  return lines;
}

// intBytes of 0 says that the source gave no integer size; the writer is expected to make a bigint
// of such an Int. Length, flags and type names are set by the caller afterwards.
Column column(const std::string& name, ColumnType type, int intBytes = 0) {
  Column c;
  c.name = name;
  c.type = type;
  c.intBytes = intBytes;
  return c;
}

// `want` holds the beginnings of lines: rfind(w, 0) looks at position 0 only, so it is a
// starts-with test. An expectation can thus stop before a reason worded by the server. Order does
// not matter, but the counts must agree, so a line nobody expected is a failure.
void expectLines(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  for (const auto& w : want)
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(w, 0) == 0; }))
        << "no line starting " << w << " among:\n"
        << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.size(), want.size()) << ::testing::PrintToString(lines);
}

// A PostgreSQL table with an enum type, a domain, checks the carried language holds and
// one it does not, generated columns, numbering off the key, expression and partial indexes,
// index names that clash in MariaDB, foreign key actions MariaDB lacks, and comments.
TEST_F(MariaSchemaTest, PostgresSchemaBecomesMariaDbObjects) {
  REQUIRE_MARIADB(my);
  auto c = pumpConnection(my);
  // Made first because fk_cust and fk_cust2 refer to it. Its id is 8 bytes wide like the columns
  // that point at it, as InnoDB requires integer key columns to have the same size.
  TableSchema customers;
  customers.dialect = SqlDialect::PostgreSQL;
  customers.primaryKey = {"id"};
  ASSERT_TRUE(
      createThroughWriter(*c, "customers", {column("id", ColumnType::Int, 8)}, customers).empty());

  // The assignments below go by position, so a column added in the middle shifts them: 0 is id, 1
  // qty, 3 code, 4 mood, 5 price, 6 total, 7 big, 8 seq and 12 email.
  std::vector<Column> cols = {
      column("id", ColumnType::Int, 4),    column("qty", ColumnType::Int, 2),
      column("flag", ColumnType::Bool),    column("code", ColumnType::Text),
      column("mood", ColumnType::Text),    column("price", ColumnType::Numeric),
      column("total", ColumnType::Int, 8), column("big", ColumnType::Bool),
      column("seq", ColumnType::Int, 8),   column("cust", ColumnType::Int, 8),
      column("cust2", ColumnType::Int, 8), column("lost", ColumnType::Int, 8),
      column("email", ColumnType::Text)};
  cols[0].autoIncrement = true;
  cols[1].notNull = true;
  cols[1].comment = "it's how many";
  cols[3].length = 3;
  cols[3].fixedLength = true;
  // The type name is matched with an entry of s.types, which supplies the rest. The column is
  // plain Text here and becomes an enum only through that entry.
  cols[4].typeName = "mood";
  cols[5].typeName = "price_d";
  cols[5].precision = 8;
  cols[5].scale = 2;
  // The two generated columns cover both outcomes: the arithmetic on qty is expected to be left
  // out, so total arrives as an ordinary bigint, while the comparison for big is carried over.
  cols[6].generated = "qty * 2";
  cols[6].generatedStored = true;
  cols[7].generated = "qty > 5";
  cols[7].generatedStored = true;
  cols[8].autoIncrement = true;
  cols[12].typeName = "email_d";
  TableSchema s;
  s.dialect = SqlDialect::PostgreSQL;
  s.primaryKey = {"id"};
  s.comment = "Orders' table";
  // A domain passes its properties on to the column that uses it. price_d's `true` makes price NOT
  // NULL though the column does not ask for it, and email_d's base type gives email its
  // varchar(40). VALUE in a check stands for the column, so "VALUE > 0" becomes a check that price
  // is above 0. The check with round() is the one expected to be left out.
  s.types = {TypeDef{"mood", {"happy", "it's", "back\\slash"}, "", false, "", {}},
             TypeDef{"price_d",
                     {},
                     "numeric(8,2)",
                     true,
                     "",
                     {CheckDef{"price_positive", "VALUE > 0"},
                      CheckDef{"price_round", "round(VALUE) = VALUE"}}},
             TypeDef{"email_d",
                     {},
                     "character varying(40)",
                     false,
                     "",
                     {CheckDef{"email_at", "VALUE LIKE '%@%'"}}}};
  s.checks = {CheckDef{"qty_range", "qty BETWEEN 1 AND 100"}, CheckDef{"qty_even", "qty % 2 = 0"}};
  // Idx_qty and idx_qty are two names in PostgreSQL, but MariaDB compares index names without
  // regard to case. The first keeps its name and the second is expected as idx_qty_2.
  s.indexes = {IndexDef{"Idx_qty", false, {"qty"}, false, {}, "", {}},
               IndexDef{"idx_qty", false, {"qty", "flag"}, false, {}, "", {}},
               IndexDef{"uq_code", true, {"code"}, false, {}, "", {}},
               IndexDef{"orders_lower", false, {""}, false, {"lower(code)"}, "", {}},
               IndexDef{"orders_open", false, {"qty"}, false, {}, "flag", {}}};
  // In each entry the delete action comes before the update action, and the two flags after them
  // are reported as DEFERRABLE INITIALLY DEFERRED. fk_cust loses its update action and its
  // deferral but is still added; fk_cust2 needs no change; fk_lost refers to a table that does not
  // exist and is refused.
  s.foreignKeys = {ForeignKeyDef{"fk_cust",
                                 {"cust"},
                                 "customers",
                                 {"id"},
                                 ForeignKeyAction::Cascade,
                                 ForeignKeyAction::SetDefault,
                                 true,
                                 true},
                   ForeignKeyDef{"fk_cust2",
                                 {"cust2"},
                                 "customers",
                                 {"id"},
                                 ForeignKeyAction::SetNull,
                                 ForeignKeyAction::Restrict,
                                 false,
                                 false},
                   ForeignKeyDef{"fk_lost",
                                 {"lost"},
                                 "nowhere",
                                 {"id"},
                                 ForeignKeyAction::NoAction,
                                 ForeignKeyAction::NoAction,
                                 false,
                                 false}};
  std::vector<std::string> lines = createThroughWriter(*c, "orders", cols, s);
  expectLines(lines, {
                         "Left out of \"orders\": generation of column \"total\": ",
                         "Left out of \"orders\": numbering of column \"seq\": MariaDB numbers "
                         "only a column that leads the primary key",
                         "Left out of \"orders\": check \"price_round\" of domain \"price_d\" on "
                         "column \"price\": ",
                         "Left out of \"orders\": check \"qty_even\": ",
                         "Renamed in \"orders\": index \"idx_qty\": another index of the "
                         "table has it; built as \"idx_qty_2\"",
                         "Left out of \"orders\": index \"orders_lower\": MariaDB has no indexes "
                         "over expressions",
                         "Left out of \"orders\": index \"orders_open\": MariaDB has no partial "
                         "indexes (WHERE flag)",
                         "Left out of \"orders\": ON UPDATE SET DEFAULT of foreign key \"fk_cust\"",
                         "Left out of \"orders\": DEFERRABLE INITIALLY DEFERRED of foreign key "
                         "\"fk_cust\"",
                         "Left out of \"orders\": foreign key \"fk_lost\" (\"lost\") references "
                         "\"nowhere\" (\"id\"): ",
                     });

  const std::string ddl = showCreate(my, "orders");
  // The comma after CASCADE and SET NULL is part of the test: it shows that the key ends there,
  // with no ON UPDATE clause put in place of the one left out. The four backslashes in the mood
  // line are two in the DDL, which is one in the value.
  for (const std::string part : {
           "\"id\" int(11) NOT NULL AUTO_INCREMENT",
           "\"qty\" smallint(6) NOT NULL COMMENT 'it''s how many'",
           "\"flag\" tinyint(1) DEFAULT NULL",
           "\"code\" char(3) DEFAULT NULL",
           "\"mood\" enum('happy','it''s','back\\\\slash') DEFAULT NULL",
           "\"price\" decimal(8,2) NOT NULL CHECK (\"price\" > 0)",
           "\"total\" bigint(20) DEFAULT NULL",
           "\"big\" tinyint(1) GENERATED ALWAYS AS (\"qty\" > 5) STORED",
           "\"seq\" bigint(20) DEFAULT NULL",
           "\"email\" varchar(40) DEFAULT NULL CHECK (\"email\" like '%@%')",
           "UNIQUE KEY \"uq_code\" (\"code\")",
           "KEY \"Idx_qty\" (\"qty\")",
           "KEY \"idx_qty_2\" (\"qty\",\"flag\")",
           "CONSTRAINT \"fk_cust\" FOREIGN KEY (\"cust\") REFERENCES \"customers\" (\"id\") ON "
           "DELETE "
           "CASCADE,",
           "CONSTRAINT \"fk_cust2\" FOREIGN KEY (\"cust2\") REFERENCES \"customers\" (\"id\") ON "
           "DELETE "
           "SET NULL,",
           "CONSTRAINT \"qty_range\" CHECK (\"qty\" between 1 and 100)",
           "COMMENT='Orders'' table'",
       })
    EXPECT_TRUE(contains(ddl, part)) << part << "\n" << ddl;
  EXPECT_FALSE(contains(ddl, "fk_lost")) << ddl;

  // Foreign key names are the database's in MariaDB, the table's in PostgreSQL.
  TableSchema returns;
  // orders already has an fk_cust in this database, so the same name in another table must clash.
  returns.dialect = SqlDialect::PostgreSQL;
  returns.foreignKeys = {ForeignKeyDef{"fk_cust",
                                       {"cust"},
                                       "customers",
                                       {"id"},
                                       ForeignKeyAction::NoAction,
                                       ForeignKeyAction::NoAction,
                                       false,
                                       false}};
  expectLines(createThroughWriter(*c, "returns", {column("cust", ColumnType::Int, 8)}, returns),
              {"Renamed in \"returns\": foreign key \"fk_cust\": another foreign key of "
               "the database has it; added as \"fk_cust_2\""});
  EXPECT_TRUE(contains(showCreate(my, "returns"), "CONSTRAINT \"fk_cust_2\" FOREIGN KEY"))
      << showCreate(my, "returns");

  // The enum's values are exact, the domain's check holds, the generated column computes.
  my.exec("INSERT INTO orders (qty, mood, price) VALUES (7, 'it''s', 1.5)");
  // Four backslashes here are two in the SQL and one in the stored value, the one backslash that
  // the row expected below has.
  my.exec("INSERT INTO orders (qty, mood, price) VALUES (8, 'back\\\\slash', 2)");
  // big is 1 in both rows because 7 and 8 are above 5.
  EXPECT_EQ(my.rows("SELECT id, mood, big FROM orders ORDER BY id"),
            (std::vector<std::string>{"1|it's|1", "2|back\\slash|1"}));
  // The refused inserts give valid values for the other columns they fill, so only the rule under
  // test can stop them: the enum here, then price_positive with -1, then email_at with a text
  // without '@'.
  EXPECT_THROW(my.exec("INSERT INTO orders (qty, mood, price) VALUES (7, 'sad', 1)"),
               std::runtime_error);
  EXPECT_THROW(my.exec("INSERT INTO orders (qty, price) VALUES (7, -1)"), std::runtime_error);
  EXPECT_THROW(my.exec("INSERT INTO orders (qty, price, email) VALUES (7, 1, 'x')"),
               std::runtime_error);
}

// A SQLite table: its char(n) keeps its blanks, so it becomes a varchar(n); an integer
// without a size is a bigint; a check in the carried language arrives.
TEST_F(MariaSchemaTest, SqliteSchemaBecomesMariaDbObjects) {
  REQUIRE_MARIADB(my);
  auto c = pumpConnection(my);
  // id has no integer size and n has one byte, which are expected as bigint and tinyint.
  std::vector<Column> cols = {column("id", ColumnType::Int), column("name", ColumnType::Text),
                              column("n", ColumnType::Int, 1)};
  cols[0].autoIncrement = true;
  cols[1].length = 5;
  cols[1].fixedLength = true;
  TableSchema s;
  s.dialect = SqlDialect::SQLite;
  s.primaryKey = {"id"};
  s.checks = {CheckDef{"", "n IN (1, 2) AND name <> ''"}};
  s.comment = "";
  // No lines at all: nothing in this schema is left out or renamed, the check included.
  EXPECT_TRUE(createThroughWriter(*c, "t", cols, s).empty());
  const std::string ddl = showCreate(my, "t");
  // The check is compared in the server's own spelling, with lower-case keywords and no blank
  // inside the list.
  for (const std::string part :
       {"\"id\" bigint(20) NOT NULL AUTO_INCREMENT", "\"name\" varchar(5) DEFAULT NULL",
        "\"n\" tinyint(4) DEFAULT NULL", "CHECK (\"n\" in (1,2) and \"name\" <> '')"})
    EXPECT_TRUE(contains(ddl, part)) << part << "\n" << ddl;
  // The trailing blank is the point. A char(5) would drop it on reading, giving "[ab]"; the
  // brackets make the difference visible.
  my.exec("INSERT INTO t (name, n) VALUES ('ab ', 1)");
  EXPECT_EQ(my.scalar("SELECT CONCAT('[', name, ']') FROM t"), "[ab ]");
  EXPECT_THROW(my.exec("INSERT INTO t (name, n) VALUES ('x', 3)"), std::runtime_error);
}

// What the PostgreSQL and SQLite readers give today arrives: integer sizes, index names,
// numbering that goes on past the loaded rows, foreign keys.
TEST_F(MariaSchemaTest, TablesFromPostgresAndSqliteKeepNamesSizesAndNumbering) {
  REQUIRE_MARIADB(my);
  PgDatabase pg;
  REQUIRE_PG(pg);
  // The two tables number their keys in PostgreSQL's two ways, an identity column and a serial.
  // Both must become AUTO_INCREMENT.
  pg.exec(
      "CREATE TABLE city (city_id integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
      "name varchar(20));\n"
      "CREATE TABLE address (address_id serial PRIMARY KEY, city_id integer NOT NULL "
      "REFERENCES city (city_id) ON DELETE RESTRICT, floor smallint);\n"
      "CREATE INDEX idx_fk_city_id ON address (city_id);\n"
      "INSERT INTO city (name) VALUES ('a'), ('b');\n"
      "INSERT INTO address (city_id, floor) VALUES (1, 1), (2, 2), (2, 3)");
  RunResult r = run(project(pgSide("Source", pg), my.side("Destination"), everyTable, create));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string ddl = showCreate(my, "address");
  for (const std::string part :
       {"\"address_id\" int(11) NOT NULL AUTO_INCREMENT", "\"city_id\" int(11) NOT NULL",
        "\"floor\" smallint(6) DEFAULT NULL", "KEY \"idx_fk_city_id\" (\"city_id\")",
        "FOREIGN KEY (\"city_id\") REFERENCES \"city\" (\"city_id\")"})
    EXPECT_TRUE(contains(ddl, part)) << part << "\n" << ddl;
  // address was loaded with three rows and city with two, so the next numbers are 4 and 3. The
  // insert names city 1, which exists, to satisfy the foreign key.
  my.exec("INSERT INTO address (city_id) VALUES (1)");
  EXPECT_EQ(my.scalar("SELECT MAX(address_id) FROM address"), "4");
  my.exec("INSERT INTO city (name) VALUES ('c')");
  EXPECT_EQ(my.scalar("SELECT MAX(city_id) FROM city"), "3");

  {
    // The block closes the test's own handle on the file before the pump opens it.
    SqliteDb lite(dir / "s.db");
    lite.exec(
        "CREATE TABLE artist (ArtistId INTEGER PRIMARY KEY AUTOINCREMENT, Name NVARCHAR(120));"
        "CREATE TABLE album (AlbumId INTEGER PRIMARY KEY, ArtistId INTEGER NOT NULL "
        "REFERENCES artist (ArtistId));"
        "CREATE INDEX IFK_AlbumArtistId ON album (ArtistId);"
        "INSERT INTO artist (Name) VALUES ('a'), ('b');"
        "INSERT INTO album VALUES (10, 2)");
  }
  // A fresh database keeps these tables apart from those the PostgreSQL run left in `my`.
  MariaDatabase other;
  r = run(
      project(sqliteSide("Source", dir / "s.db"), other.side("Destination"), everyTable, create));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(showCreate(other, "album"), "KEY \"IFK_AlbumArtistId\" (\"ArtistId\")"))
      << showCreate(other, "album");
  // The id 11 is free and artist 9 does not exist, so only the foreign key can refuse this row.
  // That shows that the key, which has no name in the source, was created.
  EXPECT_THROW(other.exec("INSERT INTO album VALUES (11, 9)"), std::runtime_error);
}

// Only MariaDB indexes the first characters of a value. Elsewhere such an index is made
// over the whole values, which serves the same lookups; a unique one is left out, since over
// the whole values it would let in rows the source refuses.
TEST_F(MariaSchemaTest, PrefixIndexesElsewhereCoverWholeValuesAndUniqueOnesAreLeftOut) {
  REQUIRE_MARIADB(my);
  // Both indexes lie on the same column and differ only in being unique and in length, so the
  // different outcomes below come from uniqueness.
  my.exec(
      "CREATE TABLE t (id int PRIMARY KEY, note varchar(100), KEY idx_note (note(10)), "
      "UNIQUE KEY uq_note (note(20)));\nINSERT INTO t VALUES (1, 'abc'), (2, NULL)");
  RunResult r =
      run(project(my.side("Source"), sqliteSide("Destination", dir / "t.db"), everyTable, create));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "Left out of \"t\": unique index \"uq_note\" (\"note\"(20)): it is unique "
                       "over the first characters of its values, which only MariaDB can say of "
                       "an index"))
      << r.output;
  SqliteDb lite(dir / "t.db");
  // Origin 'c' means made by CREATE INDEX, which keeps out indexes that SQLite builds for its own
  // constraints. That idx_note stands alone shows that uq_note was not built as an ordinary index
  // either.
  EXPECT_EQ(lite.rows("SELECT name FROM pragma_index_list('t') WHERE origin = 'c'"),
            (std::vector<std::string>{"idx_note"}));
  EXPECT_EQ(lite.scalar("SELECT group_concat(name) FROM pragma_index_info('idx_note')"), "note");
}

}  // namespace
