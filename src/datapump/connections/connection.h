// Connections of the data pump and the connectivity factory that makes them.
//
// A connection is configured through its public settings, opened with connect(), and then
// serves the engine: a reader streams a table or query as batches of rows, a writer
// loads batches into a destination table inside transactions that the engine commits.
// A connection, its reader and its writer are used by one thread at a time; the engine
// reads from the source on one thread and writes to the destination on another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datapump/connections/connection_types.h"
#include "datapump/connections/name_value_list.h"
#include "datapump/connections/row_batch.h"

namespace orv::pump {

// The SQL a schema's expressions are written in: the source database's own. A writer of
// another engine carries an expression only through carryExpression() (schema_expression.h).
enum class SqlDialect : std::uint8_t { None, SQLite, PostgreSQL, MariaDB };

// A condition a table's rows must meet (CHECK).
struct CheckDef {
  std::string name;        // the source's; empty when it has none
  std::string expression;  // the condition without CHECK, in the source's dialect
};

struct IndexDef {
  std::string name;  // the source's; the destination keeps it where its namespace allows
  bool unique = false;
  // The key parts in order: a column name each. A part that is an expression leaves its
  // column name empty and has the expression (in the source's dialect) at the same place in
  // `expressions`; `expressions` is empty when every part is a plain column.
  std::vector<std::string> columns;
  // A full-text index over the columns' words: MariaDB's FULLTEXT, PostgreSQL's GIN index
  // over to_tsvector('simple', ...). A destination without one leaves it out.
  bool fullText = false;
  std::vector<std::string> expressions;
  std::string where;  // a partial index's predicate, in the source's dialect; empty for none
  // Per part, how many leading characters (bytes of a binary column) MariaDB indexes
  // (`KEY (name(10))`); 0 or no entry: the whole value.
  std::vector<int> prefixes;

  bool plain() const { return expressions.empty() && where.empty(); }
  bool prefixed() const {
    for (int p : prefixes)
      if (p > 0) return true;
    return false;
  }
};

enum class ForeignKeyAction : std::uint8_t { NoAction, Restrict, Cascade, SetNull, SetDefault };

// "NO ACTION", "RESTRICT", "CASCADE", "SET NULL", "SET DEFAULT".
std::string_view foreignKeyActionSql(ForeignKeyAction action);

struct ForeignKeyDef {
  std::string name;  // the source's
  std::vector<std::string> columns;
  std::string refTable;  // as the source names it; the destination's name once resolved
  std::vector<std::string> refColumns;
  ForeignKeyAction onDelete = ForeignKeyAction::NoAction;
  ForeignKeyAction onUpdate = ForeignKeyAction::NoAction;
  bool deferrable = false;
  bool initiallyDeferred = false;
};

// A type of a PostgreSQL source that its columns name (Column::typeName): an enum type with
// its labels, or a domain over a base type with its own constraints.
struct TypeDef {
  std::string name;  // as the source names it, schema-qualified when not in the search path
  std::vector<std::string> labels;  // an enum type's values, in order; empty for a domain
  std::string baseType;             // a domain's base type (format_type); empty for an enum
  bool notNull = false;             // a domain's
  std::string defaultValue;         // a domain's, as the source writes it
  // A domain's checks; VALUE stands for the value (carryExpression's valueColumn).
  std::vector<CheckDef> checks;
  bool isEnum() const { return baseType.empty(); }
};

// Keys, constraints, indexes and comments of a table source, carried over to a table the
// pump creates.
struct TableSchema {
  SqlDialect dialect = SqlDialect::None;  // the source's, for the expressions below
  std::vector<std::string> primaryKey;
  std::vector<IndexDef> indexes;  // unique ones become UNIQUE constraints
  std::vector<ForeignKeyDef> foreignKeys;
  std::vector<CheckDef> checks;  // table and column checks alike
  std::vector<TypeDef> types;    // the enum types and domains the columns name
  std::string comment;           // the table's; empty for none
  // A PostgreSQL source's indexes built with another access method than btree: index name,
  // method ("gin", "gist", "hash", ...). Only a PostgreSQL destination builds them so.
  std::vector<std::pair<std::string, std::string>> indexMethods;
  // A PostgreSQL source's checks that its rows were never checked against (NOT VALID), by
  // name: a PostgreSQL destination adds them after the load, as NOT VALID, so that the rows
  // arrive as the source holds them.
  std::vector<std::string> notValidChecks;
  const TypeDef* type(std::string_view name) const;
};

// A table of a source as `*` expands it: its name (without schema), the names of the
// tables its foreign keys point to, and its size.
struct TableRef {
  std::string name;
  std::vector<std::string> references;
  std::int64_t size = -1;  // rows (bytes for a file) as cheaply estimated; -1 unknown
  // Rows of other listed tables are read through this one too (PostgreSQL inheritance), so
  // it is read on its own rows only when they are moved as tables of their own.
  bool hasListedChildren = false;
};

struct ReadOptions {
  // Only the table's own rows, not those of tables that inherit from it.
  bool ownRowsOnly = false;
};

class RowReader {
 public:
  virtual ~RowReader() = default;
  virtual const std::vector<Column>& columns() const = 0;
  // Keys and indexes of a table source; nullptr for a query or a source without them.
  virtual const TableSchema* schema() const { return nullptr; }
  // Appends rows to `batch` until it is full or the source is exhausted; returns false
  // once nothing more is to come. On failure it throws, leaving only whole rows in `batch`.
  virtual bool next(RowBatch& batch) = 0;
  // Rows the source is expected to hold when that is cheap to know (a catalog figure, not a
  // count); -1 otherwise. Only for showing progress.
  virtual std::int64_t rowEstimate() const { return -1; }
  // Before the first next(): read the rows in the order of the table's primary key and, when
  // `after` holds a value per key column, only the rows whose key is greater. False when the
  // source cannot (a query, a table without a key).
  virtual bool readInKeyOrder(const std::vector<std::int64_t>& after) {
    (void)after;
    return false;
  }
};

// Names the rows of a table source by its primary key ("id=4", "a=1, b='x'"), for
// messages about refused rows; empty for a source without a key (a query, a CSV file).
class RowKey {
 public:
  RowKey() = default;
  RowKey(const std::vector<Column>& columns, const TableSchema* schema);
  bool empty() const { return columns_.empty(); }
  // The key columns' positions among the source columns, and their names.
  const std::vector<std::size_t>& columns() const { return columns_; }
  const std::vector<std::string>& names() const { return names_; }
  // "id=4" for row r of the batch; empty when there is no key.
  std::string text(const RowBatch& batch, std::size_t r) const;
  // The same from the key columns' values as texts (nullptr for NULL), in key order.
  std::string text(const std::vector<const std::string*>& values) const;

