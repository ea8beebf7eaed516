// Tables the pump creates in SQLite carry the source's schema: moved from SQLite by the
// real orv5_datapump and compared object by object with the source's catalog, written from
// schemas of the other engines' dialects, and the objects SQLite refuses or cannot express
// left out with a log line each.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "datapump/connections/connection.h"
#include "datapump/connections/schema_expression.h"
#include "datapump/connections/sqlite/schema.h"
#include "tests/support/mariadb.h"
#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace {

using namespace orv::test;
using orv::pump::SqlDialect;

class SqliteSchemaTest : public PumpProjectTest {
 protected:
  const std::string create = R"({"CREATE_TABLES":"1"})";

  // Moves all tables of one SQLite file to another with the pump itself, creating them on the way.
  // The result holds the output, where the parts left out are named.
  RunResult move(const std::string& from, const std::string& to) {
    return run(project(sqliteSide("Source", from), sqliteSide("Destination", to),
                       oneTransfer("*", "*"), create));
  }
};

std::vector<std::string> schemaSql(SqliteDb& db) {
  // Indexes SQLite makes by itself for UNIQUE and PRIMARY KEY have no SQL text and drop out here,
  // as do its own tables such as sqlite_sequence. The underscore is escaped because LIKE would
  // otherwise take it for any character.
  return db.rows(
      "SELECT type || ' ' || name || ': ' || sql FROM sqlite_schema WHERE sql IS NOT NULL "
      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
}

// What the pragmas say of a table, its keys and its indexes, the declared types apart.
std::vector<std::string> catalog(SqliteDb& db, const std::string& table) {
  std::vector<std::string> out;
  auto add = [&](const std::string& sql) {
    for (auto& row : db.rows(sql)) out.push_back(row);
  };
  const std::string t = "'" + table + "'";
  // table_xinfo is used because table_info leaves generated columns out. Its hidden value tells
  // them apart: 2 for a virtual column, 3 for a stored one.
  add("SELECT 'column', name, \"notnull\", coalesce(dflt_value, '-'), pk, hidden FROM "
      "pragma_table_xinfo(" +
      t + ")");
  // "to" is NULL when the key names no parent columns, as in "REFERENCES parent", and shows as '-'
  // here.
  add("SELECT 'key', \"table\", \"from\", coalesce(\"to\", '-'), on_update, on_delete FROM "
      "pragma_foreign_key_list(" +
      t + ") ORDER BY \"from\"");
  // An index part's sort order is not carried (IndexDef has none): desc is left out here.
  add("SELECT 'index', il.name, il.\"unique\", il.origin, il.partial, ix.seqno, ix.cid, "
      "coalesce(ix.name, '-'), ix.coll FROM pragma_index_list(" +
      t +
      ") il, "
      "pragma_index_xinfo(il.name) ix WHERE ix.key ORDER BY il.name, ix.seqno");
  return out;
}

// Every object of a table SQLite knows only from its CREATE text, written with quoting,
// comments and nesting a naive reader would trip over.
constexpr const char* kFixture = R"sql(
CREATE TABLE "odd (name, x)" (
  id INTEGER PRIMARY KEY AUTOINCREMENT, -- numbered; a comment, with (parentheses
  "col, (1)" TEXT NOT NULL CHECK (length("col, (1)") > 0 AND "col, (1)" <> ')'),
  [qty] INTEGER DEFAULT 1 CONSTRAINT qty_nonnegative CHECK (qty >= 0),
  price REAL,
  `total` REAL GENERATED ALWAYS AS (price * qty) STORED,
  label TEXT AS ('#' || id || ' (' || "col, (1)" || ')') VIRTUAL,
  small SMALLINT,
  /* a block comment: CHECK (nothing), "quoted" */
  CONSTRAINT "price, positive" CHECK ((price > 0 AND (price < 1000)) OR price IS NULL)
);
CREATE TABLE parent (pid INTEGER PRIMARY KEY, code TEXT UNIQUE);
CREATE TABLE child (
  cid INTEGER NOT NULL,
  pid INTEGER REFERENCES parent ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  code TEXT,
  note TEXT,
  CONSTRAINT child_code FOREIGN KEY (code) REFERENCES parent (code)
    ON UPDATE SET NULL ON DELETE RESTRICT DEFERRABLE,
  PRIMARY KEY (cid)
);
CREATE INDEX child_lower_note ON child (lower(note) COLLATE NOCASE, cid DESC);
CREATE UNIQUE INDEX "child note, partial" ON child (note) WHERE note IS NOT NULL AND cid > 10;
INSERT INTO "odd (name, x)" (id, "col, (1)", qty, price, small) VALUES
  (1, 'a', 2, 1.5, 7), (2, 'b)', 0, NULL, -3), (5, 'c', 3, 999, NULL);
INSERT INTO parent VALUES (1, 'p1'), (2, 'p2');
INSERT INTO child VALUES (1, 1, 'p1', 'Note'), (20, 2, 'p2', 'other'), (30, NULL, NULL, NULL);
)sql";

// SQLite to SQLite: every object arrives with the same meaning; the created statements
// differ from the source's only as documented (quoting, column checks written as table
// checks, a rowid key written with AUTOINCREMENT, a key's parent columns named, an index
// part's sort order left out, comments gone).
TEST_F(SqliteSchemaTest, SameEngineMoveKeepsEveryObject) {
  {
    SqliteDb src(dir / "src.db");
    // The script is cut at a semicolon followed by a line break. The semicolon in the comment
    // "numbered; a comment" is followed by a space, so it does not split the first statement.
    for (std::string sql = kFixture; !sql.empty();) {
      std::size_t end = sql.find(";\n");
      src.exec(sql.substr(0, end));
      sql = end == std::string::npos ? "" : sql.substr(end + 2);
    }
  }
  RunResult r = move(dir / "src.db", dir / "dst.db");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(contains(r.output, "Left out")) << r.output;
  SqliteDb src(dir / "src.db"), dst(dir / "dst.db");
  for (const char* table : {"odd (name, x)", "parent", "child"}) {
    auto expected = catalog(src, table), got = catalog(dst, table);
    // The parent's key columns are named in the created key.
    for (auto& row : expected)
      if (row == "key|parent|pid|-|NO ACTION|CASCADE") row = "key|parent|pid|pid|NO ACTION|CASCADE";
    EXPECT_EQ(got, expected) << table;
    EXPECT_EQ(dst.rows("SELECT * FROM \"" + std::string(table) + "\" ORDER BY 1"),
              src.rows("SELECT * FROM \"" + std::string(table) + "\" ORDER BY 1"))
        << table;
  }
  // Names sort by bytes, so "child note, partial" comes before "child_lower_note" (a space is
  // lower than an underscore). Conditions and generation expressions keep the source's own text,
  // while column names, keys and plain index parts are written anew in quotes. SMALLINT becomes
  // INTEGER.
  EXPECT_EQ(
      schemaSql(dst),
      (std::vector<std::string>{
          "table child: CREATE TABLE \"child\" (\"cid\" INTEGER PRIMARY KEY NOT NULL, "
          "\"pid\" INTEGER, \"code\" TEXT, \"note\" TEXT, CONSTRAINT \"child_code\" "
          "FOREIGN KEY (\"code\") REFERENCES \"parent\" (\"code\") ON DELETE RESTRICT ON "
          "UPDATE SET NULL DEFERRABLE INITIALLY IMMEDIATE, FOREIGN KEY (\"pid\") REFERENCES "
          "\"parent\" (\"pid\") ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED)",
          "index child note, partial: CREATE UNIQUE INDEX \"child note, partial\" ON \"child\" "
          "(\"note\") WHERE note IS NOT NULL AND cid > 10",
          "index child_lower_note: CREATE INDEX \"child_lower_note\" ON \"child\" (lower(note) "
          "COLLATE NOCASE, \"cid\")",
          "table odd (name, x): CREATE TABLE \"odd (name, x)\" (\"id\" INTEGER PRIMARY KEY "
          "AUTOINCREMENT, \"col, (1)\" TEXT NOT NULL, \"qty\" INTEGER DEFAULT 1, \"price\" REAL, "
          "\"total\" REAL GENERATED ALWAYS AS (price * qty) STORED, \"label\" TEXT GENERATED "
          "ALWAYS AS ('#' || id || ' (' || \"col, (1)\" || ')') VIRTUAL, \"small\" INTEGER, "
          "CHECK (length(\"col, (1)\") > 0 AND \"col, (1)\" <> ')'), CONSTRAINT "
          "\"qty_nonnegative\" CHECK (qty >= 0), CONSTRAINT \"price, positive\" CHECK ((price > "
          "0 AND (price < 1000)) OR price IS NULL))",
          "table parent: CREATE TABLE \"parent\" (\"pid\" INTEGER PRIMARY KEY, "
          "\"code\" TEXT, UNIQUE (\"code\"))"}));

  // The numbering goes on past the highest loaded key; only the source's AUTOINCREMENT
  // table keeps a sequence.
  EXPECT_EQ(dst.rows("SELECT name, seq FROM sqlite_sequence ORDER BY name"),
            (std::vector<std::string>{"odd (name, x)|5"}));
  // The parent table has no sequence, so SQLite takes the highest key plus one: after 1 and 2
  // comes 3.
  dst.exec("INSERT INTO parent (code) VALUES ('new')");
  EXPECT_EQ(dst.scalar("SELECT max(pid) FROM parent"), "3");
  // Here the sequence stands at 5, the highest loaded id, so the next is 6. The row passes the
  // checks: the text is neither empty nor ")", qty is not negative and price is NULL.
  dst.exec("INSERT INTO \"odd (name, x)\" (\"col, (1)\", qty) VALUES ('new', 1)");
  EXPECT_EQ(dst.scalar("SELECT max(id) FROM \"odd (name, x)\""), "6");
  // The checks hold.
  for (const char* bad : {"INSERT INTO \"odd (name, x)\" (\"col, (1)\", qty) VALUES ('', 1)",
                          "INSERT INTO \"odd (name, x)\" (\"col, (1)\", qty) VALUES (')', 1)",
                          "INSERT INTO \"odd (name, x)\" (\"col, (1)\", qty) VALUES ('x', -1)",
                          "INSERT INTO \"odd (name, x)\" (\"col, (1)\", price) VALUES ('x', 1000)"})
    EXPECT_THROW(dst.exec(bad), std::exception) << bad;
}

// What the reader gives every writer: the model's fields from the pragmas and the CREATE
// texts of the same fixture.
TEST_F(SqliteSchemaTest, ReaderFillsTheSchemaModel) {
  using namespace orv::pump;
  {
    SqliteDb src(dir / "src.db");
    for (std::string sql = kFixture; !sql.empty();) {
      std::size_t end = sql.find(";\n");
      src.exec(sql.substr(0, end));
      sql = end == std::string::npos ? "" : sql.substr(end + 2);
    }
    // A SMALLINT whose values do not fit 2 bytes (SQLite does not check) is 8 bytes.
    src.exec("CREATE TABLE wide (s SMALLINT, i INT2, n INT)");
    // 40000 is above 32767, the largest value of two bytes, so column s must lose its declared
    // width, while the 7 in column i fits.
    src.exec("INSERT INTO wide VALUES (40000, 7, 1)");
  }
  // The reader is called in this process instead of through the pump, because the model it fills
  // does not appear in the pump's output.
  auto conn = connectionFactory().makeConnection(ConnectionType::SQLite);
  conn->settings().database = dir / "src.db";
  conn->connect();
  auto odd = conn->openReader("odd (name, x)", {});
  const TableSchema* s = odd->schema();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->dialect, SqlDialect::SQLite);
  std::vector<std::string> columns, checks;
  // Each column becomes name:autoIncrement:intBytes:generated:generatedStored, so "total:0:0:price
  // * qty:1" is a stored column that is neither numbered nor of a known width. The parentheses
  // around a generation expression are not part of it.
  for (const auto& c : odd->columns())
    columns.push_back(c.name + ":" + std::to_string(c.autoIncrement) + ":" +
                      std::to_string(c.intBytes) + ":" + c.generated + ":" +
                      std::to_string(c.generatedStored));
  EXPECT_EQ(columns, (std::vector<std::string>{
                         "id:1:0::0", "col, (1):0:0::0", "qty:0:0::0", "price:0:0::0",
                         "total:0:0:price * qty:1",
                         "label:0:0:'#' || id || ' (' || \"col, (1)\" || ')':0", "small:0:2::0"}));
  // A check without a name gives an empty name, hence the text that starts with a colon. The order
  // is that of the CREATE text, with column checks and table checks in one list.
  for (const auto& c : s->checks) checks.push_back(c.name + ":" + c.expression);
  EXPECT_EQ(checks,
            (std::vector<std::string>{
                ":length(\"col, (1)\") > 0 AND \"col, (1)\" <> ')'", "qty_nonnegative:qty >= 0",
                "price, positive:(price > 0 AND (price < 1000)) OR price IS NULL"}));

  auto child = conn->openReader("child", {});
  const TableSchema* c = child->schema();
  ASSERT_NE(c, nullptr);
  // The flag is set although the CREATE text has no AUTOINCREMENT, and the move above expects this
  // key to be written without that word. For a SQLite source the flag alone therefore does not
  // decide the wording.
  EXPECT_TRUE(child->columns()[0].autoIncrement);  // PRIMARY KEY (cid) over an INTEGER
  std::vector<std::string> keys, indexes;
  // Each key becomes name:column:parent column:on delete:on update:flags, the flags being
  // deferrable and initially deferred. DEFERRABLE alone gives "10", with INITIALLY DEFERRED it
  // gives "11". The unnamed key is called "fk1" in the model, and its parent column, which the
  // source does not name, is filled in as pid.
  for (const auto& fk : c->foreignKeys)
    keys.push_back(fk.name + ":" + fk.columns[0] + ":" + fk.refColumns[0] + ":" +
                   std::string(foreignKeyActionSql(fk.onDelete)) + ":" +
                   std::string(foreignKeyActionSql(fk.onUpdate)) + ":" +
                   std::to_string(fk.deferrable) + std::to_string(fk.initiallyDeferred));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"child_code:code:code:RESTRICT:SET NULL:10",
                                            "fk1:pid:pid:CASCADE:NO ACTION:11"}));
  // The expressions run parallel to the columns but may be fewer, and an empty one means that the
  // part is a plain column. For child_lower_note the first part is taken from the expressions and
  // the second, cid, from the columns.
  for (const auto& ix : c->indexes) {
    std::string parts;
    for (std::size_t i = 0; i < ix.columns.size(); ++i)
      parts += (i ? ", " : "") + (i < ix.expressions.size() && !ix.expressions[i].empty()
                                      ? "expr " + ix.expressions[i]
                                      : ix.columns[i]);
    indexes.push_back(ix.name + ":" + std::to_string(ix.unique) + ":" + parts + ":" + ix.where);
  }
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes,
            (std::vector<std::string>{"child note, partial:1:note:note IS NOT NULL AND cid > 10",
                                      "child_lower_note:0:expr lower(note) COLLATE NOCASE, cid:"}));

  auto wide = conn->openReader("wide", {});
  std::vector<int> bytes;
  for (const auto& col : wide->columns()) bytes.push_back(col.intBytes);
  // Zero means that no narrow width holds: column s has a value too large for its type, and INT
  // declares none. INT2 with the value 7 keeps its 2.
  EXPECT_EQ(bytes, (std::vector<int>{0, 2, 0}));
}

