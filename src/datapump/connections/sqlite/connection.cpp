// SQLite connections: the database setting names an existing database file. Reads go through one
// prepared SELECT; writes through one prepared INSERT, inside a transaction that lasts
// until the engine commits.
#include "datapump/connections/connection.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "common/ascii.h"
#include "datapump/connections/engine_connection.h"
#include "datapump/connections/names.h"
#include "datapump/connections/schema_expression.h"
#include "datapump/connections/schema_text.h"
#include "datapump/connections/sqlite/reader.h"
#include "datapump/connections/sqlite/schema.h"
#include "datapump/connections/sqlite/writer.h"
#include "storage/sqlite_file.h"

namespace orv::pump {
namespace {

using storage::sqlite::exec;
using storage::sqlite::prepare;
using Stmt = storage::sqlite::Statement;

class SQLiteConnection : public EngineConnection<SQLiteConnection, storage::sqlite::Handle> {
 public:
  // One file takes one writer at a time.
  SQLiteConnection()
      : EngineConnection(
            {.dialect = SqlDialect::SQLite, .parallelWriters = false, .highestKey = true}) {
    // Memory statistics take a process-wide lock on every allocation; the pump never
    // reads them. Only possible before SQLite initialises, so done once, first.
    static std::once_flag once;
    std::call_once(once, [] {
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
      sqlite3_initialize();
    });
  }

  std::string description() const override {
    return "SQLite database \"" + settings_.database + "\"";
  }

  void connect() override {
    if (handle_) return;
    if (settings_.database.empty())
      throw std::runtime_error("No SQLite database file given (set SRC_CONNECT or DEST_CONNECT)");
    struct stat st;
    // Opening must not create a file the user did not mean: a mistyped source name would
    // otherwise become an empty database. A destination file is created when missing.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    bool create = false;
    if (::stat(settings_.database.c_str(), &st) != 0) {
      if (errno != ENOENT || !settings_.createMissingFile)
        throw std::runtime_error("SQLite database file \"" + settings_.database +
                                 "\" does not exist");
      create = true;
      flags |= SQLITE_OPEN_CREATE;
    } else if (!S_ISREG(st.st_mode)) {
      throw std::runtime_error("\"" + settings_.database + "\" is not a SQLite database file");
    }
    storage::sqlite::Handle db = storage::sqlite::open(settings_.database, flags,
                                                       std::chrono::seconds(10), "SQLite database");
    if (create) {
      // The file exists from here on; it goes again if the run fails before a commit.
      createdFile_ = true;
      commits_ = std::make_shared<int>(0);
    }
    try {
      // Opening is lazy; reading the schema proves the file is a database.
      exec(db.get(), "SELECT count(*) FROM sqlite_master");
    } catch (const std::exception& e) {
      throw std::runtime_error("Cannot open SQLite database \"" + settings_.database +
                               "\": " + e.what());
    }
    handle_ = std::move(db);
  }

  void abandon() override {
    disconnect();
    if (createdFile_ && commits_ && *commits_ == 0) {
      for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::remove((settings_.database + suffix).c_str());
      createdFile_ = false;
    }
  }

  std::unique_ptr<RowReader> reader(sqlite3* db, const std::string& sourceName, bool unquoted,
                                    const ReadOptions& /*options*/) {
    return openSQLiteReader(db, sourceName, unquoted);
  }

  std::unique_ptr<RowWriter> writer(sqlite3* db, const std::string& tableName,
                                    const std::vector<Column>& sourceColumns,
                                    const WriteOptions& options, bool unquoted) {
    return std::make_unique<SQLiteWriter>(db, tableName, sourceColumns, options, unquoted,
                                          commits_);
  }

  std::unique_ptr<SQLiteConnection> unopened() const {
    return std::make_unique<SQLiteConnection>();
  }

  // A copy works on the file this one opened (or created): it never creates it.
  std::unique_ptr<Connection> newLike() const override {
    auto c = EngineConnection::newLike();
    c->settings().createMissingFile = false;
    return c;
  }

