// What SQLite keeps of a table only in the text of its CREATE statements (sqlite_schema.sql):
// CHECK constraints, generated columns' expressions, AUTOINCREMENT, DEFERRABLE foreign keys
// and their names, index expressions and partial indexes' predicates.
//
// The statements are read with a small tokenizer that knows SQLite's quoting ('text',
// "name", `name`, [name]), its comments (-- and /* */) and nested parentheses; the
// expressions come back as the text the statement holds, comments inside them included.
// Text that does not parse gives what was read up to there: a statement SQLite accepted
// always parses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "datapump/connections/row_stream.h"

namespace orv::pump::sqlite {

struct Token {
  enum class Kind { Word, Name, String, Number, Punct };
  Kind kind = Kind::Punct;
  std::string value;               // a quoted name without its quotes; a word as written
  std::size_t begin = 0, end = 0;  // where it stands in the statement
  // True for a word (not a quoted name) equal to `word` in any case.
  bool is(std::string_view word) const;
  bool isPunct(char c) const { return kind == Kind::Punct && value.size() == 1 && value[0] == c; }
};

std::vector<Token> tokenize(std::string_view sql);

struct ColumnText {
  std::string name;
  std::string generated;  // GENERATED ALWAYS AS (expr) or AS (expr): the expression
  bool autoIncrement = false;
};

struct ForeignKeyText {
  std::string name;  // CONSTRAINT name; empty for none
  std::vector<std::string> columns;
  std::string refTable;
  bool deferrable = false;
  bool initiallyDeferred = false;
};

struct TableText {
  std::vector<ColumnText> columns;
  std::vector<CheckDef> checks;  // column checks and table checks, in the statement's order
  std::vector<ForeignKeyText> foreignKeys;
  bool withoutRowid = false;
  bool strict = false;
};

TableText parseCreateTable(std::string_view sql);

struct IndexText {
  // Each key part as written, without a trailing ASC / DESC.
  std::vector<std::string> parts;
  std::string where;  // a partial index's predicate; empty for none
};

IndexText parseCreateIndex(std::string_view sql);

// 'text' with embedded quotes doubled.
std::string quoteLiteral(std::string_view text);

}  // namespace orv::pump::sqlite