// The tables SQLite refuses a part of still arrive, with their rows, and the log names
// each part left out: a check and a generated column over a function only the source's
// application had, and an index over it.
TEST_F(SqliteSchemaTest, PartsSqliteRefusesAreLeftOutAndNamed) {
  {
    SqliteDb src(dir / "src.db");
    // Without captures the lambda converts to the plain function pointer that SQLite's C interface
    // takes.
    auto twice = [](sqlite3_context* ctx, int, sqlite3_value** v) {
      sqlite3_result_int64(ctx, 2 * sqlite3_value_int64(v[0]));
    };
    // The function lives on this connection alone, so the pump, which opens the file by itself,
    // does not know it. It must be marked deterministic, because SQLite refuses other functions in
    // generated columns and indexes.
    ASSERT_EQ(sqlite3_create_function(src.get(), "twice", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                      nullptr, twice, nullptr, nullptr),
              SQLITE_OK);
    src.exec(
        "CREATE TABLE r (id INTEGER PRIMARY KEY, a INTEGER CHECK (twice(a) < 100), "
        "b INTEGER GENERATED ALWAYS AS (twice(a)) STORED, c INTEGER CHECK (c > 0))");
    src.exec("CREATE INDEX r_twice ON r (twice(a))");
    // The rows go in through the connection that has the function, since the check, the stored
    // column and the index all call it. Column b is stored, so its values 8 and 20 lie in the file
    // and can be read without the function.
    src.exec("INSERT INTO r (id, a, c) VALUES (1, 4, 1), (2, 10, 2)");
  }
  RunResult r = move(dir / "src.db", dir / "dst.db");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(
      contains(r.output, "Left out of \"r\": check (twice(a) < 100): no such function: twice\n"))
      << r.output;
  // The column itself stays, as an ordinary one filled with the source's values; what is lost is
  // the generation, and the message says so.
  EXPECT_TRUE(contains(r.output,
                       "Left out of \"r\": generation of column \"b\" (twice(a)): no such "
                       "function: twice; the column holds the source's values\n"))
      << r.output;
  EXPECT_TRUE(contains(
      r.output, "Left out of \"r\": index \"r_twice\" (twice(a)): no such function: twice\n"))
      << r.output;
  SqliteDb dst(dir / "dst.db");
  // The check on c calls no function and survives, now written as a table check. The check on a
  // and the generation of b are gone, and the columns keep their order.
  EXPECT_EQ(dst.scalar("SELECT sql FROM sqlite_schema WHERE name = 'r'"),
            "CREATE TABLE \"r\" (\"id\" INTEGER PRIMARY KEY, \"a\" INTEGER, \"b\" "
            "INTEGER, \"c\" INTEGER, CHECK (c > 0))");
  EXPECT_EQ(dst.rows("SELECT * FROM r ORDER BY id"),
            (std::vector<std::string>{"1|4|8|1", "2|10|20|2"}));
}