 private:
  std::vector<std::size_t> columns_;
  std::vector<std::string> names_;
  std::vector<bool> quoted_;  // a text value, written in single quotes
};

// Receives the rows a destination refuses; the transfer goes on without them. A row is
// named by its primary key when `key` is not empty, else by its 1-based read position.
class RowErrorSink {
 public:
  virtual ~RowErrorSink() = default;
  virtual void rowRejected(std::int64_t row, std::string_view key, std::string_view message) = 0;
  // False once the sink only counts rejected rows: a writer may then pass no key and no
  // message, and spare itself making them.
  virtual bool listsRows() const { return true; }
  // Row r of a batch, named by `key`.
  void rowRejected(const RowBatch& batch, std::size_t r, const RowKey& key,
                   std::string_view message) {
    rowRejected(batch.rowNo(r), key.text(batch, r), message);
  }
};

// What a writer does with a row whose primary key the destination table already holds
// (the project option ON_CONFLICT).
enum class OnConflict : std::uint8_t {
  Error,   // the row is refused, as any other refused row
  Skip,    // the row is left out and counted as skipped
  Update,  // the row replaces the other columns of the row with its key
};

// "error", "skip", "update": the option's values.
std::string_view onConflictName(OnConflict mode);

struct WriteOptions {
  OnConflict onConflict = OnConflict::Error;
  bool createTables = false;  // create a missing destination table from the source's columns
  bool emptyTables = false;   // delete the table's rows before loading
  // Keys and indexes for a created table, foreign keys already pointing at destination
  // tables; nullptr creates the columns alone.
  const TableSchema* schema = nullptr;
  // An existing table gets the secondary indexes and foreign keys of `schema` that it lacks
  // (a resumed run finishing what a stopped one created).
  bool completeSchema = false;
  // Names refused rows by the source's primary key.
  RowKey rowKey;
};

class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // Writes rows [from, to) of `batch`; returns how many rows the destination accepted in
  // this call and reports each refused one to `sink`. Throws when the destination as a
  // whole fails.
  virtual std::int64_t write(const RowBatch& batch, std::size_t from, std::size_t to,
                             RowErrorSink& sink) = 0;
  // Ends what write() left in flight (a writer may hold rows back to send them in fewer,
  // larger loads); returns how many of those rows the destination accepted and reports each
  // refused one to `sink`. Called before commit() and finish().
  virtual std::int64_t flush(RowErrorSink& /*sink*/) { return 0; }
  // Rows that write() took and holds in flight, not yet counted as accepted or refused: what
  // progress shows beside the accepted rows while a long load is open.
  virtual std::int64_t pendingRows() const { return 0; }
  // The last rows are written: builds a created table's secondary indexes, inside the
  // transaction that the final commit() ends.
  virtual void finish() {}
  // Makes everything written so far permanent; later writes start a new transaction.
  virtual void commit() = 0;
  // Drops everything written since the last commit (the table's creation included).
  virtual void rollback() = 0;
  // True when opening the writer created the table.
  bool createdTable() const { return createdTable_; }
  // Rows written so far whose key the table held already: left out under ON_CONFLICT skip
  // (and under update when the row was the same), or replacing that row under update.
  // Counted in the rows write() and flush() return only when updated.
  std::int64_t skippedRows() const { return skipped_; }
  std::int64_t updatedRows() const { return updated_; }
  // Log lines for the schema objects the destination refused and the table does without
  // (a default, an index, a constraint, a comment, a column the destination generates), each
  // naming the table, the object and the database's message; taken by the engine after
  // openWriter() and finish().
  std::vector<std::string> takeLeftOut() { return std::exchange(leftOut_, {}); }
  // Log lines for objects carried under another name than the source's (an index whose
  // name the destination already uses); taken with takeLeftOut(), not counted as left out.
  std::vector<std::string> takeRenamed() { return std::exchange(renamed_, {}); }

