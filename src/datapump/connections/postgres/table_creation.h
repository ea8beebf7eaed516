// What a PostgreSQL writer makes besides its rows: the created table with its columns, types,
// keys, defaults, checks and comments, each object under its own savepoint so that one the
// server refuses is left out (and logged through the writer's WriteReport) while the rest
// stays; the secondary indexes and NOT VALID checks built after the load; the foreign keys
// queued for the connection to add after every transfer.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datapump/connections/row_stream.h"
#include "storage/libpq.h"

namespace orv::pump {

// A foreign key of a created table, added once every transfer has loaded its rows.
struct PgForeignKey {
  std::string table;   // the destination table, for the log
  std::string object;  // how the log names it
  std::string sql;
};

class PgTableMaker {
 public:
  // For `tableName` loaded from `source`'s columns; refused objects go to `report`.
  PgTableMaker(PGconn* c, const std::string& tableName, const std::vector<Column>& source,
               bool unquoted, WriteReport& report);

  // The table with its columns (their enum types and domains made first), generated
  // columns and primary key; then each default, unique constraint, check and comment on its
  // own, so that one the server refuses is left out and the rest stays.
  void createTable(const std::string& table, const std::vector<Column>& source,
                   const TableSchema* schema);

  // CREATE TABLE with every column; when the server refuses it, again without the
  // generation expressions and then without the primary key, each left out with the reason.
  void createColumns(const std::string& table, const std::vector<Column>& source,
                     const TableSchema* schema, const std::vector<std::string>& columns,
                     const std::vector<std::string>& generatedAs);

  // The type of created column `col`: the source's enum type or domain, made in the
  // destination table's schema; a MariaDB ENUM as an enum type "<table>_<column>"; else a
  // built-in type.
  std::string columnType(const Column& col, const TableSchema* schema);

  // The destination table's schema (where its types, indexes and constraints are named).
  const std::string& schemaName();

  // A statement that names a relation (an index, a unique constraint's index), run with the
  // name free in the schema: the source's, or with a suffix that the log tells. Writers
  // beside this one may take a name meanwhile: then the next suffix is tried.
  bool createNamed(const std::string& object, const std::string& name,
                   const std::function<std::string(const std::string&)>& sql, std::string& why);

  // The key parts and predicate of an index in PostgreSQL: "(a, (lower(b))) WHERE c";
  // empty, with the reason in `why`, when an expression is not carried.
  std::string indexBody(const IndexDef& ix, const TableSchema& schema, std::string& why);

  static std::string indexObject(const char* kind, const IndexDef& ix);

  // A unique index before the load, so that a duplicate is a rejected row: a UNIQUE
  // constraint over plain columns, a unique index over expressions or with a predicate.
  // The partitions a PostgreSQL source's partitioned table has (its TableExtra "partition
  // ..."), each made on its own: one the server refuses is left out with its reason.
  void createPartitions(const std::string& table, const TableSchema& schema);
  // MariaDB's ON UPDATE CURRENT_TIMESTAMP of a column as a trigger that does the same.
  void addOnUpdate(const std::string& table, const TableExtra& extra);
  bool partitioned_ = false;                 // made with the source's partitions
  std::vector<std::string> ownedSequences_;  // ALTER SEQUENCE ... OWNED BY, once the table is
  void addUnique(const std::string& table, const IndexDef& ix, const TableSchema& schema);

  // A check before the load, so that a row that breaks it is a rejected row; a check the
  // source never validated its rows against after the load, NOT VALID, as the source has it.
  void addCheck(const std::string& table, const CheckDef& check, const TableSchema& schema);

  // Runs `sql` under a savepoint, so that a refusal leaves the transaction usable; false
  // with the server's message in `why` (and its SQLSTATE in `state`) when it was refused.
  bool tryStatement(const std::string& sql, std::string& why, std::string* state = nullptr);

  // PostGIS's geometry type in the destination database: its OID and its name in SQL;
  // {0, ""} without the extension. Asked once.
  const std::pair<Oid, std::string>& geometryType();

  // Secondary indexes (built by finish()) and foreign keys (added after all transfers, when
  // the tables they point to are loaded); with `missingOnly`, only those the table lacks.
  void queueIndexesAndKeys(const TableSchema& schema, const std::string& table, bool unquoted,
                           bool missingOnly, std::vector<PgForeignKey>& foreignKeys);

  // Builds what waits for the load (see queueIndexesAndKeys()), inside the open transaction.
  void buildAfterLoad();
  bool waitsForTheLoad() const {
    return !indexes_.empty() || !identitySql_.empty() || !afterLoad_.empty();
  }
  // A column created as a generated one: it computes the source's values itself.
  bool madeGenerated(const std::string& column) const { return madeGenerated_.count(column) > 0; }

 private:
  // The columns of an index or a foreign key, in order, as a text array.
  static constexpr const char* kIndexOn =
      "SELECT 1 FROM pg_index i WHERE i.indrelid = to_regclass($1) AND ARRAY(SELECT "
      "a.attname::text FROM unnest(i.indkey::int2[]) WITH ORDINALITY k(n, o) JOIN pg_attribute a "
      "ON a.attrelid = i.indrelid AND a.attnum = k.n ORDER BY k.o) = $2::text[]";
  static constexpr const char* kForeignKeyOn =
      "SELECT 1 FROM pg_constraint c WHERE c.contype = 'f' AND c.conrelid = to_regclass($1) "
      "AND c.confrelid = to_regclass($2) AND ARRAY(SELECT a.attname::text FROM unnest(c.conkey) "
      "WITH ORDINALITY k(n, o) JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.n "
      "ORDER BY k.o) = $3::text[]";

  static constexpr const char* kRelationIn =
      "SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = $1 AND c.relname = $2";

  bool has(const char* sql, std::vector<std::string> params);

  // {"a","b"}: an array literal with every element quoted.
  static std::string textArray(const std::vector<std::string>& items);

  PGconn* c_;
  std::string tableName_;
  WriteReport& report_;
  std::optional<std::pair<Oid, std::string>> geometry_;
  // Secondary indexes, built after the load: how the log names one, its kind, its name in
  // the source, and the SQL after CREATE INDEX <name> ON.
  struct PendingIndex {
    std::string object, kind, name, table, body;
  };
  std::vector<PendingIndex> indexes_;
  std::vector<std::pair<std::string, std::string>> afterLoad_;  // NOT VALID checks: the log's
                                                                // name, the SQL
  std::vector<std::string> identitySql_;  // identity columns set past the loaded numbers
  std::string tableBase_;                 // the table's name without its schema
  std::vector<std::string> columnNames_;  // the source's, for carrying expressions
  std::string schemaName_;                // see schemaName()
  bool unquoted_ = false;
  std::set<std::string> madeGenerated_;  // created as generated columns
};

}  // namespace orv::pump