// The statement reader finds the clauses wherever quoting, comments and nesting put them.
TEST(SqliteSchemaText, ClausesAreFoundPastQuotesCommentsAndNesting) {
  using namespace orv::pump::sqlite;
  // The decoys are a CHECK in a line comment, another in a block comment, comment marks inside a
  // text, and names that hold parentheses, commas and a doubled quote. Column f has no type at
  // all, so REFERENCES follows its name directly.
  TableText t = parseCreateTable(
      "CREATE TABLE IF NOT EXISTS [t (1)] (a INT CHECK (a > 0) CHECK (a < 9), -- CHECK (x)\n"
      "\"b\"\"q, (\" TEXT CONSTRAINT n1 CHECK (\"b\"\"q, (\" <> ')--/*'), "
      "[c d] INT AS ((a + 1) * 2), `e` INTEGER PRIMARY KEY AUTOINCREMENT, f REFERENCES p "
      "DEFERRABLE, /* CHECK (y), */ CHECK (a <> 5), CONSTRAINT \"k\" FOREIGN KEY (a, e) "
      "REFERENCES [p q] (x, y) ON DELETE SET NULL MATCH FULL DEFERRABLE INITIALLY DEFERRED) "
      "WITHOUT ROWID");
  std::vector<std::string> checks, columns, keys;
  for (const auto& c : t.checks) checks.push_back(c.name + ":" + c.expression);
  for (const auto& c : t.columns)
    columns.push_back(c.name + ":" + c.generated + (c.autoIncrement ? ":numbered" : ""));
  // A key written at a column must list that column itself, as f does here; front() needs at least
  // one entry. Of the key over (a, e) only the first column is compared.
  for (const auto& k : t.foreignKeys)
    keys.push_back(k.name + ":" + k.columns.front() + ":" + k.refTable + ":" +
                   (k.deferrable ? "d" : "") + (k.initiallyDeferred ? "i" : ""));
  // Four checks are found and the two inside comments are not. Column checks and the table check
  // share one list, in the order of the text.
  EXPECT_EQ(checks, (std::vector<std::string>{":a > 0", ":a < 9", "n1:\"b\"\"q, (\" <> ')--/*'",
                                              ":a <> 5"}));
  // Names come out without their quoting: the doubled quote in the second becomes one, and
  // brackets and backticks are gone. CONSTRAINT, CHECK and FOREIGN KEY entries do not count as
  // columns.
  EXPECT_EQ(columns,
            (std::vector<std::string>{"a:", "b\"q, (:", "c d:(a + 1) * 2", "e::numbered", "f:"}));
  EXPECT_EQ(keys, (std::vector<std::string>{":f:p:d", "k:a:p q:di"}));
  EXPECT_TRUE(t.withoutRowid);

  IndexText ix = parseCreateIndex(
      "CREATE UNIQUE INDEX \"i (\" ON t (a COLLATE NOCASE DESC, (a + b) ASC, substr(c, 1, 2))"
      " WHERE a IN ('(', ')') /* done */");
  // ASC and DESC are dropped while COLLATE stays with its part, and the commas inside substr() do
  // not split it.
  EXPECT_EQ(ix.parts, (std::vector<std::string>{"a COLLATE NOCASE", "(a + b)", "substr(c, 1, 2)"}));
  // The condition runs to the end of the statement as written, trailing comment included; the
  // parentheses inside the texts do not end the list early.
  EXPECT_EQ(ix.where, "a IN ('(', ')') /* done */");
}

