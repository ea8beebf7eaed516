// PostgreSQL catalogs and DDL for the data pump: reading a table source's schema (keys,
// indexes, foreign keys, checks, enum types, domains, generated columns, comments) into the
// shared model, and the SQL that a created table's schema objects are written with, from a
// schema of any source dialect. The writer (postgres/table_creation.cpp) runs that SQL, each
// object under its own savepoint.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "datapump/connections/row_stream.h"
#include "datapump/connections/schema_expression.h"
#include "storage/libpq.h"

namespace orv::pump {

// A catalog query with text parameters; its rows. Throws with the server's message.
storage::pg::Result pgQuery(PGconn* c, const char* sql, std::vector<std::string> params);
std::string pgValue(const storage::pg::Result& r, int row, int col);

// 'text' as an SQL string literal (standard_conforming_strings is on in every supported
// server).
std::string pgLiteral(std::string_view text);

// The expression of a full-text index over `columns`, as the pump writes it.
std::string pgFullTextExpression(const std::vector<std::string>& columns);
// The full-text indexes of the table with this OID (GIN over pgFullTextExpression()).
std::vector<IndexDef> pgFullTextIndexes(PGconn* c, const std::string& oid);

// Fills `schema` and the column details of `columns` for the table `relation` (its SQL
// name) from the catalogs; leaves them as they are when there is no such relation.
void readPgSchema(PGconn* c, const std::string& relation, std::vector<Column>& columns,
                  TableSchema& schema);

// An expression of `schema`'s dialect written for PostgreSQL: as it is from a PostgreSQL
// source, else through carryExpression() with the table's column names.
CarriedExpression pgExpression(const TableSchema& schema, std::string_view expression,
                               const std::vector<std::string>& columns);

// " ON DELETE ... ON UPDATE ... DEFERRABLE INITIALLY DEFERRED", each part only when it is
// not PostgreSQL's default.
std::string pgForeignKeyOptions(const ForeignKeyDef& fk);

// The condition a SET column meets: each comma-separated element of its text is one of
// `values`; the empty set (the empty string) and NULL pass.
std::string pgSetCheck(const std::string& column, const std::vector<std::string>& values);

// The PostgreSQL integer type that holds a source integer column: smallint, integer or
// bigint by its size, the next size for an unsigned one.
std::string pgIntegerType(const Column& col);

// Runs one DDL statement under a savepoint; false with the server's message in `why`, and
// its SQLSTATE in `state`, when it was refused.
using PgTry = std::function<bool(const std::string& sql, std::string& why, std::string& state)>;

// A name for a new index or index-backed constraint in schema `nsp`: `name` when no relation
// of the schema has it, else `name_2`, `name_3`, ... (kept within PostgreSQL's 63 bytes),
// trying numbers from `number` on (1: the name itself); `number` is left at the one used.
std::string pgFreeRelationName(PGconn* c, const std::string& nsp, const std::string& name,
                               int& number);

// The type the columns of `def` take in schema `nsp` of the destination, as quoted SQL: an
// existing type of that name with the same definition, else one created from `def`
// (named `name_2`, ... when a different type has the name). Empty, with the reason in
// `why`, when it cannot be created; `renamed` tells when the name changed.
std::string pgEnsureType(PGconn* c, const std::string& nsp, const std::string& name,
                         const TypeDef& def, const PgTry& attempt, std::string& why, bool& renamed);

}  // namespace orv::pump
