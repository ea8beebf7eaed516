// How transfer names become SQL text or file names. Names from a project are never
// spliced into SQL as they stand: they are quoted as identifiers, or, where the project
// asks for unquoted names, accepted only when they are plain identifiers.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv::pump {

// True when a transfer's source name is a query: it begins with the word SELECT or
// WITH (any case) after white space.
bool isQuery(std::string_view sourceName);

// Splits "schema.table" at dots outside double quotes; quotes around a part are removed
// and doubled quotes inside it undone.
std::vector<std::string> splitQualifiedName(std::string_view name);

// "name" with embedded double quotes doubled.
std::string quoteIdent(std::string_view name);

// The SQL text for a (possibly schema-qualified) table name: each part quoted, or, when
// `unquoted` is set, each part checked to be a plain identifier and written as it is.
std::string qualifiedName(std::string_view name, bool unquoted);

// A name part as a transfer writes it: as it is when it reads back as itself, else quoted.
std::string transferNamePart(std::string_view name);

// `wanted`, or the first of `wanted`_2, _3, ... not in `taken`, compared without regard to
// ASCII case; `taken` (names in lower case) then holds it too.
std::string claimName(std::set<std::string>& taken, const std::string& wanted);

// Query text without trailing semicolons and blanks, so that it can be wrapped.
std::string trimQuery(std::string_view query);

}  // namespace orv::pump