// Rows for the in-process writer: each value as text or NULL.
void addRow(orv::pump::RowBatch& batch, std::int64_t no, const std::vector<const char*>& values) {
  orv::pump::Cell* cells = batch.addRow(no);
  // A null pointer leaves the cell NULL, as addRow() made it, while "" stores an empty text, so
  // the two stay apart. There must be no more values than the batch has columns.
  for (std::size_t c = 0; c < values.size(); ++c)
    if (values[c])
      batch.setBytes(cells[c], orv::pump::ValueKind::Text, values[c], std::strlen(values[c]));
}

// The writer takes a schema of any dialect: what SQLite can express arrives with the same
// meaning, the expressions only through carryExpression(), and everything else is named in
// the log. The schemas are the ones the PostgreSQL and MariaDB readers give for such tables.
TEST_F(SqliteSchemaTest, SchemasOfOtherDialectsAreCarriedOrNamed) {
  using namespace orv::pump;
  for (SqlDialect dialect : {SqlDialect::PostgreSQL, SqlDialect::MariaDB}) {
    SCOPED_TRACE(dialect == SqlDialect::PostgreSQL ? "PostgreSQL" : "MariaDB");
    const std::string file = dir / (dialect == SqlDialect::PostgreSQL ? "pg.db" : "maria.db");
    {
      // An index name that the database holds already: the new one gets a suffix.
      SqliteDb dst(file);
      dst.exec("CREATE TABLE keep (x INTEGER)");
      dst.exec("CREATE INDEX t_small ON keep (x)");
    }
    auto column = [](const char* name, ColumnType type) {
      Column c;
      c.name = name;
      c.type = type;
      return c;
    };
    std::vector<Column> cols;
    cols.push_back(column("id", ColumnType::Int));
    cols.back().autoIncrement = true;
    cols.back().notNull = true;
    // The width of 4 must not show in the result: SQLite numbers a key only if its type is written
    // exactly INTEGER.
    cols.back().intBytes = 4;
    cols.push_back(column("code", ColumnType::Text));
    cols.back().length = 10;
    cols.back().fixedLength = true;
    cols.back().comment = "the code";
    cols.push_back(column("kind", ColumnType::Text));
    // SQLite has no enumeration, so the values become a check on the column. The apostrophe tests
    // the quoting: it's is written as 'it''s'.
    cols.back().enumValues = {"a", "it's"};
    cols.push_back(column("tags", ColumnType::Text));
    cols.back().enumValues = {"x", "y"};
    // A SET value may be several members joined by commas, such as "x,y" in the rows below, which
    // a plain IN list would refuse. The column therefore arrives without a check, and the log says
    // so.
    cols.back().enumSet = true;
    cols.push_back(column("small", ColumnType::Int));
    cols.back().intBytes = 2;
    cols.push_back(column("flag", ColumnType::Bool));
    cols.push_back(column("qty", ColumnType::Int));
    cols.push_back(column("total", ColumnType::Int));
    cols.back().generated = "qty * 2";
    cols.back().generatedStored = true;
    cols.back().comment = "twice the quantity";
    cols.push_back(column("pid", ColumnType::Int));
    // Numbered, but not the key: SQLite cannot number it.
    cols.push_back(column("seq", ColumnType::Int));
    cols.back().autoIncrement = true;
    TableSchema schema;
    schema.dialect = dialect;
    schema.primaryKey = {"id"};
    schema.comment = "a table";
    // One condition is a plain comparison and the other calls a function, so both outcomes of
    // carrying an expression can occur.
    schema.checks = {{"qty_positive", "qty > 0"}, {"code_lower", "lower(code) = code"}};
    ForeignKeyDef fk;
    fk.name = "t_parent";
    fk.columns = {"pid"};
    // The file has no table named parent. SQLite accepts such a key when the table is created, and
    // both rows leave pid NULL, so nothing is looked up in the missing table.
    fk.refTable = "parent";
    fk.refColumns = {"id"};
    fk.onDelete = ForeignKeyAction::Cascade;
    fk.onUpdate = ForeignKeyAction::Restrict;
    fk.deferrable = fk.initiallyDeferred = true;
    schema.foreignKeys = {fk};
    IndexDef plain, expression, partial;
    plain.name = "t_small";
    plain.columns = {"small"};
    expression.name = "t_lower";
    expression.unique = true;
    // The empty name holds the place of a part that is an expression, whose text stands at the
    // same position in expressions.
    expression.columns = {""};
    expression.expressions = {"lower(code)"};
    partial.name = "t_partial";
    partial.columns = {"qty"};
    partial.where = "qty > 0";
    schema.indexes = {plain, expression, partial};
    if (dialect == SqlDialect::PostgreSQL) {
      // A domain: its NOT NULL and its check go with the column.
      cols.push_back(column("dom", ColumnType::Int));
      // The type name ties the column to the domain in schema.types. In the domain's check VALUE
      // stands for the column, so the condition has to be rewritten with the column's name.
      cols.back().typeName = "posint";
      TypeDef domain;
      domain.name = "posint";
      domain.baseType = "integer";
      domain.notNull = true;
      domain.checks = {{"posint_check", "VALUE > 0"}};
      schema.types = {domain};
    }

    auto conn = connectionFactory().makeConnection(ConnectionType::SQLite);
    conn->settings().database = file;
    conn->connect();
    WriteOptions options;
    options.createTables = true;
    // Only the address is handed over, so the schema has to outlive the writer; it does, because
    // the writer is released further down in the same pass of the loop.
    options.schema = &schema;
    auto writer = conn->openWriter("t", cols, options);
    RowBatch batch;
    // The batch gets its width after the domain's column may have been added, so it is 11 cells
    // for PostgreSQL and 10 for MariaDB.
    batch.reset(cols.size());
    const bool pg = dialect == SqlDialect::PostgreSQL;
    // The values follow the order of cols. Total is 99 in both rows, which is not twice the
    // quantity, so a stored 99 would be the loaded value and not a computed one.
    std::vector<const char*> one = {"3", "ab", "a", "x,y", "7", "1", "2", "99", nullptr, "1"};
    std::vector<const char*> two = {"7", "cd", nullptr, "", "-2", "0", "5", "99", nullptr, "2"};
    if (pg) one.push_back("5"), two.push_back("6");
    addRow(batch, 1, one);
    addRow(batch, 2, two);
    struct Sink : RowErrorSink {
      std::vector<std::string> rejected;
      void rowRejected(std::int64_t, std::string_view, std::string_view m) override {
        rejected.emplace_back(m);
      }
    } sink;
    // The result is the number of rows taken, so 2 together with an empty sink means that neither
    // row was refused.
    EXPECT_EQ(writer->write(batch, 0, batch.rows(), sink), 2);
    writer->finish();
    writer->commit();
    EXPECT_TRUE(sink.rejected.empty());
    // The report is reached through the writer, so it has to be emptied before the writer is
    // released. Left-out and renamed parts go into one list, which is compared as a whole.
    std::vector<std::string> log = writer->report().takeLeftOut();
    for (auto& l : writer->report().takeRenamed()) log.push_back(l);
    // The writer goes before its connection is closed, and both go before the file is opened again
    // for the checks.
    writer.reset();
    conn->disconnect();

    // What the dialect's expressions become is carryExpression's to say.
    std::vector<std::string> expected;
    std::string checks, domainCheck;
    std::vector<std::string> names;
    // carryExpression() gets the column names so that a name written in another case comes out as
    // the column is named.
    for (const auto& c : cols) names.push_back(c.name);
    auto carried = [&](const std::string& expr, std::string_view valueColumn = {}) {
      return carryExpression(expr, dialect, SqlDialect::SQLite, valueColumn, names);
    };
    // A carried expression that converts to false was refused, and its reason ends the expected
    // log line. The same value decides further down whether the expected CREATE text has a
    // generation clause.
    CarriedExpression total = carried("qty * 2");
    if (!total)
      expected.push_back("Left out of \"t\": generation of column \"total\" (qty * 2): " +
                         total.why + "; the column holds the source's values");
    expected.push_back(
        "Left out of \"t\": numbering of column \"seq\": SQLite numbers only an integer "
        "primary key of one column; the column holds the loaded values");
    expected.push_back(
        "Left out of \"t\": check of the SET values of column \"tags\": SQLite has no check "
        "for a comma-separated subset of values; the column is plain TEXT");
    // The domain's check has no name in the table and stands at its column. Carried, "VALUE > 0"
    // reads ("dom" > 0), which gives CHECK (("dom" > 0)). The domain's NOT NULL goes to the column
    // as well.
    if (pg) {
      CarriedExpression e = carried("VALUE > 0", "dom");
      if (e)
        domainCheck = " CHECK (" + e.sql + ")";
      else
        expected.push_back(
            "Left out of \"t\": check \"posint_check\" of domain \"posint\" of column \"dom\" "
            "(VALUE > 0): " +
            e.why);
    }
    // A carried check is added to the expected CREATE text under its name, a refused one to the
    // expected log. For each check exactly one of the two happens, so nothing can vanish without a
    // line.
    for (auto [name, expr] :
         {std::pair{"qty_positive", "qty > 0"}, std::pair{"code_lower", "lower(code) = code"}}) {
      CarriedExpression e = carried(expr);
      if (e)
        checks += ", CONSTRAINT \"" + std::string(name) + "\" CHECK (" + e.sql + ")";
      else
        expected.push_back("Left out of \"t\": check \"" + std::string(name) + "\" (" + expr +
                           "): " + e.why);
    }
    // The two columns are code and total, the ones given a comment above. They share one line with
    // the table's comment.
    expected.push_back(
        "Left out of \"t\": comments of the table and 2 columns: SQLite keeps no comments");
    CarriedExpression lower = carried("lower(code)"), where = carried("qty > 0");
    if (!lower)
      expected.push_back("Left out of \"t\": index \"t_lower\" (lower(code)): " + lower.why);
    if (!where)
      expected.push_back("Left out of \"t\": index \"t_partial\" (\"qty\") WHERE qty > 0: " +
                         where.why);
    expected.push_back(
        "Renamed in \"t\": index \"t_small\" (\"small\"): the database has another "
        "object named \"t_small\"; the index is named \"t_small_2\"");
    // Both lists are sorted because the order in which the writer reports is not part of what is
    // tested.
    std::sort(expected.begin(), expected.end());
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, expected);

    SqliteDb dst(file);
    // The key is written at its column, and the foreign key comes after the checks. The fixed
    // length of code does not show: it becomes VARCHAR(10).
    EXPECT_EQ(dst.scalar("SELECT sql FROM sqlite_schema WHERE name = 't'"),
              "CREATE TABLE \"t\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"code\" "
              "VARCHAR(10), \"kind\" TEXT CHECK (\"kind\" IN ('a','it''s')), \"tags\" TEXT, "
              "\"small\" INTEGER, \"flag\" BOOLEAN, \"qty\" INTEGER, \"total\" INTEGER" +
                  (total ? " GENERATED ALWAYS AS (" + total.sql + ") STORED" : std::string()) +
                  ", \"pid\" INTEGER, \"seq\" INTEGER" +
                  (pg ? ", \"dom\" INTEGER NOT NULL" + domainCheck : "") + checks +
                  ", CONSTRAINT \"t_parent\" FOREIGN KEY (\"pid\") REFERENCES \"parent\" "
                  "(\"id\") ON DELETE CASCADE ON UPDATE RESTRICT DEFERRABLE INITIALLY DEFERRED)");
    std::vector<std::string> indexes = {
        "t_small_2: CREATE INDEX \"t_small_2\" ON \"t\" (\"small\")"};
    if (lower)
      indexes.push_back("t_lower: CREATE UNIQUE INDEX \"t_lower\" ON \"t\" (" + lower.sql + ")");
    if (where)
      indexes.push_back("t_partial: CREATE INDEX \"t_partial\" ON \"t\" (\"qty\") WHERE " +
                        where.sql);
    // std::sort compares bytes, as SQLite's ORDER BY does by default, so both lists come out in
    // the same order.
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(dst.rows("SELECT name || ': ' || sql FROM sqlite_schema WHERE type = 'index' AND "
                       "tbl_name = 't' ORDER BY 1"),
              indexes);
    // The enumeration allows NULL and its values only.
    EXPECT_EQ(dst.rows("SELECT id, quote(kind), tags, seq FROM t ORDER BY id"),
              (std::vector<std::string>{"3|'a'|x,y|1", "7|NULL||2"}));
    EXPECT_THROW(dst.exec("INSERT INTO t (code, kind) VALUES ('z', 'b')"), std::exception);
    // Numbering goes on past the loaded keys.
    EXPECT_EQ(dst.scalar("SELECT seq FROM sqlite_sequence WHERE name = 't'"), "7");
  }
}