 protected:
  // Records one left-out object: "Left out of "t": <object>: <why>".
  void leftOut(const std::string& table, const std::string& object, const std::string& why);
  // Records one renamed object: "Renamed in "t": <object>: <why>".
  void renamed(const std::string& table, const std::string& object, const std::string& why);

  bool createdTable_ = false;
  std::int64_t skipped_ = 0;
  std::int64_t updated_ = 0;
  std::vector<std::string> leftOut_;
  std::vector<std::string> renamed_;
};

// What a connection is opened with; which of them a kind of connection reads is its type's
// parameter style (connection_types.h).
struct ConnectionSettings {
  std::string database;
  std::string userName;
  std::string password;  // never shown: description() leaves it out
  std::string host;
  // Further settings by name: libpq keywords; MariaDB's port, socket, ssl_mode, charset.
  NameValueList keywords;
  bool noObjectDelimiter = false;  // table names are written without quotes
  bool noQuoteDelimiter = false;
  bool createMissingFile = false;  // a database file that does not exist is created
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Set before connect().
  ConnectionSettings& settings() { return settings_; }
  const ConnectionSettings& settings() const { return settings_; }

  virtual std::string description() const = 0;
  virtual void connect() = 0;
  virtual void disconnect() = 0;
  virtual bool connected() const = 0;
  // The run failed: closes the connection and removes what connecting created when nothing
  // was committed to it since (a new database file).
  virtual void abandon() { disconnect(); }
  // After all transfers: adds the foreign keys of the tables the writers created that could
  // not be part of their CREATE TABLE; returns a log line for each one that failed ("Left
  // out of ...") or was added under another name ("Renamed in ...").
  virtual std::vector<std::string> addForeignKeys() { return {}; }
  // A new, unopened connection with the same settings, for a transfer that runs beside others.
  virtual std::unique_ptr<Connection> newLike() const = 0;
  // False when loading two tables at once would only make the writers wait for each other
  // (one database file).
  virtual bool parallelWriters() const { return true; }
  // The tables of the source (of `schema`, or the connection's default), each with the tables
  // its foreign keys point to; throws when the connection cannot list its tables.
  virtual std::vector<TableRef> listTables(const std::string& schema) = 0;
  // The SQL its schema expressions are written in; None for a kind without (CSV).
  virtual SqlDialect dialect() const { return SqlDialect::None; }
  // True when highestKey can look keys up in this destination.
  virtual bool hasKeys() const { return false; }
  // The greatest value of `columns` (all integer) in a destination table, in key order: false
  // when the table does not exist or is empty.
  virtual bool highestKey(const std::string& tableName, const std::vector<std::string>& columns,
                          std::vector<std::int64_t>& key) {
    (void)tableName, (void)columns, (void)key;
    return false;
  }

  virtual std::unique_ptr<RowReader> openReader(const std::string& sourceName,
                                                const ReadOptions& options) = 0;
  virtual std::unique_ptr<RowWriter> openWriter(const std::string& tableName,
                                                const std::vector<Column>& sourceColumns,
                                                const WriteOptions& options) = 0;

 protected:
  bool noObjectDelimiter() const { return settings_.noObjectDelimiter; }

  ConnectionSettings settings_;
};

class ConnectionFactory {
 public:
  // A new, unopened connection of the given type; throws for a type it does not know.
  std::unique_ptr<Connection> makeConnection(ConnectionType type) const;
};

// The process-wide factory.
ConnectionFactory& connectionFactory();

// Matches each source column to a destination column by name (exactly, else without
// regard to ASCII case); returns the destination index per source column, or throws
// naming the first source column the table lacks.
std::vector<std::size_t> matchColumns(const std::vector<Column>& source,
                                      const std::vector<std::string>& destination,
                                      const std::string& tableName);

// A failure's message followed by where it happened: "<message> (source: SQLite database
// "/x.db", table "t")"; `side` is "source" or "destination", `object` may be empty.
std::string whereItFailed(std::string_view message, std::string_view side,
                          std::string_view connection, std::string_view object = {});

}  // namespace orv::pump
