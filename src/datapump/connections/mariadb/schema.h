// What a MariaDB table is made of: reading a source table's columns, keys and indexes from
// information_schema, and creating or completing a destination table.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datapump/connections/row_stream.h"
#include "storage/mariadb_client.h"

namespace orv::pump {

// A source table as information_schema describes it.
struct SourceTable {
  bool found = false;  // false: nothing is known beyond the result's columns
  TableSchema schema;
  std::vector<std::string> charsets;  // of each column, as the server names it; empty unknown
  std::int64_t estimate = -1;         // rows, from the table's statistics
};

// Completes `columns` (from the result's fields) with the table's column details (null,
// default, auto_increment, declared type, precision, length) and reads its keys, indexes,
// foreign keys and row estimate; `schemaName` empty is the connection's database.
SourceTable readSourceTable(MYSQL* c, const std::string& schemaName, const std::string& table,
                            std::vector<Column>& columns);

// True when `tableName` ("t" or "db.t", as a project names it) exists.
bool tableExists(MYSQL* c, const std::string& tableName);

// A foreign key of a created table, added once every table is loaded.
struct PendingKey {
  std::string table;   // as the project names it
  std::string quoted;  // the table quoted for SQL
  std::string name;    // the constraint's; empty: the server names it
  std::string object;  // for the log line when the server refuses it
  std::string clause;  // "FOREIGN KEY (...) REFERENCES ... ON DELETE ... ON UPDATE ..."
};

// Adds the pending foreign keys: a table's keys in one ALTER TABLE, since MariaDB copies the
// table for each one; when the server refuses that statement, each key on its own, so that
// one refused key leaves its siblings and is named by itself. A key whose name another
// foreign key of the database has gets a suffix ("_2"). Returns a log line for each key
// renamed or left out, and empties `keys`.
std::vector<std::string> addPendingKeys(MYSQL* c, std::vector<PendingKey>& keys);

// The statements that make a destination table: the table itself, its indexes (built after
// its last rows) and its foreign keys (added after every table is loaded). MariaDB commits
// each of them at once, so what the server refuses is left out, reported through `leftOut`,
// and the rest goes on.
class MariaTableDdl {
 public:
  using LeftOut = std::function<void(const std::string& object, const std::string& why)>;
  // `table` quoted for SQL, `name` as the project names it; `renamed` hears of an index built
  // under another name than the source's.
  MariaTableDdl(MYSQL* c, std::string table, std::string name, const std::vector<Column>& source,
                LeftOut leftOut, LeftOut renamed);

  // Creates the table from the source's columns and `schema` (nullptr: the columns alone);
  // throws when the server refuses even the bare columns.
  void create(const TableSchema* schema, bool unquoted, std::vector<PendingKey>& foreignKeys);
  // Queues the secondary indexes of `schema` and its foreign keys (`missingOnly`: those the
  // table lacks).
  void queueIndexesAndKeys(const TableSchema& schema, bool unquoted, bool missingOnly,
                           std::vector<PendingKey>& foreignKeys);
  // Builds the queued indexes, each on its own; throws only when the connection is lost.
  void buildIndexes();
  // The source's extras (TableExtra::object) the created table has too.
  const std::vector<std::string>& carried() const { return carried_; }

 private:
  std::string indexColumns(const std::vector<std::string>& columns,
                           const std::vector<int>& prefixes = {});
  std::string columnsOf(const char* view, const char* nameCol, const char* extra);
  bool hasIndexOn(const std::vector<std::string>& columns);
  bool hasForeignKeyOn(const std::vector<std::string>& columns);
  // `wanted`, or with a suffix when the table has an index of that name already (names are
  // compared without regard to case, as MariaDB does); a rename is logged.
  std::string indexName(const std::string& wanted);

  MYSQL* c_;
  std::string table_, name_;
  std::vector<Column> source_;
  LeftOut leftOut_;
  LeftOut renamed_;
  std::vector<std::string> carried_;
  std::vector<std::pair<std::string, std::string>> indexSql_;  // what it is, its statement
  std::set<std::string> indexNames_{"primary"};                // taken, in lower case
};

}  // namespace orv::pump
