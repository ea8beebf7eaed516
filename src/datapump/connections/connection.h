// Connections of the data pump and the connectivity factory that makes them.
//
// Contract. A connection is configured through its public settings, opened with connect(),
// and then serves the engine: openReader() streams a table or query as batches of rows,
// openWriter() loads batches into a destination table inside transactions that the engine
// commits (row_stream.h). What a kind of connection can do is its Capabilities, stated once
// by the engine's constructor; the runner and the engine ask those, never the kind's name.
// A connection, its reader and its writer are used by one thread at a time; newLike() makes
// an unopened copy for a transfer that runs beside others.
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
#include "datapump/connections/row_stream.h"
#include "datapump/connections/schema.h"

namespace orv::pump {

// What a kind of connection can do.
struct Capabilities {
  // The SQL its schema expressions are written in; None for a kind without (CSV).
  SqlDialect dialect = SqlDialect::None;
  // False when loading two tables at once would only make the writers wait for each other
  // (one database file).
  bool parallelWriters = true;
  // highestKey() can look keys up in this destination.
  bool highestKey = false;
  // An index may cover the first characters of a value (IndexDef::prefixes); elsewhere a
  // unique one over whole values would let in what the source refused.
  bool prefixIndexes = false;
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
  explicit Connection(const Capabilities& capabilities) : capabilities_(capabilities) {}
  virtual ~Connection() = default;

  const Capabilities& capabilities() const { return capabilities_; }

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
  // The tables of the source (of `schema`, or the connection's default), each with the tables
  // its foreign keys point to; throws when the connection cannot list its tables.
  virtual std::vector<TableRef> listTables(const std::string& schema) = 0;
  // The source's objects besides its tables (of `schema`, or the connection's default), in an
  // order in which they can be created.
  virtual std::vector<DatabaseObject> listObjects(const std::string& schema) {
    (void)schema;
    return {};
  }
  // Makes an object listed by a source of this connection's dialect (after the rows are
  // loaded; a virtual table before); false with the destination's reason.
  virtual bool createObject(const DatabaseObject& object, std::string& why) {
    (void)object;
    why = "the destination cannot create it";
    return false;
  }
  // The greatest value of `columns` (all integer) in a destination table, in key order: false
  // when the table does not exist or is empty. Only where capabilities().highestKey.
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

 private:
  Capabilities capabilities_;
};

class ConnectionFactory {
 public:
  // A new, unopened connection of the given type; throws for a type it does not know.
  std::unique_ptr<Connection> makeConnection(ConnectionType type) const;
};

// The process-wide factory.
ConnectionFactory& connectionFactory();

// A failure's message followed by where it happened: "<message> (source: SQLite database
// "/x.db", table "t")"; `side` is "source" or "destination", `object` may be empty.
std::string whereItFailed(std::string_view message, std::string_view side,
                          std::string_view connection, std::string_view object = {});

}  // namespace orv::pump
