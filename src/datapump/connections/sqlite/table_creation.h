// What a SQLite writer makes besides its rows: the created table with what the source's schema
// says of its columns that SQLite can express (checks, generated columns and foreign keys go
// only into the CREATE TABLE, so a part SQLite refuses is found by trying the parts one by
// one), and the secondary indexes built after the load. What SQLite refuses is left out with
// a log line through the writer's WriteReport.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "datapump/connections/row_stream.h"

namespace orv::pump {

class SQLiteTableMaker {
 public:
  SQLiteTableMaker(sqlite3* db, WriteReport& report) : db_(db), report_(report) {}

  // Creates the table of the source's columns with what `schema` (of any source's dialect)
  // says of them that SQLite can express; everything else is left out with a log line.
  // SQLite takes checks, generated columns and foreign keys only in the CREATE TABLE, so
  // a part it refuses is found by trying the parts one by one, then left out.
  void createTable(const std::string& table, const std::string& tableName,
                   const std::vector<std::string>& parts, const std::vector<Column>& source,
                   const TableSchema* schema);

  // The secondary indexes of `schema` that `existing` (column lists) does not hold yet, to
  // be built by finish(); a full-text index is left out at once, and so is an index over
  // an expression or with a predicate that does not carry over to SQLite. A table created
  // with the schema has its plain unique ones as constraints already.
  void queueIndexes(const TableSchema& schema, const std::vector<std::string>& parts,
                    const std::vector<std::vector<std::string>>& existing, bool created,
                    const std::vector<Column>& source);

  // The table an object of this name belongs to, when the database has one (index, table,
  // view and trigger names are one namespace per database).
  bool nameTaken(const std::string& schemaName, const std::string& name, std::string& owner);

  // The column lists of a table's indexes (its key and UNIQUE constraints included).
  std::vector<std::vector<std::string>> indexedColumns(const std::vector<std::string>& parts);

  // Binds table (the last part) and schema to ?1 and ?2: no name becomes SQL text.
  static void bindParts(sqlite3_stmt* st, const std::vector<std::string>& parts);

  // The table's columns that take values, and apart from them those it generates itself.
  void readTableInfo(const std::vector<std::string>& parts, std::vector<std::string>& names,
                     std::vector<std::string>& decls, std::vector<std::string>& generated);

  // Builds the queued indexes inside the open transaction, each under a savepoint of its own.
  void buildIndexes();
  // MariaDB's ON UPDATE CURRENT_TIMESTAMP of a column as a trigger that does the same, made
  // after the load by buildIndexes().
  void queueOnUpdate(const std::string& tableName, const std::vector<std::string>& parts,
                     const std::vector<Column>& source, const TableExtra& extra);
  bool hasIndexes() const { return !indexes_.empty() || !afterLoad_.empty(); }
  // The columns created as generated ones.
  const std::vector<std::string>& createdGenerated() const { return createdGenerated_; }

  // True when `name` is among `names` (SQLite compares column names without regard to case).
  static bool matchesName(const std::string& name, const std::vector<std::string>& names);

 private:
  // A part of a created table that the table can do without (a default, a check, a
  // column's generation): tried in the CREATE TABLE and left out when SQLite refuses it.
  struct OptionalPart {
    int column;  // the column it follows; -1 for a table constraint
    std::string sql, what;
    bool generates = false;
  };

  // Runs `sql` under a savepoint; false with the database's message when it fails, and
  // with nothing of it kept unless `keep`.
  bool tryStatement(const std::string& sql, std::string& why, bool keep);

  sqlite3* db_;
  WriteReport& report_;
  struct PendingIndex {
    std::string name;  // the source's
    bool unique = false;
    std::string schema;  // of an attached database; empty for the main one
    std::string body;    // " ON table (...) WHERE ..."
    std::string table, what;
  };
  std::vector<std::string> createdGenerated_;  // columns created as generated ones
  std::vector<PendingIndex> indexes_;          // secondary indexes, built after the load
  struct AfterLoad {
    std::string table, object, sql;
  };
  std::vector<AfterLoad> afterLoad_;  // triggers, made once the rows are in
};

}  // namespace orv::pump
