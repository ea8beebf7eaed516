// PostgreSQL column types of the data pump: the catalog details of a source's columns, and
// the type a created destination column gets.
#pragma once

#include <string>
#include <vector>

#include "datapump/connections/row_stream.h"
#include "storage/libpq.h"

namespace orv::pump {

// Built-in types keep their own name in a PostgreSQL destination; enums, domains and
// other types of the source database become text.
constexpr Oid kFirstUserOid = 16384;

// Fills the declared types, PostgreSQL types, geometry flags and sizes of `columns` from
// the description `desc` of the statement that reads them.
void readPgTypes(PGconn* c, const PGresult* desc, std::vector<Column>& columns);

// The type of a created column from a source of `dialect`.
std::string pgTypeFor(const Column& col, SqlDialect dialect);

// The date/time type a column of that kind gets, for checking its text values.
Oid dateTimeOid(const Column& col, const std::string& type);

}  // namespace orv::pump
