#include "datapump/connections/postgres/staging.h"

#include <algorithm>
#include <map>

#include "datapump/connections/names.h"
#include "datapump/connections/postgres/schema.h"
#include "datapump/connections/schema_text.h"

namespace orv::pump {
namespace {

using storage::pg::pq;
using storage::pg::Result;

bool loaded(const std::vector<std::string>& columns, const std::string& name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// "a.x = b.x AND a.y = b.y"
std::string sameKey(const char* a, const char* b, const std::vector<std::string>& columns,
                    bool nullsEqual) {
  std::string sql;
  for (const auto& col : columns) {
    if (!sql.empty()) sql += " AND ";
    const std::string q = quoteIdent(col);
    sql += std::string(a) + "." + q + (nullsEqual ? " IS NOT DISTINCT FROM " : " = ") + b + "." + q;
  }
  return sql;
}

// True for a row whose key can collide: a NULL part never does unless NULLS NOT DISTINCT.
std::string keyComplete(const char* a, const std::vector<std::string>& columns, bool nullsEqual) {
  if (nullsEqual) return "true";
  std::string sql;
  for (const auto& col : columns)
    sql += (sql.empty() ? "" : " AND ") + std::string(a) + "." + quoteIdent(col) + " IS NOT NULL";
  return "(" + sql + ")";
}

std::string qualified(const char* a, const std::vector<std::string>& columns) {
  std::string sql;
  for (const auto& col : columns)
    sql += (sql.empty() ? "" : ", ") + std::string(a) + "." + quoteIdent(col);
  return sql;
}

// The key's values as PostgreSQL's messages show them: each type's output text, "null" for
// NULL, joined by ", ".
std::string shownValues(const char* a, const std::vector<std::string>& columns) {
  std::string sql = "concat_ws(', '";
  for (const auto& col : columns) {
    const std::string v = std::string(a) + "." + quoteIdent(col);
    sql += ", CASE WHEN " + v + " IS NULL THEN 'null' ELSE concat(" + v + ") END";
  }
  return sql + ")";
}

}  // namespace

RefusalPlan pgRefusalPlan(PGconn* c, const std::string& table,
                          const std::vector<std::string>& columns) {
  RefusalPlan plan;
  Result rel = pgQuery(c,
                       "SELECT c.relkind = 'r' AND NOT c.relrowsecurity AND NOT c.relhasrules "
                       "AND NOT EXISTS (SELECT 1 FROM pg_trigger t WHERE t.tgrelid = c.oid AND NOT "
                       "t.tgisinternal) AND NOT EXISTS (SELECT 1 FROM pg_constraint x WHERE "
                       "x.conrelid = c.oid AND x.contype = 'x') FROM pg_class c "
                       "WHERE c.oid = to_regclass($1)",
                       {table});
  if (pq().PQntuples(rel.get()) != 1 || pgValue(rel, 0, 0) != "t") return plan;

  // A column the load leaves to its default must take one, or every row is refused alike.
  Result cols = pgQuery(c,
                        "SELECT a.attname, a.attnotnull, a.atthasdef OR a.attidentity <> '' "
                        "FROM pg_attribute a WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 "
                        "AND NOT a.attisdropped ORDER BY a.attnum",
                        {table});
  for (int i = 0; i < pq().PQntuples(cols.get()); ++i) {
    std::string name = pgValue(cols, i, 0);
    bool notNull = pgValue(cols, i, 1) == "t";
    if (loaded(columns, name)) {
      if (notNull) plan.notNull.push_back(name);
    } else if (notNull && pgValue(cols, i, 2) != "t") {
      return plan;
    }
  }

  Result uniques = pgQuery(
      c,
      "SELECT x.relname, a.attname, coalesce(to_jsonb(i) ->> 'indnullsnotdistinct', '') = "
      "'true', i.indimmediate AND i.indisvalid AND i.indpred IS NULL AND i.indexprs IS NULL "
      "FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
      "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY k(n, o) "
      "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.n "
      "WHERE i.indrelid = to_regclass($1) AND i.indisunique AND k.o <= i.indnkeyatts "
      "ORDER BY i.indexrelid, k.o",
      {table});
  bool ok = true;
  // One row per key column, the index's name first.
  for (int i = 0; i < pq().PQntuples(uniques.get()); ++i) {
    std::string name = pgValue(uniques, i, 0);
    std::string col = pgValue(uniques, i, 1);
    if (pgValue(uniques, i, 3) != "t" || !loaded(columns, col)) ok = false;
    if (plan.uniques.empty() || plan.uniques.back().name != name)
      plan.uniques.push_back({name, {}, pgValue(uniques, i, 2) == "t"});
    plan.uniques.back().columns.push_back(col);
  }

  // Foreign keys checked when a row arrives (not deferred to the commit), in the order of
  // their insert triggers' names, which is the order they fire in.
  Result refs =
      pgQuery(c,
              "SELECT co.conname, a.attname, fa.attname, "
              "CASE WHEN r.relkind = 'r' THEN 'ONLY ' ELSE '' END || co.confrelid::regclass::text, "
              "co.confmatchtype = 's' AND co.confrelid <> co.conrelid AND NOT r.relrowsecurity "
              "FROM pg_constraint co JOIN pg_class r ON r.oid = co.confrelid "
              "JOIN pg_trigger t ON t.tgconstraint = co.oid AND t.tgrelid = co.conrelid "
              "AND t.tgfoid = 'pg_catalog.\"RI_FKey_check_ins\"'::regproc "
              "CROSS JOIN LATERAL unnest(co.conkey, co.confkey) WITH ORDINALITY k(n, fn, o) "
              "JOIN pg_attribute a ON a.attrelid = co.conrelid AND a.attnum = k.n "
              "JOIN pg_attribute fa ON fa.attrelid = co.confrelid AND fa.attnum = k.fn "
              "WHERE co.contype = 'f' AND co.conrelid = to_regclass($1) AND NOT co.condeferred "
              "ORDER BY t.tgname COLLATE \"C\", k.o",
              {table});
  for (int i = 0; i < pq().PQntuples(refs.get()); ++i) {
    std::string name = pgValue(refs, i, 0);
    std::string col = pgValue(refs, i, 1);
    if (pgValue(refs, i, 4) != "t" || !loaded(columns, col)) ok = false;
    if (plan.references.empty() || plan.references.back().name != name)
      plan.references.push_back({name, {}, {}, pgValue(refs, i, 3)});
    plan.references.back().columns.push_back(col);
    plan.references.back().refColumns.push_back(pgValue(refs, i, 2));
  }

  Result checks = pgQuery(c,
                          "SELECT pg_get_expr(co.conbin, co.conrelid), bool_and(a.attname = "
                          "ANY($2::text[])) FROM pg_constraint co "
                          "LEFT JOIN pg_attribute a ON a.attrelid = co.conrelid "
                          "AND a.attnum = ANY(co.conkey) "
                          "WHERE co.contype = 'c' AND co.conrelid = to_regclass($1) "
                          "GROUP BY co.oid ORDER BY co.oid",
                          {table, [&] {
                             std::string array = "{";
                             for (const auto& col : columns) {
                               if (array.size() > 1) array += ',';
                               array += '"';
                               for (char ch : col) {
                                 if (ch == '"' || ch == '\\') array += '\\';
                                 array += ch;
                               }
                               array += '"';
                             }
                             return array + "}";
                           }()});
  for (int i = 0; i < pq().PQntuples(checks.get()); ++i) {
    if (pgValue(checks, i, 1) != "t") ok = false;
    plan.checks.push_back(pgValue(checks, i, 0));
  }
  plan.usable = ok;
  return plan;
}

std::string pgCreateStageSql(const std::string& table, const std::vector<std::string>& columns,
                             const std::vector<std::string>& mergeKey) {
  // A row number drawn from the sequence's shared state costs more than the rest of the row's
  // insert (0.16 of 0.5 s for a million staged rows); numbers cached in the session cost
  // nearly nothing. TRUNCATE ... RESTART IDENTITY empties that cache as well.
  std::string sql = std::string("CREATE TEMP TABLE ") + kPgStage + " ON COMMIT DROP AS SELECT " +
                    columnList(columns) + " FROM ONLY " + table + " WITH NO DATA; ALTER TABLE " +
                    kPgStage +
                    " ADD COLUMN orv5_n bigint GENERATED ALWAYS AS IDENTITY (CACHE 100000)";
  // Kept as the rows come, the index hands the merge its rows in key order, the last of a
  // key first: for a million rows 0.25 s more for the COPY, 0.75 s less for the merge than
  // sorting them there.
  if (!mergeKey.empty())
    sql += "; CREATE INDEX orv5_stage_key ON " + std::string(kPgStage) + " (" +
           columnList(mergeKey) + ", orv5_n DESC)";
  return sql;
}

std::string pgRefusalSql(const RefusalPlan& plan, const std::string& table,
                         const std::vector<std::string>& columns) {
  // NOT NULL and CHECK: a condition that is false refuses the row, NULL passes.
  std::string refusedFirst;
  for (const auto& col : plan.notNull)
    refusedFirst += (refusedFirst.empty() ? "" : " OR ") + ("s." + quoteIdent(col)) + " IS NULL";
  for (const auto& check : plan.checks)
    refusedFirst += (refusedFirst.empty() ? "" : " OR ") + ("(" + check + ") IS FALSE");
  if (refusedFirst.empty()) refusedFirst = "false";

  auto numbered = [](const std::vector<std::string>& conditions) {
    if (conditions.empty()) return std::string("NULL::int");
    std::string sql = "CASE";
    for (std::size_t i = 0; i < conditions.size(); ++i)
      sql += " WHEN " + conditions[i] + " THEN " + std::to_string(i + 1);
    return sql + " END";
  };
  // Each lookup is a join of its own that reads one index entry per row: a subquery in the
  // select list would be hashed over the whole table for every load.
  std::vector<std::string> existing, missing, later, firsts;
  std::string lookups, taken, joins;
  for (std::size_t i = 0; i < plan.uniques.size(); ++i) {
    const auto& u = plan.uniques[i];
    const std::string e = "e" + std::to_string(i + 1);
    lookups += " LEFT JOIN LATERAL (SELECT true AS orv5_hit FROM ONLY " + table + " d WHERE " +
               sameKey("d", "s", u.columns, u.nullsEqual) + " LIMIT 1) " + e + " ON true";
    existing.push_back(e + ".orv5_hit");
    firsts.push_back("(NOT " + keyComplete("t", u.columns, u.nullsEqual) +
                     " OR row_number() OVER (PARTITION BY " + qualified("t", u.columns) +
                     " ORDER BY t.orv5_n) = 1)");
    // The first row that goes in of each key: a later row with that key collides with it.
    const std::string a = "a" + std::to_string(i + 1);
    taken += ", " + a + " AS (SELECT " + qualified("t", u.columns) +
             ", min(t.orv5_n) AS m FROM t JOIN r ON r.orv5_n = t.orv5_n WHERE r.orv5_a AND " +
             keyComplete("t", u.columns, u.nullsEqual) + " GROUP BY " + qualified("t", u.columns) +
             ")";
    joins += " LEFT JOIN " + a + " ON " + sameKey(a.c_str(), "t", u.columns, u.nullsEqual);
    later.push_back(a + ".m < t.orv5_n");
  }
  for (std::size_t k = 0; k < plan.references.size(); ++k) {
    const auto& f = plan.references[k];
    const std::string p = "f" + std::to_string(k + 1);
    std::string match;
    for (std::size_t i = 0; i < f.columns.size(); ++i)
      match += (i ? " AND " : "") + ("p." + quoteIdent(f.refColumns[i])) + " = s." +
               quoteIdent(f.columns[i]);
    lookups += " LEFT JOIN LATERAL (SELECT true AS orv5_hit FROM " + f.refTable + " p WHERE " +
               match + " LIMIT 1) " + p + " ON true";
    missing.push_back(keyComplete("s", f.columns, false) + " AND " + p + ".orv5_hit IS NULL");
  }
  // The values of the key a row collides with, else of the foreign key it misses.
  std::string shown = "NULL::text";
  for (std::size_t i = plan.references.size(); i-- > 0;)
    shown = "CASE WHEN w.orv5_f = " + std::to_string(i + 1) + " THEN " +
            shownValues("w", plan.references[i].columns) + " ELSE " + shown + " END";
  for (std::size_t i = plan.uniques.size(); i-- > 0;)
    shown = "CASE WHEN least(w.orv5_e, w.orv5_b) = " + std::to_string(i + 1) + " THEN " +
            shownValues("w", plan.uniques[i].columns) + " ELSE " + shown + " END";
  std::string keep;
  for (const auto& f : firsts) keep += (keep.empty() ? "" : " AND ") + f;
  if (keep.empty()) keep = "true";

  // Only the keys travel through the steps; the rows themselves are read once more to be
  // inserted. JIT compiling would cost more than the query, and sorts stay in memory (both
  // settings last until the transaction ends, which only loads rows).
  const std::vector<std::string> keyColumns = plan.keyColumns();
  std::string carried;
  for (const auto& col : keyColumns) carried += ", s." + quoteIdent(col);
  const std::string cols = columnList(columns);
  return "SET LOCAL jit = off; SET LOCAL work_mem = '64MB'; "
         "WITH t AS (SELECT s.orv5_n, s.ctid AS orv5_tid" +
         carried + ", " + refusedFirst + " AS orv5_k, " + numbered(existing) + " AS orv5_e, " +
         numbered(missing) + " AS orv5_f FROM " + kPgStage + " s" + lookups +
         "), r AS (SELECT t.orv5_n, " + keep +
         " AS orv5_a FROM t WHERE NOT t.orv5_k AND t.orv5_e IS NULL AND t.orv5_f IS NULL)" + taken +
         ", w AS (SELECT t.*, coalesce(r.orv5_a, false) AS orv5_a, " + numbered(later) +
         " AS orv5_b FROM t LEFT JOIN r ON r.orv5_n = t.orv5_n" + joins + "), " +
         "ins AS (INSERT INTO " + table + " (" + cols + ") SELECT " + qualified("s", columns) +
         " FROM " + kPgStage +
         " s JOIN w ON w.orv5_n = s.orv5_n WHERE w.orv5_a ORDER BY "
         "s.orv5_n) SELECT w.orv5_n, w.orv5_k, least(w.orv5_e, w.orv5_b), w.orv5_f, " +
         shown + ", w.orv5_tid FROM w WHERE NOT w.orv5_a ORDER BY w.orv5_n";
}

std::vector<std::string> pgPrimaryKey(PGconn* c, const std::string& table) {
  Result r = pgQuery(c,
                     "SELECT a.attname FROM pg_index i "
                     "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY k(n, o) "
                     "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.n "
                     "WHERE i.indrelid = to_regclass($1) AND i.indisprimary ORDER BY k.o",
                     {table});
  std::vector<std::string> key;
  for (int i = 0; i < pq().PQntuples(r.get()); ++i) key.push_back(pgValue(r, i, 0));
  return key;
}

std::string pgMergeSql(const std::string& table, const std::vector<std::string>& columns,
                       const std::vector<std::string>& key, OnConflict mode) {
  const std::string cols = columnList(columns);
  const std::string keyCols = columnList(key);
  // JIT compiling would cost more than the statement (see pgRefusalSql). The planner cannot
  // know how much of the table the bounds below take in, and guesses little: a bitmap scan
  // and a sort of what it finds, or a hash of it, where a range scan of the key in order is
  // what it takes for a piece that spans the table as for one that does not. Those two
  // settings are for this statement only (kPgMergePlanReset).
  const std::string head =
      std::string("SET LOCAL jit = off; SET LOCAL work_mem = '64MB'; ") + kPgMergePlan;
  // The staged rows' range of the key's first column bounds the walk of the table: a merge
  // of one piece of a large table (a commit interval, a COPY's limit) reads that piece's part
  // of the key, not the whole table (a piece of 100,000 rows of a million-row table: 0.43 s
  // for hashing the whole table, 0.14 s within the bounds).
  const std::string first = quoteIdent(key.front());
  const std::string bounds = " AND x." + first + " >= (SELECT " + first + " FROM " + kPgStage +
                             " ORDER BY 1 LIMIT 1) AND x." + first + " <= (SELECT " + first +
                             " FROM " + kPgStage + " WHERE " + first +
                             " IS NOT NULL ORDER BY 1 DESC LIMIT 1)";
  // Staged row s has a row of the table with its key (and `also`).
  auto existing = [&](const std::string& also) {
    return "NOT EXISTS (SELECT 1 FROM ONLY " + table + " x WHERE " + sameKey("x", "s", key, false) +
           bounds + also + ")";
  };
  // A row whose key is there already is left out by an anti-join that walks the key beside the
  // staged rows (a million of them, all there: 1.35 s of probes one by one, 0.29 s so); ON
  // CONFLICT still skips a key that comes twice in the load, or that another session adds.
  if (mode == OnConflict::Skip)
    return head + "WITH w AS (INSERT INTO " + table + " (" + cols + ") SELECT " +
           qualified("s", columns) + " FROM " + kPgStage + " s WHERE " + existing("") +
           " ORDER BY s.orv5_n ON CONFLICT (" + keyCols +
           ") DO NOTHING RETURNING 1) SELECT count(*), 0 FROM w";
  // One statement cannot change a row twice: of the rows with one key, the last one wins. A
  // row that is already as the source has it is left out before the insert: ON CONFLICT
  // would lock it (a write to every page of the table) only to find nothing to change. As
  // an anti-join, a large merge walks the table's key in order beside the sorted rows (with
  // the staging table analyzed) instead of looking each row up.
  std::string set, mine, theirs, same;
  for (const auto& col : columns) {
    const std::string q = quoteIdent(col);
    same += (same.empty() ? "" : ", ") + ("x." + q);
    if (loaded(key, col)) continue;
    set += (set.empty() ? "" : ", ") + q + " = EXCLUDED." + q;
    mine += (mine.empty() ? "" : ", ") + ("d." + q);
    theirs += (theirs.empty() ? "" : ", ") + ("EXCLUDED." + q);
  }
  std::string action = set.empty() ? "DO NOTHING"
                                   : "DO UPDATE SET " + set + " WHERE ROW(" + mine +
                                         ") IS DISTINCT FROM ROW(" + theirs + ")";
  return head + "WITH w AS (INSERT INTO " + table + " AS d (" + cols + ") SELECT " +
         qualified("s", columns) + " FROM (SELECT DISTINCT ON (" + keyCols + ") * FROM " +
         kPgStage + " ORDER BY " + keyCols + ", orv5_n DESC) s WHERE " +
         existing(" AND ROW(" + same + ") IS NOT DISTINCT FROM ROW(" + qualified("s", columns) +
                  ")") +
         " ORDER BY s.orv5_n ON CONFLICT (" + keyCols + ") " + action +
         " RETURNING d.xmax = 0 AS fresh) "
         "SELECT count(*) FILTER (WHERE fresh), count(*) FILTER (WHERE NOT fresh) FROM w";
}

}  // namespace orv::pump
