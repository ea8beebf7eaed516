// SQLite column types of the data pump: a declared type read as the pump's column type and as
// SQLite's affinity, and the type a created column is declared with.
#pragma once

#include <string>
#include <string_view>

#include "datapump/connections/row_stream.h"

namespace orv::pump {

// Whether declared type `decl` contains `word` (upper case), as SQLite's affinity rules look.
bool declHas(std::string_view decl, std::string_view word);

// Declared type text to the pump's column type, following SQLite's affinity rules and
// the common names for booleans and dates.
ColumnType typeFromDecl(const char* declText);

// The declared type of a created column of the pump's type.
std::string declFor(const Column& col);

// How a destination column treats what is bound to it (SQLite's affinity), so that the
// writer binds what the column will keep exactly: SQLite would convert numeric text to a
// double itself, keeping only 15 digits.
enum class Affinity { Integer, Real, Numeric, ExactNumber, Text, Blob, None };

Affinity affinityOf(std::string_view decl);

}  // namespace orv::pump
