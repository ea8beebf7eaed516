#include "datapump/connections/schema_expression.h"

namespace orv::pump {

CarriedExpression carryExpression(std::string_view expression, SqlDialect from, SqlDialect to,
                                  std::string_view valueColumn) {
  if (from == to && valueColumn.empty()) return {std::string(expression), {}};
  return {{}, "its expression is not carried between these databases"};
}

}  // namespace orv::pump
