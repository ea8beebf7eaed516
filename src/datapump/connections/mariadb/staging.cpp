#include "datapump/connections/mariadb/staging.h"

#include <algorithm>
#include <cstdlib>

#include "datapump/connections/mariadb/sql.h"
#include "datapump/connections/names.h"

namespace orv::pump {
namespace {

bool loaded(const std::vector<std::string>& columns, const std::string& name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// "a.x IS NOT NULL AND a.y IS NOT NULL": a key with a NULL part collides with nothing and
// refers to nothing.
std::string complete(const char* a, const std::vector<std::string>& columns) {
  std::string sql;
  for (const auto& col : columns)
    sql += (sql.empty() ? "" : " AND ") + std::string(a) + "." + quoteIdent(col) + " IS NOT NULL";
  return "(" + sql + ")";
}

// "a.x = b.y AND ..." for the columns `left` of a and `right` of b.
std::string same(const char* a, const std::vector<std::string>& left, const char* b,
                 const std::vector<std::string>& right) {
  std::string sql;
  for (std::size_t i = 0; i < left.size(); ++i)
    sql += (i ? " AND " : "") + std::string(a) + "." + quoteIdent(left[i]) + " = " + b + "." +
           quoteIdent(right[i]);
  return sql;
}

std::string listed(const char* a, const std::vector<std::string>& columns) {
  std::string sql;
  for (const auto& col : columns)
    sql += (sql.empty() ? "" : ", ") + std::string(a) + "." + quoteIdent(col);
  return sql;
}

}  // namespace

RefusalPlan mariaRefusalPlan(MYSQL* c, const std::string& db, const std::string& table,
                             const std::vector<std::string>& columns) {
  RefusalPlan plan;
  const std::string where = "TABLE_SCHEMA = " + db + " AND TABLE_NAME = " + literal(c, table);
  // A trigger may change a row's keys or refuse it in its own words.
  Rows triggers =
      query(c, "SELECT 1 FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = " + db +
                   " AND EVENT_OBJECT_TABLE = " + literal(c, table) + " LIMIT 1");
  if (!triggers.rows.empty()) return plan;

  // One row per key column, in the order the server lists its keys. A key over a column the
  // load leaves to AUTO_INCREMENT takes a new value for each row: it collides with nothing.
  Rows uniques = query(
      c,
      "SELECT s.INDEX_NAME, s.COLUMN_NAME, s.SUB_PART IS NULL, "
      "c.EXTRA LIKE '%auto_increment%' FROM information_schema.STATISTICS s "
      "JOIN information_schema.COLUMNS c ON c.TABLE_SCHEMA = s.TABLE_SCHEMA AND "
      "c.TABLE_NAME = s.TABLE_NAME AND c.COLUMN_NAME = s.COLUMN_NAME WHERE s.TABLE_SCHEMA = " +
          db + " AND s.TABLE_NAME = " + literal(c, table) + " AND s.NON_UNIQUE = 0");
  std::vector<std::pair<std::string, std::vector<std::string>>> keys;
  std::vector<std::string> fresh;
  for (const auto& row : uniques.rows) {
    if (!loaded(columns, row[1]) && row[3] == "1")
      fresh.push_back(row[0]);
    else if (row[2] != "1" || !loaded(columns, row[1]))
      return plan;
    if (std::none_of(keys.begin(), keys.end(), [&](const auto& k) { return k.first == row[0]; }))
      keys.push_back({row[0], {}});
  }
  // Each key's columns in their order.
  Rows parts = query(c, "SELECT INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS WHERE " +
                            where + " AND NON_UNIQUE = 0 ORDER BY INDEX_NAME, SEQ_IN_INDEX");
  for (const auto& row : parts.rows)
    for (auto& k : keys)
      if (k.first == row[0]) k.second.push_back(row[1]);
  std::stable_partition(keys.begin(), keys.end(),
                        [](const auto& k) { return k.first == "PRIMARY"; });
  for (auto& k : keys)
    if (!loaded(fresh, k.first)) plan.uniques.push_back({k.first, std::move(k.second)});

  Rows checks = query(c, "SELECT @@foreign_key_checks");
  if (checks.rows.empty() || checks.rows[0][0] != "0") {
    std::vector<std::pair<std::string, std::string>> referenced;  // database, table
    Rows refs = query(c,
                      "SELECT CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_SCHEMA, "
                      "REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME, REFERENCED_TABLE_SCHEMA = " +
                          db + " AND REFERENCED_TABLE_NAME = " + literal(c, table) +
                          " FROM information_schema.KEY_COLUMN_USAGE WHERE " + where +
                          " AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY CONSTRAINT_NAME, "
                          "ORDINAL_POSITION");
    for (const auto& row : refs.rows) {
      // A reference to the table itself may be met by a row of the same load.
      if (row[5] != "0" || !loaded(columns, row[1])) return plan;
      if (plan.references.empty() || plan.references.back().name != row[0]) {
        plan.references.push_back(
            {row[0], {}, {}, quoteIdent(row[2]) + "." + quoteIdent(row[3]), false});
        referenced.emplace_back(row[2], row[3]);
      }
      plan.references.back().columns.push_back(row[1]);
      plan.references.back().refColumns.push_back(row[4]);
    }
    // With a unique key over the referenced columns, a row has at most one row to join.
    for (std::size_t k = 0; k < plan.references.size(); ++k) {
      auto& f = plan.references[k];
      Rows keyParts = query(c,
                            "SELECT INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS "
                            "WHERE TABLE_SCHEMA = " +
                                literal(c, referenced[k].first) +
                                " AND TABLE_NAME = " + literal(c, referenced[k].second) +
                                " AND NON_UNIQUE = 0 ORDER BY INDEX_NAME");
      for (std::size_t i = 0; i < keyParts.rows.size() && !f.refUnique;) {
        bool within = true;
        std::size_t j = i;
        for (; j < keyParts.rows.size() && keyParts.rows[j][0] == keyParts.rows[i][0]; ++j)
          within = within && loaded(f.refColumns, keyParts.rows[j][1]);
        f.refUnique = within;
        i = j;
      }
    }
  }
  plan.usable = !plan.uniques.empty() || !plan.references.empty();
  return plan;
}

std::string mariaCreateStageSql(const std::string& stage, const std::string& table,
                                const std::vector<std::string>& columns) {
  std::string cols;
  for (const auto& col : columns) cols += (cols.empty() ? "" : ", ") + quoteIdent(col);
  return "CREATE TEMPORARY TABLE " + stage +
         " (orv5_n bigint NOT NULL DEFAULT 0 PRIMARY KEY) SELECT " + cols + " FROM " + table +
         " WHERE 0";
}

std::string mariaRefusalSql(const RefusalPlan& plan, const std::string& stage,
                            const std::string& table) {
  // Only the key columns travel through the steps.
  const std::vector<std::string> keyColumns = plan.keyColumns();

  // w: per row, each key it finds in the table (orv5_e<i>) and each reference it misses
  // (orv5_f<k>), each an index lookup. A join on a unique key finds at most one row and
  // costs a tenth of a subquery per row; a reference to columns without a unique key takes
  // the subquery.
  std::string lookups, joins, refused;
  for (std::size_t i = 0; i < plan.uniques.size(); ++i) {
    const auto& u = plan.uniques[i];
    const std::string e = "orv5_e" + std::to_string(i + 1);
    const std::string d = "orv5_d" + std::to_string(i + 1);
    joins += " LEFT JOIN " + table + " " + d + " ON " + same(d.c_str(), u.columns, "s", u.columns);
    lookups += ", " + complete("s", u.columns) + " AND " + d + "." + quoteIdent(u.columns[0]) +
               " IS NOT NULL AS " + e;
    refused += (refused.empty() ? "" : " OR ") + ("w." + e);
  }
  for (std::size_t k = 0; k < plan.references.size(); ++k) {
    const auto& f = plan.references[k];
    const std::string name = "orv5_f" + std::to_string(k + 1);
    const std::string p = "orv5_p" + std::to_string(k + 1);
    if (f.refUnique) {
      joins += " LEFT JOIN " + f.refTable + " " + p + " ON " +
               same(p.c_str(), f.refColumns, "s", f.columns);
      lookups += ", " + complete("s", f.columns) + " AND " + p + "." + quoteIdent(f.refColumns[0]) +
                 " IS NULL AS " + name;
    } else {
      lookups += ", " + complete("s", f.columns) + " AND NOT EXISTS (SELECT 1 FROM " + f.refTable +
                 " " + p + " WHERE " + same(p.c_str(), f.refColumns, "s", f.columns) + ") AS " +
                 name;
    }
    refused += (refused.empty() ? "" : " OR ") + ("w." + name);
  }
  // v: the rows that neither collide with the table nor miss a reference go in unless an
  // earlier one of them holds one of their keys; x: per key, the first of them with it.
  std::string firsts;
  std::string reason = "CASE";
  for (std::size_t i = 0; i < plan.uniques.size(); ++i) {
    const auto& u = plan.uniques[i];
    const std::string m = "orv5_m" + std::to_string(i + 1);
    firsts += ", MIN(CASE WHEN v.orv5_c THEN v.orv5_n END) OVER (PARTITION BY " +
              listed("v", u.columns) + ") AS " + m;
    reason += " WHEN x.orv5_e" + std::to_string(i + 1) + " OR (" + complete("x", u.columns) +
              " AND x." + m + " < x.orv5_n) THEN " + std::to_string(i + 1);
  }
  for (std::size_t k = 0; k < plan.references.size(); ++k)
    reason += " WHEN x.orv5_f" + std::to_string(k + 1) + " THEN " + std::to_string(1001 + k);
  reason += " ELSE 0 END";
  return "SELECT x.orv5_n, " + reason + " AS orv5_why FROM (SELECT v.*" + firsts +
         " FROM (SELECT w.*, NOT (" + refused + ") AS orv5_c FROM (SELECT s.orv5_n" +
         (keyColumns.empty() ? "" : ", " + listed("s", keyColumns)) + lookups + " FROM " + stage +
         " s" + joins + ") w) v) x HAVING orv5_why > 0 ORDER BY x.orv5_n";
}

bool mariaRefusalIs(const RefusalPlan& plan, int reason, unsigned code,
                    const std::string& message) {
  auto endsWith = [&](const std::string& tail) {
    return message.size() >= tail.size() &&
           message.compare(message.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (reason >= 1 && static_cast<std::size_t>(reason) <= plan.uniques.size())
    return code == 1062 && endsWith("for key '" + plan.uniques[reason - 1].name + "'");
  if (reason > 1000 && static_cast<std::size_t>(reason - 1000) <= plan.references.size()) {
    const std::string& name = plan.references[reason - 1001].name;
    return code == 1452 && (message.find("CONSTRAINT \"" + name + "\" ") != std::string::npos ||
                            message.find("CONSTRAINT `" + name + "` ") != std::string::npos);
  }
  return false;
}

}  // namespace orv::pump
