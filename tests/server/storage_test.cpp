// The configuration database's schema and its upgrade, run directly against SQLite and
// PostgreSQL: new databases, base databases, newer versions, and failures.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "server/config_document.h"
#include "server/sql/schema_scripts.h"
#include "server/sql/upgrade.h"
#include "tests/support/configured_server.h"

namespace {

using orv::test::Backend;
namespace storage = orv::storage;
namespace schema = orv::server::schema;

std::string current() {
  return std::to_string(schema::currentVersion());
}

std::string_view stepScript(int version) {
  for (const schema::Step& step : schema::steps())
    if (step.version == version) return step.script;
  ADD_FAILURE() << "no step " << version;
  return {};
}

class Schema : public testing::TestWithParam<Backend> {
 protected:
  Schema() { REQUIRE_SERVER(GetParam()); }
  std::unique_ptr<storage::Database> open() {
    if (GetParam() == Backend::SQLite) return storage::openSQLite(dir_.path() + "/orv5config.db");
    if (!pg_) pg_ = std::make_unique<orv::test::TempPgDatabase>();
    return storage::openPostgres(pg_->conninfo());
  }
  // A database with only the base schema, at `version` (or without a version row).
  std::unique_ptr<storage::Database> base(std::optional<std::string> version) {
    auto db = open();
    db->runScript(schema::render(schema::kBaseProject, db->dialect()));
    db->runScript(schema::render(schema::kBaseServer, db->dialect()));
    db->execute("DELETE FROM Config");
    if (version)
      db->execute("INSERT INTO Config (ConfigID, ConfigValue) VALUES ('DB_VERSION', :v)",
                  {{"v", *version}});
    return db;
  }
  static std::string version(storage::Database& db) {
    auto rows = db.query("SELECT ConfigValue FROM Config WHERE ConfigID = 'DB_VERSION'");
    return rows->next() ? std::string(rows->getText(0)) : "<none>";
  }
  static bool hasTable(storage::Database& db, const std::string& name) {
    try {
      db.query("SELECT 1 FROM " + name + " WHERE 1 = 0");
      return true;
    } catch (const storage::StorageError&) {
      if (db.inTransaction()) db.rollback();
      return false;
    }
  }
  static std::string upgradeError(storage::Database& db) {
    try {
      schema::upgradeConfigSchema(db);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }

  orv::test::TempDir dir_;
  std::unique_ptr<orv::test::TempPgDatabase> pg_;
};

TEST_P(Schema, NewDatabaseGetsTheWholeSchemaAndReopensUnchanged) {
  {
    auto db = open();
    schema::upgradeConfigSchema(*db);
    EXPECT_EQ(version(*db), current());
    EXPECT_FALSE(db->inTransaction());
    for (const char* t : {"RegisteredServers", "EMFolders", "NavProjectReports", "FavFolders",
                          "V_FavAvailableConnections", "V_ReportsPerProject"})
      EXPECT_TRUE(hasTable(*db, t)) << t;
    db->execute("INSERT INTO EMFolders (FolderName) VALUES ('kept')");
  }
  auto db = open();
  schema::upgradeConfigSchema(*db);
  EXPECT_EQ(version(*db), current());
  EXPECT_EQ(db->queryInt("SELECT COUNT(*) FROM EMFolders WHERE FolderName = 'kept'"), 1);
}

TEST_P(Schema, BaseDatabaseIsUpgradedStepByStep) {
  auto db = base("150");
  db->execute(
      "INSERT INTO RegisteredServers (ServerID, ServerType) VALUES "
      "('{00000000-0000-0000-0000-000000000001}', 1), "
      "('{00000000-0000-0000-0000-000000000002}', 2)");
  db->execute("INSERT INTO EMFolders (FolderName) VALUES ('f')");
  db->execute(
      "INSERT INTO ServerInFolder (ServerID, FolderID, Pos) "
      "VALUES ('{00000000-0000-0000-0000-000000000002}', 1, 7)");
  schema::upgradeConfigSchema(*db);
  EXPECT_EQ(version(*db), current());
  // Step 203: the favourites hold only their root.
  auto fav = db->query("SELECT FolderName, ParentFolder, Pos FROM FavFolders");
  ASSERT_TRUE(fav->next());
  EXPECT_EQ(fav->getText(0), "Favorites");
  EXPECT_TRUE(fav->isNull(1));
  EXPECT_FALSE(fav->next());
  fav.reset();
  EXPECT_EQ(db->queryInt("SELECT COUNT(*) FROM V_FavAvailableConnections"), 0);
  // Step 204: the server without a place went to the top level; the other kept its own.
  EXPECT_EQ(db->queryInt("SELECT FolderID FROM ServerInFolder WHERE ServerID = "
                         "'{00000000-0000-0000-0000-000000000001}'"),
            0);
  EXPECT_EQ(db->queryInt("SELECT Pos FROM ServerInFolder WHERE ServerID = "
                         "'{00000000-0000-0000-0000-000000000002}'"),
            7);
}

// A current database is left as it is; a newer one is refused, untouched: its tables may
// mean what this server does not know.
TEST_P(Schema, CurrentVersionsAreLeftAloneAndNewerOnesRefused) {
  const std::string newer = std::to_string(schema::currentVersion() + 100);
  for (const std::string& v : {current(), newer}) {
    auto db = base(v);
    if (v == newer)
      EXPECT_NE(
          upgradeError(*db).find("has schema version " + newer + ", newer than this server's"),
          std::string::npos);
    else
      schema::upgradeConfigSchema(*db);
    EXPECT_EQ(version(*db), v);
    EXPECT_FALSE(hasTable(*db, "NavProjectReports")) << "a step ran for version " << v;
    db.reset();
    if (GetParam() == Backend::SQLite)
      std::remove((dir_.path() + "/orv5config.db").c_str());
    else
      pg_.reset();
  }
}

// Every foreign key gets an index (deleting a parent row would otherwise scan the child
// table), on a new database and on one a version without them left; the version stays.
TEST_P(Schema, EveryForeignKeyHasAnIndex) {
  auto db = open();
  schema::upgradeConfigSchema(*db);
  const bool lite = GetParam() == Backend::SQLite;
  auto count = [&](const char* sql) { return db->queryInt(sql).value_or(-1); };
  const char* ourIndexes = lite ? "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                                  "name LIKE 'ix!_%' ESCAPE '!'"
                                : "SELECT count(*) FROM pg_indexes WHERE schemaname = "
                                  "current_schema() AND indexname LIKE 'ix!_%' ESCAPE '!'";
  const int64_t made = count(ourIndexes);
  EXPECT_GT(made, 0);
  EXPECT_EQ(
      count(lite ? "SELECT count(*) FROM sqlite_master WHERE name = 'ix_EMFolders_ParentFolder'"
                 : "SELECT count(*) FROM pg_indexes WHERE indexname = 'ix_emfolders_parentfolder'"),
      1);
  // As an older server left it: without them. The next open makes them again.
  db->runScript(lite ? "DROP INDEX ix_EMFolders_ParentFolder"
                     : "DROP INDEX ix_emfolders_parentfolder");
  schema::upgradeConfigSchema(*db);
  EXPECT_EQ(count(ourIndexes), made);
  EXPECT_EQ(version(*db), current());
}

TEST_P(Schema, VersionRecordErrors) {
  {
    auto db = base(std::nullopt);
    EXPECT_EQ(upgradeError(*db), "Internal error: no records in \"Config\" table.");
  }
  auto db = open();
  db->execute("INSERT INTO Config (ConfigID, ConfigValue) VALUES ('DB_VERSION', 'abc')");
  EXPECT_EQ(upgradeError(*db), "'abc' is not a valid integer value");
  EXPECT_FALSE(hasTable(*db, "FavFolders"));
}

TEST_P(Schema, AFailingStepLeavesTheDatabaseAsItWas) {
  // Step 202 creates NavProjectReports without dropping it first.
  {
    auto db = base("200");
    db->runScript(schema::render(stepScript(202), db->dialect()));
    EXPECT_EQ(upgradeError(*db).rfind("Error while upgrading config database, version: 202\r\n", 0),
              0u);
    EXPECT_EQ(version(*db), "200");
    EXPECT_FALSE(db->inTransaction());
  }
  // Step 203 fails on a table where it expects a view: step 202's work is undone too.
  auto db = open();
  db->runScript("DROP VIEW V_ReportsPerProject; DROP TABLE NavProjectReports");
  db->execute("UPDATE Config SET ConfigValue = '199' WHERE ConfigID = 'DB_VERSION'");
  db->runScript("CREATE TABLE V_FavAvailableConnections (x INTEGER)");
  std::string error = upgradeError(*db);
  EXPECT_EQ(error.rfind("Error while upgrading config database, version: 203\r\n", 0), 0u) << error;
  EXPECT_EQ(version(*db), "199");
  EXPECT_FALSE(hasTable(*db, "NavProjectReports"));
  EXPECT_FALSE(hasTable(*db, "FavFolders"));
  // Once the obstacle is gone the same database upgrades.
  db->runScript("DROP TABLE V_FavAvailableConnections");
  schema::upgradeConfigSchema(*db);
  EXPECT_EQ(version(*db), current());
}

// The export document's list of tables (config_tables.cpp) is a second description of
// the schema: held against what the steps create, table by table and column by column,
// with each column's kind, the primary key the rows are ordered by, and every foreign key
// pointing at a table the list has already inserted.
TEST_P(Schema, TheExportDocumentKnowsEveryTableAndColumnTheStepsCreate) {
  auto db = open();
  schema::upgradeConfigSchema(*db);
  const bool lite = GetParam() == Backend::SQLite;
  using orv::common::ascii::lower;
  struct Table {
    std::map<std::string, bool> integerColumns;
    std::vector<std::string> key;
  };
  std::map<std::string, Table> created;
  auto rows = db->query(
      lite ? "SELECT m.name, p.name, p.type, p.pk FROM sqlite_master m "
             "JOIN pragma_table_info(m.name) p "
             "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite!_%' ESCAPE '!' "
             "ORDER BY m.name, p.pk"
           : "SELECT c.table_name, c.column_name, c.data_type, "
             "  coalesce((SELECT k.ordinal_position FROM information_schema.key_column_usage k "
             "    JOIN information_schema.table_constraints t "
             "    ON t.constraint_schema = k.constraint_schema "
             "    AND t.constraint_name = k.constraint_name "
             "    WHERE t.constraint_type = 'PRIMARY KEY' AND k.table_schema = c.table_schema "
             "    AND k.table_name = c.table_name AND k.column_name = c.column_name), 0) "
             "FROM information_schema.columns c JOIN information_schema.tables t "
             "ON t.table_schema = c.table_schema AND t.table_name = c.table_name "
             "WHERE c.table_schema = current_schema() AND t.table_type = 'BASE TABLE' "
             "ORDER BY 1, 4");
  while (rows->next()) {
    Table& t = created[lower(rows->getText(0))];
    const std::string type = lower(rows->getText(2));
    t.integerColumns[lower(rows->getText(1))] = type.find("int") != std::string::npos;
    if (rows->getInt(3) > 0) t.key.push_back(lower(rows->getText(1)));
  }
  rows.reset();
  // The server's own bookkeeping, history rather than configuration.
  created.erase("configchangelog");
  created.erase("configchangerows");

  std::map<std::string, size_t> position;
  for (const orv::server::DocumentTable& d : orv::server::documentTables()) {
    const std::string name = lower(d.name);
    SCOPED_TRACE(name);
    position[name] = position.size();
    auto it = created.find(name);
    ASSERT_NE(it, created.end()) << "the document has a table the schema does not";
    std::map<std::string, bool> columns;
    for (const orv::server::DocumentColumn& c : d.columns) columns[lower(c.name)] = c.integer;
    EXPECT_EQ(columns, it->second.integerColumns) << "columns and whether each is an integer";
    std::vector<std::string> key;
    for (std::string_view k : d.key) key.push_back(lower(k));
    EXPECT_EQ(key, it->second.key) << "the primary key";
  }
  for (const auto& [name, table] : created)
    EXPECT_TRUE(position.count(name)) << "the document leaves out the table " << name;

  rows =
      db->query(lite ? "SELECT m.name, f.\"table\" FROM sqlite_master m "
                       "JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table'"
                     : "SELECT c.relname, r.relname FROM pg_constraint k "
                       "JOIN pg_class c ON c.oid = k.conrelid "
                       "JOIN pg_class r ON r.oid = k.confrelid "
                       "WHERE k.contype = 'f' AND c.relnamespace = current_schema()::regnamespace");
  while (rows->next()) {
    const std::string child = lower(rows->getText(0)), parent = lower(rows->getText(1));
    if (!position.count(child) || !position.count(parent)) continue;
    EXPECT_LE(position[parent], position[child])
        << child << " points at " << parent << ", which the document inserts later";
  }
}

// A database an earlier server made at the current version has no history: the next open
// gives it the table, the triggers and the log's Undoes column, and from then on a row
// written is kept; the version stays.
TEST_P(Schema, TheHistoryComesToADatabaseAnEarlierServerMade) {
  auto db = open();
  schema::upgradeConfigSchema(*db);
  const bool lite = GetParam() == Backend::SQLite;
  const char* triggers = lite ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"
                              : "SELECT COUNT(*) FROM pg_trigger WHERE tgname = 'orv5_history'";
  const int64_t made = db->queryInt(triggers).value_or(0);
  EXPECT_EQ(made, static_cast<int64_t>(orv::server::documentTables().size()) * (lite ? 3 : 1));
  // As the server before this one left it.
  if (lite) {
    auto names = db->query("SELECT name FROM sqlite_master WHERE type = 'trigger'");
    std::vector<std::string> drop;
    while (names->next()) drop.push_back(std::string(names->getText(0)));
    names.reset();
    for (const std::string& n : drop) db->runScript("DROP TRIGGER " + n);
  } else {
    for (const orv::server::DocumentTable& t : orv::server::documentTables())
      db->runScript("DROP TRIGGER orv5_history ON " + std::string(t.name));
  }
  db->runScript("DROP TABLE ConfigChangeRows");
  db->runScript("ALTER TABLE ConfigChangeLog DROP COLUMN Undoes");

  schema::upgradeConfigSchema(*db);
  EXPECT_EQ(version(*db), current());
  EXPECT_EQ(db->queryInt(triggers), made);
  EXPECT_EQ(db->queryInt("SELECT COUNT(*) FROM ConfigChangeLog WHERE Undoes IS NULL"), 0);
  db->execute("INSERT INTO EMFolders (FolderName) VALUES ('kept')");
  EXPECT_EQ(db->queryInt("SELECT COUNT(*) FROM ConfigChangeRows WHERE TableName = 'EMFolders' "
                         "AND Action = 'insert'"),
            1);
}

INSTANTIATE_TEST_SUITE_P(Both, Schema, testing::ValuesIn(orv::test::kBackends),
                         orv::test::backendName);

}  // namespace
