/*
 * Looks up what a source table or database declares in the destination and returns one finding for
 * each thing that is absent or has another meaning. The search runs one way: objects that only the
 * destination has are not reported. compareSchemas pairs the columns by name first and goes on to
 * their properties, the keys, indexes, checks and the rest only when both sides have a schema and
 * a dialect. compareObjects does the like for objects besides tables, by kind and name. No state
 * is kept between calls; the small helpers at the top decide what counts as equal.
 */
#include "datapump/engine/verify_schema.h"

#include <algorithm>

#include "common/ascii.h"
#include "datapump/connections/names.h"

namespace orv::pump {

namespace {

using common::ascii::iequals;

std::string list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Order counts: (a, b) and (b, a) are different keys. Two empty lists are the same.
bool sameNames(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!iequals(a[i], b[i])) return false;
  return true;
}

// Texts of expressions compared without regard to blanks and case.
std::string squeezed(std::string_view s) {
  // "A >  0" and "a>0" both become "a>0". Only ASCII letters are folded; the bytes of other
  // characters pass through unchanged.
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// Kinds of values a column holds; a text column holds any value's text exactly, which is
// what a move makes of types the destination does not have.
enum class Family { Number, Text, Moment, Binary };

// Bool counts as a number, so a flag stored as an integer is no difference. Unknown goes with
// Text, which makes a destination column of unknown type acceptable for a source column of any
// kind.
Family family(ColumnType t) {
  switch (t) {
    case ColumnType::Int:
    case ColumnType::Real:
    case ColumnType::Numeric:
    case ColumnType::Bool:
      return Family::Number;
    case ColumnType::Date:
    case ColumnType::Time:
    case ColumnType::Timestamp:
    case ColumnType::TimestampTz:
      return Family::Moment;
    case ColumnType::Blob:
      return Family::Binary;
    case ColumnType::Unknown:
    case ColumnType::Text:
      return Family::Text;
  }
  return Family::Text;
}

// MariaDB checks foreign keys at once whatever they say: RESTRICT and NO ACTION are one.
ForeignKeyAction effective(ForeignKeyAction a, SqlDialect d) {
  // Each side is mapped by its own dialect, so RESTRICT in MariaDB equals NO ACTION in another
  // engine, while between two other engines the two stay different.
  return d == SqlDialect::MariaDB && a == ForeignKeyAction::Restrict ? ForeignKeyAction::NoAction
                                                                     : a;
}

// An empty column name marks a part that is an expression, whose text stands at the same position
// in `expressions`: columns {"a", ""} with expressions {"", "lower(b)"} are listed as (a,
// lower(b)).
std::string describeIndex(const IndexDef& ix) {
  std::string parts;
  for (std::size_t i = 0; i < ix.columns.size(); ++i) {
    std::string p = ix.columns[i];
    if (p.empty() && i < ix.expressions.size()) p = ix.expressions[i];
    parts += (i ? ", " : "") + p;
  }
  std::string kind = ix.fullText ? "full-text index" : ix.unique ? "unique index" : "index";
  return kind + (ix.name.empty() ? "" : " \"" + ix.name + "\"") + " (" + parts + ")";
}

// The index name is not compared, so a renamed index still matches. Column order is, since it
// decides which lookups an index can serve.
bool sameIndex(const IndexDef& a, SqlDialect da, const IndexDef& b, SqlDialect db) {
  if (a.unique != b.unique || a.fullText != b.fullText || a.columns.size() != b.columns.size())
    return false;
  for (std::size_t i = 0; i < a.columns.size(); ++i)
    if (!iequals(a.columns[i], b.columns[i])) return false;
  // Holds across engines too: a partial index never matches a full one, nor an expression index a
  // plain one.
  if (a.expressions.empty() != b.expressions.empty() || a.where.empty() != b.where.empty())
    return false;
  if (da != db) return true;  // translated expressions: their presence is what can be told
  if (squeezed(a.where) != squeezed(b.where)) return false;
  for (std::size_t i = 0; i < a.expressions.size() && i < b.expressions.size(); ++i)
    if (squeezed(a.expressions[i]) != squeezed(b.expressions[i])) return false;
  return true;
}

}  // namespace

// The exact pass over all destination columns comes before the one without case, so with
// destination columns "id" and "Id" the source column "Id" gets 1, not 0. Nothing marks a
// destination column as taken: source columns "ID" and "id" can both be paired with a single "id".
std::vector<int> matchColumnsByName(const std::vector<Column>& source,
                                    const std::vector<Column>& destination) {
  std::vector<int> out(source.size(), -1);
  for (std::size_t s = 0; s < source.size(); ++s) {
    for (std::size_t d = 0; d < destination.size() && out[s] < 0; ++d)
      if (destination[d].name == source[s].name) out[s] = static_cast<int>(d);
    for (std::size_t d = 0; d < destination.size() && out[s] < 0; ++d)
      if (iequals(destination[d].name, source[s].name)) out[s] = static_cast<int>(d);
  }
  return out;
}

// Both `columns` pointers must be set, as they are dereferenced at once; `schema` may be null on
// either side.
std::vector<SchemaDifference> compareSchemas(
    const SchemaSide& source, const SchemaSide& destination,
    const std::function<std::string(const std::string& sourceTable)>& destinationTable) {
  std::vector<SchemaDifference> out;
  auto missing = [&](std::string what) {
    out.push_back({true, std::move(what) + ": missing in the destination"});
  };
  auto differs = [&](std::string what, std::string how) {
    out.push_back({false, std::move(what) + ": " + std::move(how)});
  };
  const auto& sc = *source.columns;
  const auto& dc = *destination.columns;
  const std::vector<int> match = matchColumnsByName(sc, dc);
  for (std::size_t i = 0; i < sc.size(); ++i)
    if (match[i] < 0) missing("column \"" + sc[i].name + "\"");

  // A side without a schema (a query, a CSV file) has only its columns to compare.
  const TableSchema* s = source.schema;
  const TableSchema* d = destination.schema;
  // Missing columns found so far are still returned; everything below needs both schemas and knows
  // its rules by the dialects.
  if (!s || !d || source.dialect == SqlDialect::None || destination.dialect == SqlDialect::None)
    return out;
  const bool sameEngine = source.dialect == destination.dialect;
  // SQLite stores no comments on tables or columns, so with SQLite on either side a lost comment
  // is not a finding.
  const bool commentsKept =
      source.dialect != SqlDialect::SQLite && destination.dialect != SqlDialect::SQLite;

  for (std::size_t i = 0; i < sc.size(); ++i) {
    if (match[i] < 0) continue;
    const Column& a = sc[i];
    const Column& b = dc[static_cast<std::size_t>(match[i])];
    const std::string name = "column \"" + a.name + "\"";
    const Family fa = family(a.type), fb = family(b.type);
    // The test is one-sided: a date that became text passes, but text that became an integer is
    // reported, because not every text fits there.
    if (fa != fb && fb != Family::Text)
      differs(name, std::string("is ") + columnTypeName(b.type) + " in the destination, " +
                        columnTypeName(a.type) + " in the source");
    // A key column is excused from the NOT NULL test, since the primary key stands for it and is
    // compared on its own below.
    const bool inKey = std::any_of(s->primaryKey.begin(), s->primaryKey.end(),
                                   [&](const std::string& k) { return iequals(k, a.name); });
    if (a.notNull && !b.notNull && !inKey) missing(name + " NOT NULL");
    if (a.autoIncrement && !b.autoIncrement) missing(name + " numbering");
    // A default may be a value or an expression, and either kind in the destination will do. Only
    // its presence is tested, because engines write the same default in different words. Numbered
    // columns are left out, having had their own test above.
    const bool hasDefault = !a.defaultValue.empty() || !a.defaultExpression.empty();
    if (hasDefault && !a.autoIncrement && b.defaultValue.empty() && b.defaultExpression.empty())
      missing(name + " default " + (a.defaultValue.empty() ? a.defaultExpression : a.defaultValue));
    if (!a.generated.empty() && b.generated.empty()) missing(name + " generation");
    // Unlike a default, a comment is plain text that a move can keep as it is, so one that reads
    // differently is reported as missing too.
    if (commentsKept && !a.comment.empty() && a.comment != b.comment) missing(name + " comment");
  }

  // A source without a primary key asks for nothing here, even when the destination has one.
  if (!s->primaryKey.empty() && !sameNames(s->primaryKey, d->primaryKey)) {
    if (d->primaryKey.empty())
      missing("primary key (" + list(s->primaryKey) + ")");
    else
      differs("primary key (" + list(s->primaryKey) + ")",
              "the destination's is (" + list(d->primaryKey) + ")");
  }

  for (const auto& ix : s->indexes) {
    // A unique index over the primary key says nothing the key does not.
    if (ix.unique && ix.plain() && sameNames(ix.columns, d->primaryKey)) continue;
    // One destination index may answer for several source indexes of the same shape; they are not
    // used up by a match.
    bool found = std::any_of(d->indexes.begin(), d->indexes.end(), [&](const IndexDef& o) {
      return sameIndex(ix, source.dialect, o, destination.dialect);
    });
    // A plain unique index that became the destination's primary key keeps its meaning.
    if (!found && ix.unique && ix.plain() && sameNames(ix.columns, d->primaryKey)) found = true;
    if (!found) missing(describeIndex(ix));
  }

  for (const auto& fk : s->foreignKeys) {
    auto ref = splitQualifiedName(fk.refTable);
    // Only the last part of a qualified name is looked up, so "s.orders" is asked for as "orders".
    // A name that splits into nothing is passed on whole.
    const std::string target = destinationTable(ref.empty() ? fk.refTable : ref.back());
    if (target.empty()) continue;
    const std::string what = "foreign key " + (fk.name.empty() ? "" : "\"" + fk.name + "\" ") +
                             "(" + list(fk.columns) + ") to \"" + target + "\"";
    // Keys are matched by their columns, the referenced columns and the target table, not by name,
    // since the name may change on the way. Of several that match, the last one is compared.
    const ForeignKeyDef* same = nullptr;
    for (const auto& o : d->foreignKeys) {
      auto oref = splitQualifiedName(o.refTable);
      if (sameNames(fk.columns, o.columns) && sameNames(fk.refColumns, o.refColumns) &&
          !oref.empty() && iequals(oref.back(), splitQualifiedName(target).back()))
        same = &o;
    }
    if (!same) {
      missing(what);
      continue;
    }
    // Differing actions are gathered here, so that a foreign key gives one finding however many of
    // its clauses differ.
    std::string how;
    auto action = [&](const char* on, ForeignKeyAction x, ForeignKeyAction y) {
      if (effective(x, source.dialect) != effective(y, destination.dialect))
        how += std::string(how.empty() ? "" : ", ") + on + " " +
               std::string(foreignKeyActionSql(y)) + " in the destination, " +
               std::string(foreignKeyActionSql(x)) + " in the source";
    };
    action("ON DELETE", fk.onDelete, same->onDelete);
    action("ON UPDATE", fk.onUpdate, same->onUpdate);
    // MariaDB has no deferrable constraints, so with it on either side the flags tell nothing.
    if (destination.dialect != SqlDialect::MariaDB && source.dialect != SqlDialect::MariaDB &&
        (fk.deferrable != same->deferrable || fk.initiallyDeferred != same->initiallyDeferred))
      how += std::string(how.empty() ? "" : ", ") + "deferrable " +
             (same->deferrable ? "in the destination only" : "in the source only");
    if (!how.empty()) differs(what, how);
  }

  if (sameEngine) {
    // Within one engine a check is found by its expression alone; another name for it is no
    // difference.
    for (const auto& c : s->checks) {
      bool found = std::any_of(d->checks.begin(), d->checks.end(), [&](const CheckDef& o) {
        return squeezed(o.expression) == squeezed(c.expression);
      });
      if (!found)
        missing("check " + (c.name.empty() ? "" : "\"" + c.name + "\" ") + "(" + c.expression +
                ")");
    }
  } else if (d->checks.size() < s->checks.size()) {
    // Across engines a check is written anew in the destination's words; what can be told
    // is whether each one arrived.
    const std::size_t n = s->checks.size() - d->checks.size();
    missing(std::to_string(n) + (n == 1 ? " check of " : " checks of ") +
            std::to_string(s->checks.size()));
  }

  if (commentsKept && !s->comment.empty() && s->comment != d->comment) missing("table comment");

  // Partitioning, UNLOGGED, inheritance, exclusion constraints, collations, ON UPDATE
  // CURRENT_TIMESTAMP: only a destination of the source's engine holds them, as its reader
  // names them.
  for (const auto& e : s->extras) {
    // Between different engines nothing is looked up and each extra of the source is reported as
    // missing.
    const bool found =
        sameEngine && std::any_of(d->extras.begin(), d->extras.end(), [&](const TableExtra& o) {
          return o.object == e.object && squeezed(o.sql) == squeezed(e.sql);
        });
    if (!found) missing(e.object);
  }
  return out;
}

std::vector<SchemaDifference> compareObjects(const std::vector<DatabaseObject>& source,
                                             SqlDialect sourceDialect,
                                             const std::vector<DatabaseObject>& destination,
                                             SqlDialect destinationDialect) {
  std::vector<SchemaDifference> out;
  for (const auto& o : source) {
    const std::string what =
        o.kind + " \"" + o.name + "\"" + (o.table.empty() ? "" : " on \"" + o.table + "\"");
    const DatabaseObject* same = nullptr;
    // The kind must be equal exactly, the name without regard to ASCII case. The table an object
    // belongs to appears in the finding but takes no part in the match.
    for (const auto& d : destination)
      if (d.kind == o.kind && iequals(d.name, o.name)) same = &d;
    if (!same) {
      out.push_back({true, what + ": missing in the destination"});
      continue;
    }
    // Another engine's statements are worded differently even when they mean the same, so there
    // presence is enough.
    if (sourceDialect != destinationDialect) continue;
    std::string a, b;
    // The statements are joined before comparing, so it does not matter where one ends and the
    // next begins, but their order does.
    for (const auto& q : o.sql) a += squeezed(q);
    for (const auto& q : same->sql) b += squeezed(q);
    if (a != b) out.push_back({false, what + ": the destination's is written otherwise"});
  }
  return out;
}

}  // namespace orv::pump