  std::vector<TableRef> listTables(const std::string& schema) override {
    sqlite3* db = open();
    std::string prefix = schema.empty() ? "" : quoteIdent(schema) + ".";
    Stmt list;
    try {
      // sqlite_ names are SQLite's own; a virtual table's shadow tables are its module's,
      // filled through the virtual table.
      list = prepare(db, "SELECT name, sql LIKE 'CREATE VIRTUAL%', sql FROM " + prefix +
                             "sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                             "ESCAPE '\\' AND name NOT IN (SELECT name FROM pragma_table_list "
                             "WHERE schema = ?1 AND type = 'shadow') ORDER BY name");
      sqlite3_bind_text(list.get(), 1, schema.empty() ? "main" : schema.c_str(), -1,
                        SQLITE_TRANSIENT);
    } catch (const std::exception& e) {
      throw std::runtime_error("The tables of " + description() +
                               (schema.empty() ? "" : " in schema \"" + schema + "\"") +
                               " cannot be listed: " + e.what());
    }
    std::vector<TableRef> tables;
    while (sqlite3_step(list.get()) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(list.get(), 0);
      TableRef ref;
      ref.name = t ? reinterpret_cast<const char*>(t) : "";
      if (sqlite3_column_int(list.get(), 1)) {
        // A virtual table is read through its module: one that is not there is an object left
        // out (listObjects), not a table.
        if (!virtualReadable(db, prefix + quoteIdent(ref.name))) continue;
        ref.virtualSql = reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 2));
      }
      tables.push_back(std::move(ref));
    }
    for (auto& t : tables) {
      Stmt fks = prepare(db, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list(?1, ?2)");
      sqlite3_bind_text(fks.get(), 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
      if (!schema.empty()) sqlite3_bind_text(fks.get(), 2, schema.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(fks.get()) == SQLITE_ROW)
        t.references.push_back(reinterpret_cast<const char*>(sqlite3_column_text(fks.get(), 0)));
      t.size = estimateRows(db, prefix + quoteIdent(t.name));
    }
    return tables;
  }

  std::vector<DatabaseObject> listObjects(const std::string& schema) override {
    sqlite3* db = open();
    std::string prefix = schema.empty() ? "" : quoteIdent(schema) + ".";
    Stmt list = prepare(db, "SELECT type, name, tbl_name, sql FROM " + prefix +
                                "sqlite_schema WHERE sql IS NOT NULL AND (type IN ('view', "
                                "'trigger') OR sql LIKE 'CREATE VIRTUAL%') ORDER BY rowid");
    std::vector<DatabaseObject> objects;
    auto column = [&](int i) {
      const unsigned char* t = sqlite3_column_text(list.get(), i);
      return std::string(t ? reinterpret_cast<const char*>(t) : "");
    };
    while (sqlite3_step(list.get()) == SQLITE_ROW) {
      DatabaseObject o{column(0), column(1), "", {column(3)}, ""};
      if (o.kind == "trigger") o.table = column(2);
      if (o.kind == "table") {
        // Only a virtual table whose module cannot read it: the others are tables of `*`.
        std::string why;
        if (virtualReadable(db, prefix + quoteIdent(o.name), &why)) continue;
        o.kind = "virtual table";
        o.why = "it cannot be read: " + why;
      }
      objects.push_back(std::move(o));
    }
    return objects;
  }

  bool createObject(const DatabaseObject& object, std::string& why) override {
    sqlite3* db = open();
    // One made by an earlier run of the project is left as it is.
    Stmt there = prepare(db, "SELECT 1 FROM sqlite_schema WHERE type = ?1 AND name = ?2");
    const char* type = object.kind == "virtual table" ? "table" : object.kind.c_str();
    sqlite3_bind_text(there.get(), 1, type, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(there.get(), 2, object.name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(there.get()) == SQLITE_ROW) return true;
    try {
      for (const auto& sql : object.sql) exec(db, sql);
    } catch (const std::exception& e) {
      why = e.what();
      return false;
    }
    if (commits_) ++*commits_;
    return true;
  }

  bool highestKey(const std::string& tableName, const std::vector<std::string>& columns,
                  std::vector<std::int64_t>& key) override {
    sqlite3* db = open();
    auto parts = splitQualifiedName(tableName);
    Stmt exists = prepare(db, "SELECT count(*) FROM pragma_table_info(?1, ?2)");
    sqlite3_bind_text(exists.get(), 1, parts.back().c_str(), -1, SQLITE_TRANSIENT);
    if (parts.size() == 2)
      sqlite3_bind_text(exists.get(), 2, parts[0].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(exists.get()) != SQLITE_ROW || sqlite3_column_int(exists.get(), 0) == 0)
      return false;
    Stmt top = prepare(db, highestKeySql(qualifiedName(tableName, noObjectDelimiter()), columns));
    if (sqlite3_step(top.get()) != SQLITE_ROW) return false;
    key.clear();
    for (int i = 0; i < sqlite3_column_count(top.get()); ++i) {
      if (sqlite3_column_type(top.get(), i) != SQLITE_INTEGER)
        throw std::runtime_error("Destination table \"" + tableName + "\" holds a key that is " +
                                 "not an integer; the rows already there cannot be skipped");
      key.push_back(sqlite3_column_int64(top.get(), i));
    }
    return true;
  }

 private:
  static bool virtualReadable(sqlite3* db, const std::string& table, std::string* why = nullptr) {
    sqlite3_stmt* st = nullptr;
    int rc =
        sqlite3_prepare_v2(db, ("SELECT * FROM " + table + " LIMIT 0").c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK && why) *why = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rc == SQLITE_OK;
  }

  bool createdFile_ = false;
  std::shared_ptr<int> commits_;  // commits to a file created by connect()
};

}  // namespace

std::unique_ptr<Connection> makeSQLiteConnection() {
  return std::make_unique<SQLiteConnection>();
}

}  // namespace orv::pump
