// Carrying a schema expression (a CHECK condition, an index expression or predicate, a
// generated column's expression) from one engine's SQL to another's.
//
// Within one engine an expression goes over as the source wrote it. Across engines only a
// small language goes over, because only there do the engines agree on what it means:
// column names, number and text literals, TRUE/FALSE/NULL, the comparisons = <> != < > <=
// >=, AND, OR, NOT, parentheses, [NOT] IN (list), [NOT] BETWEEN, IS [NOT] NULL and
// [NOT] LIKE. Anything else (a function, arithmetic, a cast to a type of the source's own,
// a text compared by order, which the engines collate differently) is not carried, and the
// caller logs the object as left out with the reason given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datapump/connections/row_stream.h"

namespace orv::pump {

struct CarriedExpression {
  std::string sql;  // the expression in the destination's SQL; empty when not carried
  std::string why;  // why it was not carried ("it calls the function lower()")
  explicit operator bool() const { return !sql.empty(); }
};

// `expression` of dialect `from` written for `to`. Identifiers come out quoted in the
// destination's way. `valueColumn`, when given, names the column that a domain check's
// VALUE stands for (a PostgreSQL domain's check carried as a column check). `columns`, when
// given, are the table's column names: a name the expression writes in another case (which
// SQLite and MariaDB allow) comes out as the column is named.
CarriedExpression carryExpression(std::string_view expression, SqlDialect from, SqlDialect to,
                                  std::string_view valueColumn = {},
                                  const std::vector<std::string>& columns = {});

}  // namespace orv::pump
