// The schema model of the data pump: what a source tells of a table besides its columns
// (keys, indexes, foreign keys, checks, types, comments) and what a destination carries over.
//
// Plain data, filled by a reader (RowReader::schema()) and read by a writer through
// WriteOptions::schema. Expressions (checks, defaults, index parts) stay in the source's SQL
// dialect; a writer of another engine carries them only through carryExpression()
// (schema_expression.h), which refuses what it cannot write faithfully.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // A unique index under which NULLs are equal (PostgreSQL's NULLS NOT DISTINCT): only a
  // PostgreSQL destination keeps it; elsewhere it is a TableExtra left out.
  bool nullsNotDistinct = false;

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

// Something a source table has that the fields of TableSchema do not hold (partitioning,
// UNLOGGED, inheritance, an EXCLUDE constraint, a column's collation, MariaDB's ON UPDATE
// CURRENT_TIMESTAMP, a trigger). A destination of the source's dialect that carries it says
// so (WriteReport::carried); every other one leaves it out with `why`.
struct TableExtra {
  std::string object;       // as a log line names it: "partitioning (RANGE (d))"
  std::string sql;          // how the source writes it, for a destination of its dialect
  std::string why;          // why a destination that does not carry it goes without
  std::string column = {};  // the column it belongs to; empty for the table's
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
  std::vector<TableExtra> extras;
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
  // A SQLite virtual table's CREATE VIRTUAL TABLE: a SQLite destination makes the table so
  // before its rows load (which its module then indexes); elsewhere its rows go into a plain
  // table.
  std::string virtualSql = {};
};

// An object of a database besides its tables (a view, a materialized view, a trigger, a
// sequence), which a whole-database move creates after the rows are loaded.
struct DatabaseObject {
  // "view", "materialized view", "trigger", "sequence", "extension", "function"
  std::string kind;
  std::string name;              // as the source names it
  std::string table;             // the table a trigger is on; empty for the others
  std::vector<std::string> sql;  // the statements that make it, in the source's dialect
  // Set when the source cannot give it to any destination: the reason it is left out.
  std::string why;
  // Made before the rows are loaded (a sequence the columns' defaults name), the rest after.
  bool beforeRows = false;
};

}  // namespace orv::pump
