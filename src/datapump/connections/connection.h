// Connections of the data pump and the connectivity factory that makes them.
//
// A connection is configured through its public settings, opened with Connect, and then
// serves the engine: a reader streams a table or query as batches of rows, a writer
// loads batches into a destination table inside transactions that the engine commits.
// A connection, its reader and its writer are used by one thread at a time; the engine
// reads from the source on one thread and writes to the destination on another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datapump/connections/row_batch.h"
#include "datapump/connections/string_list.h"

namespace orv5 {

// Numbers as stored in project files; further types get new numbers.
enum class TORV_ConnectionType : int {
  Unknown = 1,
  SQLite = 2,
  PostgreSQL = 3,
  CSV = 4,
  PostgreSQLUri = 6,
};

// Connection parameter names that callers may set in Params.
inline constexpr const char* kNoObjectDelimiter = "NO_OBJECT_DELIMITER";
inline constexpr const char* kNoQuoteDelimiter = "NO_QUOTE_DELIMITER";
// "1": a database file that does not exist is created (a destination).
inline constexpr const char* kCreateMissingFile = "CREATE_MISSING_FILE";

struct TIndexDef {
  std::string name;  // the source's
  bool unique = false;
  std::vector<std::string> columns;
};

struct TForeignKeyDef {
  std::string name;  // the source's
  std::vector<std::string> columns;
  std::string refTable;  // as the source names it; the destination's name once resolved
  std::vector<std::string> refColumns;
};

// Keys and indexes of a table source, carried over to a table the pump creates.
struct TTableSchema {
  std::vector<std::string> primaryKey;
  std::vector<TIndexDef> indexes;  // unique ones become UNIQUE constraints
  std::vector<TForeignKeyDef> foreignKeys;
};

// A table of a source as `*` expands it: its name (without schema), the names of the
// tables its foreign keys point to, and its size.
struct TTableRef {
  std::string name;
  std::vector<std::string> references;
  std::int64_t size = -1;  // rows (bytes for a file) as cheaply estimated; -1 unknown
};

class TRowReader {
 public:
  virtual ~TRowReader() = default;
  virtual const std::vector<TColumn>& Columns() const = 0;
  // Keys and indexes of a table source; nullptr for a query or a source without them.
  virtual const TTableSchema* Schema() const { return nullptr; }
  // Appends rows to `batch` until it is full or the source is exhausted; returns false
  // once nothing more is to come. On failure it throws, leaving only whole rows in `batch`.
  virtual bool Next(TRowBatch& batch) = 0;
  // Rows the source is expected to hold when that is cheap to know (a catalog figure, not a
  // count); -1 otherwise. Only for showing progress.
  virtual std::int64_t RowEstimate() const { return -1; }
  // Before the first Next: read the rows in the order of the table's primary key and, when
  // `after` holds a value per key column, only the rows whose key is greater. False when the
  // source cannot (a query, a table without a key).
  virtual bool ReadInKeyOrder(const std::vector<std::int64_t>& after) {
    (void)after;
    return false;
  }
};

// Receives the rows a destination refuses; the transfer goes on without them.
class TRowErrorSink {
 public:
  virtual ~TRowErrorSink() = default;
  virtual void RowRejected(std::int64_t row, std::string_view message) = 0;
};

struct TWriteOptions {
  bool createTables = false;  // create a missing destination table from the source's columns
  bool emptyTables = false;   // delete the table's rows before loading
  // Keys and indexes for a created table, foreign keys already pointing at destination
  // tables; nullptr creates the columns alone.
  const TTableSchema* schema = nullptr;
  // An existing table gets the secondary indexes and foreign keys of `schema` that it lacks
  // (a resumed run finishing what a stopped one created).
  bool completeSchema = false;
};

class TRowWriter {
 public:
  virtual ~TRowWriter() = default;
  // Writes rows [from, to) of `batch`; returns how many the destination accepted and
  // reports each refused one to `sink`. Throws when the destination as a whole fails.
  virtual std::int64_t Write(const TRowBatch& batch, std::size_t from, std::size_t to,
                             TRowErrorSink& sink) = 0;
  // The last rows are written: builds a created table's secondary indexes, inside the
  // transaction that the final Commit ends.
  virtual void Finish() {}
  // Makes everything written so far permanent; later writes start a new transaction.
  virtual void Commit() = 0;
  // Drops everything written since the last commit (the table's creation included).
  virtual void Rollback() = 0;
  // True when opening the writer created the table.
  bool createdTable = false;
};

class TORV_Connection {
 public:
  virtual ~TORV_Connection() = default;

  std::string Database;
  std::string UserName;
  std::string Password;  // never shown: Description leaves it out
  std::string Host;
  TStringList Params;

  // Says which settings this kind of connection reads: 3 = Database (a file or a
  // directory) and the delimiter flags in Params; 2 = Host, Database, UserName, Password
  // and further Params; 0 = Database, UserName and a stored password.
  virtual int ParameterStyle() const = 0;
  virtual std::string Description() const = 0;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual bool Connected() const = 0;
  // The run failed: closes the connection and removes what connecting created when nothing
  // was committed to it since (a new database file).
  virtual void Abandon() { Disconnect(); }
  // After all transfers: adds the foreign keys of the tables the writers created that could
  // not be part of their CREATE TABLE; returns a log line for each one that failed.
  virtual std::vector<std::string> AddForeignKeys() { return {}; }
  // A new, unopened connection with the same settings, for a transfer that runs beside others.
  virtual std::unique_ptr<TORV_Connection> NewLike() const = 0;
  // False when loading two tables at once would only make the writers wait for each other
  // (one database file).
  virtual bool ParallelWriters() const { return true; }
  // The tables of the source (of `schema`, or the connection's default), each with the tables
  // its foreign keys point to; throws when the connection cannot list its tables.
  virtual std::vector<TTableRef> ListTables(const std::string& schema) = 0;
  // True when HighestKey can look keys up in this destination.
  virtual bool HasKeys() const { return false; }
  // The greatest value of `columns` (all integer) in a destination table, in key order: false
  // when the table does not exist or is empty.
  virtual bool HighestKey(const std::string& tableName, const std::vector<std::string>& columns,
                          std::vector<std::int64_t>& key) {
    (void)tableName, (void)columns, (void)key;
    return false;
  }

  virtual std::unique_ptr<TRowReader> OpenReader(const std::string& sourceName) = 0;
  virtual std::unique_ptr<TRowWriter> OpenWriter(const std::string& tableName,
                                                 const std::vector<TColumn>& sourceColumns,
                                                 const TWriteOptions& options) = 0;

 protected:
  bool NoObjectDelimiter() const { return Params.Value(kNoObjectDelimiter) == "1"; }
};

class TORV_ConnectivityFactory {
 public:
  // A new, unopened connection of the given type; throws for a type it does not know.
  std::unique_ptr<TORV_Connection> GetConnection(TORV_ConnectionType type) const;
};

// The process-wide factory.
TORV_ConnectivityFactory& ConnectivityFactory();

// Matches each source column to a destination column by name (exactly, else without
// regard to ASCII case); returns the destination index per source column, or throws
// naming the first source column the table lacks.
std::vector<std::size_t> MatchColumns(const std::vector<TColumn>& source,
                                      const std::vector<std::string>& destination,
                                      const std::string& tableName);

}  // namespace orv5