// From PostgreSQL and MariaDB sources as their readers give them: the numbering column
// becomes SQLite's own, keys and plain indexes keep their names and meaning.
TEST_F(SqliteSchemaTest, NumberingAndKeysFromPostgresqlAndMariadb) {
  // The servers are members of this test and not of the class, so the other tests here run without
  // them.
  PgDatabase pg;
  REQUIRE_PG(pg);
  MariaDatabase my;
  REQUIRE_MARIADB(my);
  // The two tables use PostgreSQL's two ways of numbering, an identity column and serial, and both
  // must end as AUTOINCREMENT. BY DEFAULT lets the insert below give its own ids, which GENERATED
  // ALWAYS would refuse.
  pg.exec(
      "CREATE TABLE parent (id integer GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
      "code text UNIQUE)");
  pg.exec(
      "CREATE TABLE child (id serial PRIMARY KEY, pid integer REFERENCES parent ON DELETE "
      "CASCADE, qty smallint)");
  pg.exec("CREATE INDEX child_pid_ix ON child (pid)");
  pg.exec("INSERT INTO parent VALUES (4, 'a'), (9, 'b')");
  // Giving the id does not advance the serial's sequence, which still stands at its start. The 12
  // expected in the destination therefore has to come from the loaded rows.
  pg.exec("INSERT INTO child VALUES (12, 9, 1)");
  my.exec(
      "CREATE TABLE parent (id int AUTO_INCREMENT PRIMARY KEY, code varchar(10) UNIQUE);\n"
      "CREATE TABLE child (id bigint AUTO_INCREMENT PRIMARY KEY, pid int, qty smallint, "
      "KEY child_pid_ix (pid), FOREIGN KEY (pid) REFERENCES parent (id) ON DELETE CASCADE);\n"
      "INSERT INTO parent VALUES (4, 'a'), (9, 'b');\n"
      "INSERT INTO child VALUES (12, 9, 1)");
  // Both sources hold the same rows and names, so one set of expectations serves for both. The
  // side's text is compared to choose a file for each, so neither pass finds the other's tables.
  for (const std::string& side : {pgSide("Source", pg), my.side("Source")}) {
    const std::string file = dir / (side == my.side("Source") ? "maria.db" : "pg.db");
    RunResult r = run(project(side, sqliteSide("Destination", file),
                              R"([{"SourceName":"parent"},{"SourceName":"child"}])", create));
    ASSERT_EQ(r.status, 0) << r.output;
    SqliteDb dst(file);
    // Integer and bigint keys and the smallint all become INTEGER, the one type name with which
    // SQLite lets a key be the rowid and be numbered.
    EXPECT_EQ(dst.rows("SELECT name, type, pk FROM pragma_table_info('child')"),
              (std::vector<std::string>{"id|INTEGER|1", "pid|INTEGER|0", "qty|INTEGER|0"}))
        << file;
    EXPECT_TRUE(contains(dst.scalar("SELECT sql FROM sqlite_schema WHERE name = 'parent'"),
                         "\"id\" INTEGER PRIMARY KEY AUTOINCREMENT"))
        << file;
    // Each sequence stands at the highest loaded key: 12 for child and, of 4 and 9, 9 for parent.
    EXPECT_EQ(dst.rows("SELECT name, seq FROM sqlite_sequence ORDER BY name"),
              (std::vector<std::string>{"child|12", "parent|9"}))
        << file;
    // The PostgreSQL key was declared without a parent column, yet the created one names id, the
    // parent's primary key.
    EXPECT_EQ(dst.rows("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('child')"),
              std::vector<std::string>{"parent|pid|id"})
        << file;
    EXPECT_EQ(dst.scalar("SELECT sql FROM sqlite_schema WHERE name = 'child_pid_ix'"),
              "CREATE INDEX \"child_pid_ix\" ON \"child\" (\"pid\")")
        << file;
    // The sequence at 9 gives 10 for the next row, so the gap between 4 and 9 is not filled.
    dst.exec("INSERT INTO parent (code) VALUES ('c')");
    EXPECT_EQ(dst.scalar("SELECT id FROM parent WHERE code = 'c'"), "10") << file;
  }
}

}  // namespace
