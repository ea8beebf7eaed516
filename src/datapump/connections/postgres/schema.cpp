/*
 * Reads a PostgreSQL table's description from the system catalogs into a TableSchema, and builds
 * SQL text and types for a PostgreSQL destination. readPgSchema() resolves the table to its OID
 * and uses that for columns, indexes, foreign keys and checks, then lets readPgExtras() add what
 * the model has no field for. Catalog reads go through pgQuery(), which throws on failure, and
 * pgValue(), which turns a null into an empty string. On the writing side, pgEnsureType() compares
 * an existing type with the wanted one through typeOf(), the function that described it at the
 * source.
 */
#include "datapump/connections/postgres/schema.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "datapump/connections/names.h"
#include "datapump/connections/schema_text.h"

namespace orv::pump {

using storage::pg::pq;
using storage::pg::Result;

// Parameters travel as text apart from the SQL, and the server works out their types. A parameter
// can't be null. The statement must be one that returns rows: a plain command ends with another
// status and would throw here.
Result pgQuery(PGconn* c, const char* sql, std::vector<std::string> params) {
  std::vector<const char*> values;
  // The pointers refer to the strings in params, which stays alive and unchanged until the call is
  // done.
  for (const auto& p : params) values.push_back(p.c_str());
  Result r(pq().PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
  if (!r || pq().PQresultStatus(r.get()) != PGRES_TUPLES_OK)
    throw std::runtime_error(storage::pg::errorText(c, r.get()));
  return r;
}

// A null comes back as an empty string, so callers for whom the two differ ask PQgetisnull()
// first. The row must exist: check PQntuples() where a query may find none.
std::string pgValue(const Result& r, int row, int col) {
  return pq().PQgetvalue(r.get(), row, col);
}

std::string pgLiteral(std::string_view text) {
  // A backslash goes in an E'' literal, which reads the same whatever the server's
  // standard_conforming_strings says.
  const bool escaped = text.find('\\') != std::string_view::npos;
  // it's becomes 'it''s', and C:\a becomes E'C:\\a'. Quotes are doubled in both forms, which
  // PostgreSQL accepts in either.
  std::string out = escaped ? "E'" : "'";
  for (char ch : text) {
    if (ch == '\'')
      out += "''";
    else if (ch == '\\')
      out += "\\\\";
    else
      out += ch;
  }
  return out + "'";
}

// fullTextColumns() reads this very form back, so a change to the text here needs the matching
// change there, or full-text indexes will no longer be recognised. The list must hold at least one
// column.
std::string pgFullTextExpression(const std::vector<std::string>& columns) {
  std::string words;
  for (const auto& col : columns) {
    // One column needs no coalesce(). With several, a single null would turn the whole
    // concatenation into null and lose the other columns' words. Columns a and b give coalesce(a,
    // '') || ' ' || coalesce(b, ''), with the names quoted.
    if (columns.size() == 1) return "to_tsvector('simple', " + quoteIdent(col) + ")";
    words += (words.empty() ? "coalesce(" : " || ' ' || coalesce(") + quoteIdent(col) + ", '')";
  }
  return "to_tsvector('simple', " + words + ")";
}

namespace {

// One identifier as PostgreSQL shows it (quoted when it must be); empty when `text` is
// something else.
std::string identifierIn(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string name;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      // Inside the quotes a quote must come doubled and stands for one: "a""b" is the name a"b. A
      // lone one means that the text is more than a single identifier.
      if (text[i] == '"' && text[++i] != '"') return {};
      name += text[i];
    }
    return name;
  }
  // PostgreSQL shows a name without quotes when it is made of lower-case letters, digits and
  // underscores, so a space, a capital or an operator here means some other expression.
  for (char ch : text)
    if (!std::islower(static_cast<unsigned char>(ch)) &&
        !std::isdigit(static_cast<unsigned char>(ch)) && ch != '_' && ch != '$')
      return {};
  return std::string(text);
}

// The columns of an index expression that fullTextExpression() wrote, read back from
// pg_get_expr (which adds casts and parentheses); empty for any other expression.
std::vector<std::string> fullTextColumns(std::string_view expr) {
  // The text is flattened first: parentheses and casts outside quotes are dropped. For columns a
  // and b, to_tsvector('simple'::regconfig, ((COALESCE(a, ''::text) || ' '::text) || COALESCE(b,
  // ''::text))) becomes to_tsvector'simple', COALESCEa, '' || ' ' || COALESCEb, ''.
  std::string flat;
  for (std::size_t i = 0; i < expr.size();) {
    char ch = expr[i];
    // Quoted text is copied whole with its quotes, so that parentheses or colons in a column name
    // or a string survive the flattening.
    if (ch == '"' || ch == '\'') {
      std::size_t e = i + 1;
      for (; e < expr.size(); ++e)
        if (expr[e] == ch) {
          // A doubled quote belongs to the text, so the scan steps over both characters.
          if (e + 1 < expr.size() && expr[e + 1] == ch)
            ++e;
          else
            break;
        }
      flat.append(expr.substr(i, e + 1 - i));
      i = e + 1;
    } else if (ch == ':' && i + 1 < expr.size() && expr[i + 1] == ':') {
      // A cast: "::text", "::character varying", "::regconfig".
      for (i += 2; i < expr.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(expr[i]);
        // A space stays in the type's name when a letter follows, as in "character varying". In
        // "::text || " the next character is a bar, and the cast ends there.
        bool spaceInName = c == ' ' && i + 1 < expr.size() &&
                           std::isalpha(static_cast<unsigned char>(expr[i + 1]));
        if (!std::isalnum(c) && c != '_' && !spaceInName) break;
      }
    } else {
      if (ch != '(' && ch != ')') flat += ch;
      ++i;
    }
  }
  constexpr std::string_view kStart = "to_tsvector'simple', ";
  if (flat.rfind(kStart, 0) != 0) return {};
  std::string_view rest = std::string_view(flat).substr(kStart.size());
  std::vector<std::string> columns;
  // A lone column has no COALESCE around it, so what is left is just its name.
  if (std::string name = identifierIn(rest); !name.empty()) return {name};
  constexpr std::string_view kJoin = " || ' ' || ", kCoalesce = "COALESCE", kEmpty = ", ''";
  while (true) {
    // Without a further join the position is npos, and substr() then gives the whole remainder as
    // the last part.
    std::size_t join = rest.find(kJoin);
    std::string_view part = rest.substr(0, join);
    if (part.rfind(kCoalesce, 0) != 0 || part.size() < kCoalesce.size() + kEmpty.size() ||
        part.substr(part.size() - kEmpty.size()) != kEmpty)
      return {};
    // From COALESCEa, '' the word in front and the , '' behind are cut away, which leaves a.
    std::string name =
        identifierIn(part.substr(kCoalesce.size(), part.size() - kCoalesce.size() - kEmpty.size()));
    if (name.empty()) return {};
    columns.push_back(std::move(name));
    if (join == std::string_view::npos) break;
    rest = rest.substr(join + kJoin.size());
  }
  // One column inside COALESCE is not a form that pgFullTextExpression() writes, so it counts as
  // some other expression.
  return columns.size() > 1 ? columns : std::vector<std::string>{};
}
ForeignKeyAction actionOf(const std::string& code) {
  // These are the one-letter codes of pg_constraint's confdeltype and confupdtype. An empty code
  // counts as 'a', no action.
  switch (code.empty() ? 'a' : code[0]) {
    case 'r':
      return ForeignKeyAction::Restrict;
    case 'c':
      return ForeignKeyAction::Cascade;
    case 'n':
      return ForeignKeyAction::SetNull;
    case 'd':
      return ForeignKeyAction::SetDefault;
    default:
      return ForeignKeyAction::NoAction;
  }
}

// A check as pg_get_constraintdef shows it ("CHECK ((a > 0)) NOT VALID"): the condition
// alone (TableSchema::notValidChecks tells which checks are not validated).
std::string checkCondition(std::string def) {
  // The order matters: PostgreSQL writes NO INHERIT before NOT VALID, so the last one has to go
  // before the other stands at the end. CHECK ((a > 0)) is then 15 characters long, and the 7 from
  // position 7 on are (a > 0), which keeps its own parentheses.
  for (std::string_view tail : {" NOT VALID", " NO INHERIT"})
    if (def.size() > tail.size() && def.compare(def.size() - tail.size(), tail.size(), tail) == 0)
      def.erase(def.size() - tail.size());
  // The parentheses after CHECK are the clause's own.
  if (def.rfind("CHECK (", 0) == 0 && def.back() == ')') def = def.substr(7, def.size() - 8);
  return def;
}

// `column` goes into the SQL as it is, since a column name can't be a parameter. It must be a
// fixed name from the code: conrelid for a table's checks, contypid for a domain's.
std::vector<CheckDef> checksOf(PGconn* c, const char* column, const std::string& oid) {
  std::string sql = std::string(
                        "SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint "
                        "WHERE contype = 'c' AND ") +
                    column + " = $1 ORDER BY conname";
  Result r = pgQuery(c, sql.c_str(), {oid});
  std::vector<CheckDef> out;
  for (int i = 0; i < pq().PQntuples(r.get()); ++i)
    out.push_back({pgValue(r, i, 0), checkCondition(pgValue(r, i, 1))});
  return out;
}

// The enum type or domain with this OID, as the source describes it.
TypeDef typeOf(PGconn* c, const std::string& oid, const std::string& name) {
  // An enum gets its labels and nothing more, a domain its base type, null rule, default and
  // checks. The OID must exist, as the first row is read without a count.
  TypeDef def;
  def.name = name;
  Result t = pgQuery(c,
                     "SELECT t.typtype, format_type(t.typbasetype, t.typtypmod), t.typnotnull, "
                     "t.typdefault FROM pg_type t WHERE t.oid = $1",
                     {oid});
  if (pgValue(t, 0, 0) == "e") {
    // Sorted by enumsortorder, because the order of the labels is part of the type: values compare
    // by it, and a label added later may stand between older ones.
    Result l = pgQuery(
        c, "SELECT enumlabel FROM pg_enum WHERE enumtypid = $1 ORDER BY enumsortorder", {oid});
    for (int i = 0; i < pq().PQntuples(l.get()); ++i) def.labels.push_back(pgValue(l, i, 0));
    return def;
  }
  // format_type() with the type modifier keeps the size, as in numeric(10,2).
  def.baseType = pgValue(t, 0, 1);
  def.notNull = pgValue(t, 0, 2) == "t";
  def.defaultValue = pgValue(t, 0, 3);
  def.checks = checksOf(c, "contypid", oid);
  return def;
}

}  // namespace

std::vector<IndexDef> pgFullTextIndexes(PGconn* c, const std::string& oid) {
  // The filter admits GIN indexes with one key, an expression and no WHERE condition.
  // fullTextColumns() then decides by the expression, and an index that it does not recognise is
  // left out of the result.
  Result r = pgQuery(c,
                     "SELECT ci.relname, pg_get_expr(i.indexprs, i.indrelid) FROM pg_index i "
                     "JOIN pg_class ci ON ci.oid = i.indexrelid JOIN pg_am am ON am.oid = "
                     "ci.relam WHERE i.indrelid = $1 AND am.amname = 'gin' AND i.indnkeyatts = 1 "
                     "AND i.indexprs IS NOT NULL AND i.indpred IS NULL ORDER BY ci.relname",
                     {oid});
  std::vector<IndexDef> out;
  for (int row = 0; row < pq().PQntuples(r.get()); ++row) {
    IndexDef ix;
    ix.name = pgValue(r, row, 0);
    ix.columns = fullTextColumns(pgValue(r, row, 1));
    ix.fullText = true;
    if (!ix.columns.empty()) out.push_back(std::move(ix));
  }
  return out;
}

namespace {

// What PostgreSQL says of a table that the rest of the schema model does not hold.
void readPgExtras(PGconn* c, const std::string& oid, TableSchema& schema) {
  // One row with persistence, partition key, parents and storage parameters. An extra's strings
  // are, in order, what it is, its SQL, what is lost where it isn't carried (empty when nothing
  // is) and the column it belongs to. A partition is not reported as inheriting, although
  // pg_inherits lists it too.
  Result t = pgQuery(c,
                     "SELECT c.relpersistence, CASE WHEN c.relkind = 'p' THEN "
                     "pg_get_partkeydef(c.oid) END, (SELECT string_agg(quote_ident(p.relname), "
                     "', ' ORDER BY h.inhseqno) FROM pg_inherits h JOIN pg_class p ON p.oid = "
                     "h.inhparent WHERE h.inhrelid = c.oid AND NOT c.relispartition), "
                     "array_to_string(c.reloptions, ', ') FROM pg_class c WHERE c.oid = $1",
                     {oid});
  // Storage parameters (fillfactor, autovacuum settings) change no value or rule: nothing is
  // lost where they are not carried.
  if (!pgValue(t, 0, 3).empty())
    schema.extras.push_back({"storage parameters (" + pgValue(t, 0, 3) + ")",
                             "WITH (" + pgValue(t, 0, 3) + ")", "", ""});
  if (pgValue(t, 0, 0) == "u")
    schema.extras.push_back({"UNLOGGED", "UNLOGGED", "the table is an ordinary, logged one", ""});
  if (!pq().PQgetisnull(t.get(), 0, 2))
    schema.extras.push_back(
        {"inheritance from " + pgValue(t, 0, 2), "INHERITS (" + pgValue(t, 0, 2) + ")",
         "the table is one of its own; its parent no longer counts its rows", ""});
  if (!pq().PQgetisnull(t.get(), 0, 1)) {
    // A null key means that the table is not partitioned, in which case the two recursive queries
    // below are not run at all.
    const std::string key = pgValue(t, 0, 1);
    schema.extras.push_back({"partitioning (" + key + ")", "PARTITION BY " + key,
                             "the rows go into one plain table", ""});
    // Every partition below it, each after its parent, with its bounds and own partitioning.
    Result parts =
        pgQuery(c,
                "WITH RECURSIVE p(oid, parent, depth) AS (SELECT h.inhrelid, h.inhparent, 1 FROM "
                "pg_inherits h WHERE h.inhparent = $1 UNION ALL SELECT h.inhrelid, h.inhparent, "
                "p.depth + 1 FROM pg_inherits h JOIN p ON h.inhparent = p.oid) "
                "SELECT quote_ident(c.relname), quote_ident(pc.relname), "
                "pg_get_expr(c.relpartbound, c.oid), CASE WHEN c.relkind = 'p' THEN "
                "pg_get_partkeydef(c.oid) END, p.parent = $1 "
                "FROM p JOIN pg_class c ON c.oid = p.oid JOIN pg_class pc ON pc.oid = p.parent "
                "WHERE c.relispartition ORDER BY p.depth, c.relname",
                {oid});
    // What a partition has of its own, not from its parent: indexes (made after the load)
    // and constraints (foreign keys after every table is loaded, the others after the load).
    Result own = pgQuery(
        c,
        "WITH RECURSIVE p(oid) AS (SELECT h.inhrelid FROM pg_inherits h WHERE h.inhparent = $1 "
        "UNION ALL SELECT h.inhrelid FROM pg_inherits h JOIN p ON h.inhparent = p.oid) "
        "SELECT quote_ident(c.relname), 'index', quote_ident(ci.relname), "
        "pg_get_indexdef(i.indexrelid), c.relname FROM p JOIN pg_class c ON c.oid = p.oid "
        "JOIN pg_index i ON i.indrelid = c.oid JOIN pg_class ci ON ci.oid = i.indexrelid "
        "WHERE c.relkind = 'r' AND NOT EXISTS (SELECT 1 FROM pg_inherits h WHERE h.inhrelid = "
        "i.indexrelid) AND NOT EXISTS (SELECT 1 FROM pg_constraint x WHERE x.conindid = "
        "i.indexrelid AND x.conrelid = c.oid) "
        "UNION ALL SELECT quote_ident(c.relname), CASE co.contype WHEN 'f' THEN 'foreign key' "
        "ELSE 'constraint' END, quote_ident(co.conname), pg_get_constraintdef(co.oid), c.relname "
        "FROM p JOIN pg_class c ON c.oid = p.oid JOIN pg_constraint co ON co.conrelid = c.oid "
        "WHERE co.conparentid = 0 AND co.conislocal AND co.contype IN ('f', 'p', 'u', 'c', 'x') "
        "ORDER BY 5, 2, 3",
        {oid});
    // Gathered apart and added after the partitions themselves, so that a partition's CREATE TABLE
    // comes before the indexes and constraints that name it.
    std::vector<TableExtra> partitionOwn;
    for (int r = 0; r < pq().PQntuples(own.get()); ++r) {
      const std::string kind = pgValue(own, r, 1), part = pgValue(own, r, 0);
      std::string object = kind + " " + pgValue(own, r, 2) + " of partition " + part;
      // pg_get_indexdef() gives a complete CREATE INDEX statement, while pg_get_constraintdef()
      // gives just the definition, which needs ALTER TABLE around it.
      std::string sql = kind == "index" ? pgValue(own, r, 3)
                                        : "ALTER TABLE " + part + " ADD CONSTRAINT " +
                                              pgValue(own, r, 2) + " " + pgValue(own, r, 3);
      partitionOwn.push_back({object, sql, "its partition is not a table of its own here", ""});
    }
    for (int r = 0; r < pq().PQntuples(parts.get()); ++r) {
      // The top table's own name is the destination's: written as {table}.
      std::string sql = "CREATE TABLE " + pgValue(parts, r, 0) + " PARTITION OF " +
                        (pgValue(parts, r, 4) == "t" ? "{table}" : pgValue(parts, r, 1)) + " " +
                        pgValue(parts, r, 2);
      // A partition may be partitioned again. The query sorts by depth, so its own statement
      // precedes those of the partitions below it.
      if (!pq().PQgetisnull(parts.get(), r, 3)) sql += " PARTITION BY " + pgValue(parts, r, 3);
      schema.extras.push_back(
          {"partition " + pgValue(parts, r, 0) + " (" + pgValue(parts, r, 2) + ")", sql,
           "its rows are in the one table", ""});
    }
    for (auto& e : partitionOwn) schema.extras.push_back(std::move(e));
  }
  // A serial column's sequence (the destination makes identity columns of the others).
  Result serial = pgQuery(
      c,
      "SELECT a.attname, quote_ident(s.relname), format_type(q.seqtypid, NULL), q.seqincrement, "
      "q.seqmin, q.seqmax, q.seqstart, q.seqcache, q.seqcycle, pg_get_expr(ad.adbin, ad.adrelid) "
      "FROM pg_depend d JOIN pg_class s ON s.oid = d.objid JOIN pg_sequence q ON q.seqrelid = "
      "s.oid JOIN pg_attribute a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid "
      "JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum "
      "WHERE d.refobjid = $1 AND d.classid = 'pg_class'::regclass AND d.deptype = 'a' "
      "AND s.relkind = 'S' ORDER BY a.attnum",
      {oid});
  // The query takes sequences with an automatic dependency on a column (deptype 'a'), as serial
  // makes them. An identity column's sequence has an internal dependency and is not listed.
  for (int r = 0; r < pq().PQntuples(serial.get()); ++r) {
    const std::string name = pgValue(serial, r, 1);
    // The current value is kept in the sequence itself, not in pg_sequence. is_called has to go
    // with it: setval(..., 42, true) makes the next number 43 at an increment of 1, whereas false
    // makes it 42.
    Result now = pgQuery(c, ("SELECT last_value, is_called FROM " + name).c_str(), {});
    // Four lines: the sequence, the column's default, its value, its owner (to be ended
    // with the column). Nothing is lost where it is not carried: the column numbers anew.
    schema.extras.push_back(
        {"sequence " + name + " of column \"" + pgValue(serial, r, 0) + "\"",
         "CREATE SEQUENCE " + name + " AS " + pgValue(serial, r, 2) + " INCREMENT BY " +
             pgValue(serial, r, 3) + " MINVALUE " + pgValue(serial, r, 4) + " MAXVALUE " +
             pgValue(serial, r, 5) + " START WITH " + pgValue(serial, r, 6) + " CACHE " +
             pgValue(serial, r, 7) + (pgValue(serial, r, 8) == "t" ? " CYCLE" : " NO CYCLE") +
             "\n" + pgValue(serial, r, 9) + "\nSELECT setval(" + pgLiteral(name) + ", " +
             pgValue(now, 0, 0) + ", " + (pgValue(now, 0, 1) == "t" ? "true" : "false") +
             ")\nALTER SEQUENCE " + name + " OWNED BY ",
         "", pgValue(serial, r, 0)});
  }
  Result x = pgQuery(c,
                     "SELECT quote_ident(conname), pg_get_constraintdef(oid) FROM pg_constraint "
                     "WHERE conrelid = $1 AND contype = 'x' ORDER BY conname",
                     {oid});
  // The extra holds the constraint as a CONSTRAINT clause, with name and definition just as the
  // server writes them.
  for (int r = 0; r < pq().PQntuples(x.get()); ++r)
    schema.extras.push_back(
        {"exclusion constraint " + pgValue(x, r, 0) + " (" + pgValue(x, r, 1) + ")",
         "CONSTRAINT " + pgValue(x, r, 0) + " " + pgValue(x, r, 1),
         "the destination has no exclusion constraints, and an index would "
         "let in the rows it refuses",
         ""});
  // Columns that use their type's default collation are left out, as are types without one
  // (attcollation 0), so what is listed was chosen for the column.
  Result coll = pgQuery(c,
                        "SELECT a.attname, quote_ident(n.nspname) || '.' || "
                        "quote_ident(co.collname), co.collname FROM pg_attribute a "
                        "JOIN pg_type t ON t.oid = a.atttypid "
                        "JOIN pg_collation co ON co.oid = a.attcollation "
                        "JOIN pg_namespace n ON n.oid = co.collnamespace WHERE a.attrelid = $1 "
                        "AND a.attnum > 0 AND NOT a.attisdropped AND a.attcollation <> 0 "
                        "AND a.attcollation <> t.typcollation ORDER BY a.attnum",
                        {oid});
  for (int r = 0; r < pq().PQntuples(coll.get()); ++r)
    schema.extras.push_back(
        {"collation \"" + pgValue(coll, r, 2) + "\" of column \"" + pgValue(coll, r, 0) + "\"",
         "COLLATE " + pgValue(coll, r, 1),
         "the column compares texts by the destination's own collation", pgValue(coll, r, 0)});
}

}  // namespace

// `relation` is a table name as SQL writes it, quoted where needed. `columns` must be filled
// already: this adds to the entries whose names match and creates none. The lists in `schema` are
// appended to, so it should start out empty.
void readPgSchema(PGconn* c, const std::string& relation, std::vector<Column>& columns,
                  TableSchema& schema) {
  Result rel = pgQuery(c,
                       "SELECT to_regclass($1)::oid, obj_description(to_regclass($1), "
                       "'pg_class')",
                       {relation});
  // to_regclass() gives null for an unknown name instead of an error, and the schema then stays as
  // it was.
  if (pq().PQgetisnull(rel.get(), 0, 0)) return;
  std::string oid = pgValue(rel, 0, 0);
  schema.dialect = SqlDialect::PostgreSQL;
  schema.comment = pgValue(rel, 0, 1);
  // A domain's column is described by its base type (sizes, fixed length).
  Result cols =
      pgQuery(c,
              "SELECT a.attname, a.attnotnull, pg_get_expr(d.adbin, d.adrelid), "
              "a.attidentity <> '' OR pg_get_serial_sequence($2, a.attname) IS NOT NULL, "
              "a.attgenerated, coalesce(col_description(a.attrelid, a.attnum), ''), t.typtype, "
              "t.oid, format_type(t.oid, NULL), "
              "CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.oid END "
              "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid LEFT JOIN pg_attrdef d "
              "ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
              "WHERE a.attrelid = $1 AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
              {oid, relation});
  for (int r = 0; r < pq().PQntuples(cols.get()); ++r)
    for (auto& col : columns) {
      // Matched by name rather than by position, so the two lists need not have the same order or
      // length.
      if (col.name != pgValue(cols, r, 0)) continue;
      col.notNull = pgValue(cols, r, 1) == "t";
      col.autoIncrement = pgValue(cols, r, 3) == "t";
      // A generated column's expression is stored in the same catalog as a default, and
      // attgenerated tells them apart. Taken as a default, it would become a starting value
      // instead of a rule.
      if (pgValue(cols, r, 4) == "s") {
        col.generated = pgValue(cols, r, 2);
        col.generatedStored = true;
      } else {
        // What portableDefault() can't express comes back empty, and the server's own text is then
        // kept in defaultExpression.
        col.defaultValue = portableDefault(pgValue(cols, r, 2));
        // A serial column's nextval() is its numbering, which the destination makes anew.
        if (col.defaultValue.empty() && !col.autoIncrement)
          col.defaultExpression = pgValue(cols, r, 2);
      }
      col.comment = pgValue(cols, r, 5);
      // For a domain this is the OID of its base type, so a domain over integer gets intBytes 4
      // like a plain integer column. The numbers are PostgreSQL's fixed OIDs: 21 for int2, 23 for
      // int4, 20 for int8 and 1042 for char(n).
      const std::string base = pgValue(cols, r, 9);
      col.intBytes = base == "21" ? 2 : base == "23" ? 4 : base == "20" ? 8 : 0;
      col.fixedLength = base == "1042";
      const std::string kind = pgValue(cols, r, 6);
      if (kind == "e" || kind == "d") {
        col.typeName = pgValue(cols, r, 8);
        // Two columns may share a type: it is described once, and the second column finds it by
        // name.
        if (!schema.type(col.typeName))
          schema.types.push_back(typeOf(c, pgValue(cols, r, 7), col.typeName));
        if (kind == "e") col.enumValues = schema.type(col.typeName)->labels;
      }
    }
  // One row per key part: a column, or an expression (pg_get_indexdef of that part).
  Result ix = pgQuery(c,
                      "SELECT ci.relname, i.indisprimary, i.indisunique, a.attname, "
                      "pg_get_indexdef(i.indexrelid, k.ord::int, true), "
                      "coalesce(pg_get_expr(i.indpred, i.indrelid, true), ''), am.amname, "
                      "coalesce(to_jsonb(i) ->> 'indnullsnotdistinct', 'false') "
                      "FROM pg_index i JOIN pg_class ci ON ci.oid = i.indexrelid "
                      "JOIN pg_am am ON am.oid = ci.relam "
                      "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY k(n, ord) "
                      "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.n "
                      "AND k.n > 0 WHERE i.indrelid = $1 AND k.ord <= i.indnkeyatts "
                      // An exclusion constraint's index is the constraint's (an extra).
                      "AND NOT EXISTS (SELECT 1 FROM pg_constraint x WHERE x.conindid = "
                      "i.indexrelid AND x.contype = 'x') "
                      "ORDER BY ci.relname, k.ord",
                      {oid});
  // Fetched ahead of the loops below, which first build these indexes as ordinary ones with an
  // expression and then replace them by name.
  std::vector<IndexDef> fullText = pgFullTextIndexes(c, oid);
  // Rows come sorted by index name and key position, so a new name starts a new index, and the
  // parts that follow belong to the last one added.
  std::string last;
  for (int r = 0; r < pq().PQntuples(ix.get()); ++r) {
    std::string name = pgValue(ix, r, 0);
    bool primary = pgValue(ix, r, 1) == "t";
    bool isColumn = !pq().PQgetisnull(ix.get(), r, 3);
    // The key's columns go into primaryKey in key order, and its index is not listed among the
    // others.
    if (primary) {
      schema.primaryKey.push_back(pgValue(ix, r, 3));
      continue;
    }
    if (name != last) {
      last = name;
      IndexDef def;
      def.name = name;
      def.unique = pgValue(ix, r, 2) == "t";
      def.where = pgValue(ix, r, 5);
      def.nullsNotDistinct = pgValue(ix, r, 7) == "true";
      // Older servers have no such catalog column. The query reads it through to_jsonb(), which
      // gives null there instead of an error, and takes that as false.
      if (def.nullsNotDistinct)
        schema.extras.push_back({"NULLS NOT DISTINCT of unique index \"" + name + "\"", "",
                                 "the destination's unique key lets in a second NULL", ""});
      // B-tree is the default method and is not noted. Others are kept beside the index as pairs
      // of index name and method.
      if (pgValue(ix, r, 6) != "btree") schema.indexMethods.emplace_back(name, pgValue(ix, r, 6));
      schema.indexes.push_back(std::move(def));
    }
    IndexDef& def = schema.indexes.back();
    // Both lists grow together, one entry per key part, and one of the two is empty: an index on
    // (a, lower(b)) has columns {"a", ""} and expressions {"", "lower(b)"}.
    def.columns.push_back(isColumn ? pgValue(ix, r, 3) : "");
    def.expressions.push_back(isColumn ? "" : pgValue(ix, r, 4));
  }
  // An index on plain columns ends up with no expressions at all, so an empty list is the sign
  // that `columns` says everything.
  for (auto& def : schema.indexes) {
    if (std::all_of(def.expressions.begin(), def.expressions.end(),
                    [](const std::string& e) { return e.empty(); }))
      def.expressions.clear();
    // A GIN index of the form the pump writes for full-text indexes is one again.
    for (auto& ft : fullText)
      if (ft.name == def.name) def = ft;
  }
  // unnest() over both arrays pairs each referencing column with the one it refers to, and `ord`
  // keeps the pairs in key order.
  Result fk = pgQuery(c,
                      "SELECT co.conname, a1.attname, cf.relname, a2.attname, co.confdeltype, "
                      "co.confupdtype, co.condeferrable, co.condeferred "
                      "FROM pg_constraint co JOIN pg_class cf ON cf.oid = co.confrelid "
                      "CROSS JOIN LATERAL unnest(co.conkey, co.confkey) WITH ORDINALITY "
                      "k(a, b, ord) "
                      "JOIN pg_attribute a1 ON a1.attrelid = co.conrelid AND a1.attnum = k.a "
                      "JOIN pg_attribute a2 ON a2.attrelid = co.confrelid AND a2.attnum = k.b "
                      "WHERE co.conrelid = $1 AND co.contype = 'f' ORDER BY co.conname, k.ord",
                      {oid});
  for (int r = 0; r < pq().PQntuples(fk.get()); ++r) {
    // A constraint name is unique within its table and the rows are sorted by it, so a changed
    // name starts the next key. A key over two columns gives two rows, and the second just adds
    // its pair.
    if (schema.foreignKeys.empty() || schema.foreignKeys.back().name != pgValue(fk, r, 0)) {
      ForeignKeyDef def;
      def.name = pgValue(fk, r, 0);
      def.refTable = pgValue(fk, r, 2);
      def.onDelete = actionOf(pgValue(fk, r, 4));
      def.onUpdate = actionOf(pgValue(fk, r, 5));
      def.deferrable = pgValue(fk, r, 6) == "t";
      def.initiallyDeferred = pgValue(fk, r, 7) == "t";
      schema.foreignKeys.push_back(std::move(def));
    }
    schema.foreignKeys.back().columns.push_back(pgValue(fk, r, 1));
    schema.foreignKeys.back().refColumns.push_back(pgValue(fk, r, 3));
  }
  schema.checks = checksOf(c, "conrelid", oid);
  // Asked for separately, because checkCondition() cuts the NOT VALID mark off the text. Without
  // this list the destination couldn't tell that existing rows may break the check.
  Result notValid = pgQuery(c,
                            "SELECT conname FROM pg_constraint WHERE conrelid = $1 AND "
                            "contype = 'c' AND NOT convalidated ORDER BY conname",
                            {oid});
  for (int r = 0; r < pq().PQntuples(notValid.get()); ++r)
    schema.notValidChecks.push_back(pgValue(notValid, r, 0));
  readPgExtras(c, oid, schema);
}

CarriedExpression pgExpression(const TableSchema& schema, std::string_view expression,
                               const std::vector<std::string>& columns) {
  // Text from a PostgreSQL source is passed on unchanged; that of other dialects goes through
  // carryExpression().
  if (schema.dialect == SqlDialect::PostgreSQL) return {std::string(expression), {}};
  return carryExpression(expression, schema.dialect, SqlDialect::PostgreSQL, {}, columns);
}

std::string pgForeignKeyOptions(const ForeignKeyDef& fk) {
  // The result starts with a space, or is empty, so that it can follow a REFERENCES clause
  // directly. NO ACTION is PostgreSQL's default and is left out.
  std::string out;
  if (fk.onDelete != ForeignKeyAction::NoAction)
    out += " ON DELETE " + std::string(foreignKeyActionSql(fk.onDelete));
  if (fk.onUpdate != ForeignKeyAction::NoAction)
    out += " ON UPDATE " + std::string(foreignKeyActionSql(fk.onUpdate));
  if (fk.deferrable) out += " DEFERRABLE";
  // PostgreSQL does not accept INITIALLY DEFERRED on a constraint that isn't deferrable, so the
  // second flag counts only with the first.
  if (fk.deferrable && fk.initiallyDeferred) out += " INITIALLY DEFERRED";
  return out;
}

std::string pgSetCheck(const std::string& column, const std::vector<std::string>& values) {
  // string_to_array('', ',') is the empty array, which every array contains.
  std::string list;
  // With the values a and b the condition lets in 'a,b', 'b' and '' but not 'a,c'. A null column
  // makes it null, which a CHECK accepts.
  for (const auto& v : values) list += (list.empty() ? "" : ", ") + pgLiteral(v);
  // The cast to text[] is needed for an empty list, as PostgreSQL can't tell the type of a bare
  // ARRAY[].
  return "string_to_array(" + quoteIdent(column) + ", ',') <@ ARRAY[" + list + "]::text[]";
}

std::string pgIntegerType(const Column& col) {
  // An unknown size counts as 8 bytes. PostgreSQL has no unsigned integers, so the size is doubled
  // to make room for the upper half: an unsigned 2-byte column reaches 65535, which smallint can't
  // hold, and becomes integer. Anything over 4 bytes becomes bigint.
  int bytes = col.intBytes == 0 ? 8 : col.intBytes;
  if (col.isUnsigned) bytes *= 2;
  return bytes <= 2 ? "smallint" : bytes <= 4 ? "integer" : "bigint";
}

std::string pgFreeRelationName(PGconn* c, const std::string& nsp, const std::string& name,
                               int& number) {
  // `n` is the caller's own `number`, so it stays at the number that was free, and a later call
  // goes on from there instead of trying the taken ones again. Number 1 stands for the name
  // without a suffix.
  for (int& n = number;; ++n) {
    std::string suffix = n == 1 ? "" : "_" + std::to_string(n);
    // PostgreSQL cuts longer names to 63 bytes, which could make two suffixed names one.
    std::string base = name;
    if (base.size() + suffix.size() > 63) {
      // Cut before the character that the first byte too many belongs to.
      std::size_t end = 63 - suffix.size();
      while (end > 0 && (static_cast<unsigned char>(base[end]) & 0xC0) == 0x80) --end;
      // With the suffix _2 at most 61 bytes of the name remain. If byte 61 continues a UTF-8
      // character (its top bits are 10), the cut moves back to where that character starts, so no
      // half character is left.
      base.resize(end);
    }
    std::string candidate = base + suffix;
    // Tables, indexes, sequences and views share pg_class and its names within a schema, so the
    // search isn't limited to one kind.
    Result r = pgQuery(c,
                       "SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                       "WHERE n.nspname = $1 AND c.relname = $2",
                       {nsp, candidate});
    if (pq().PQntuples(r.get()) == 0) return candidate;
  }
}

namespace {

// Whether the existing type `oid` of the destination is `def`.
bool sameType(PGconn* c, const std::string& oid, const TypeDef& def) {
  Result t = pgQuery(c, "SELECT typtype FROM pg_type WHERE oid = $1", {oid});
  const std::string kind = pgValue(t, 0, 0);
  // A type of another kind, such as a composite one with the same name, is never taken for the
  // wanted type.
  if (kind != (def.isEnum() ? "e" : "d")) return false;
  TypeDef have = typeOf(c, oid, def.name);
  // Labels are compared in order: the same labels in another order make a different enum, since
  // its values would sort differently.
  if (def.isEnum()) return have.labels == def.labels;
  // Checks are compared as sorted conditions without their names, so that neither a different name
  // nor a different order makes two domains differ.
  auto conditions = [](const std::vector<CheckDef>& checks) {
    std::vector<std::string> out;
    for (const auto& ch : checks) out.push_back(ch.expression);
    std::sort(out.begin(), out.end());
    return out;
  };
  return have.baseType == def.baseType && have.notNull == def.notNull &&
         have.defaultValue == def.defaultValue && conditions(have.checks) == conditions(def.checks);
}

// sqlName goes in as it is, so it must be quoted and qualified already.
std::string createTypeSql(const std::string& sqlName, const TypeDef& def) {
  if (def.isEnum()) {
    std::string list;
    for (const auto& l : def.labels) list += (list.empty() ? "" : ", ") + pgLiteral(l);
    return "CREATE TYPE " + sqlName + " AS ENUM (" + list + ")";
  }
  // A domain over integer with default 1 gives CREATE DOMAIN ... AS integer DEFAULT 1 NOT NULL
  // CONSTRAINT ... CHECK ((VALUE > 0)). The outer parentheses are added here because
  // checkCondition() took them off.
  std::string sql = "CREATE DOMAIN " + sqlName + " AS " + def.baseType;
  if (!def.defaultValue.empty()) sql += " DEFAULT " + def.defaultValue;
  if (def.notNull) sql += " NOT NULL";
  for (const auto& ch : def.checks)
    sql += (ch.name.empty() ? "" : " CONSTRAINT " + quoteIdent(ch.name)) + " CHECK (" +
           ch.expression + ")";
  return sql;
}

}  // namespace

// Returns the quoted name of a type equal to `def`, either found or newly made, or an empty string
// with the reason in `why`. `renamed` tells that the plain name was taken by a different type, so
// that columns must use the returned name.
std::string pgEnsureType(PGconn* c, const std::string& nsp, const std::string& name,
                         const TypeDef& def, const PgTry& attempt, std::string& why,
                         bool& renamed) {
  renamed = false;
  // Tries the name itself, then name_2 up to name_99. An equal type left under a suffixed name by
  // an earlier run is found and used again.
  for (int n = 1; n < 100; ++n) {
    std::string candidate = name + (n == 1 ? "" : "_" + std::to_string(n));
    std::string sqlName = quoteIdent(nsp) + "." + quoteIdent(candidate);
    // Writers beside this one may create the same type meanwhile: then it is looked up again.
    bool taken = false;
    for (int round = 0; round < 5 && !taken; ++round) {
      Result t = pgQuery(c,
                         "SELECT t.oid FROM pg_type t JOIN pg_namespace n ON n.oid = "
                         "t.typnamespace WHERE n.nspname = $1 AND t.typname = $2",
                         {nsp, candidate});
      if (pq().PQntuples(t.get()) == 1) {
        // Equality is checked before anything is created, so several tables that use one type
        // share it.
        if (sameType(c, pgValue(t, 0, 0), def)) return sqlName;
        // The name belongs to a different type. That won't change by waiting, so the loop ends and
        // the next suffix is tried.
        taken = true;
        continue;
      }
      std::string state;
      // `attempt` reports a refused statement by returning false with the SQLSTATE in `state`,
      // which decides between another look and giving up.
      if (attempt(createTypeSql(sqlName, def), why, state)) return sqlName;
      // 42710 or 23505: another writer made it since; 40P01: waiting for each other.
      if (state != "42710" && state != "23505" && state != "40P01") return {};
    }
    // Five rounds have passed without a type being found or made. A new suffix wouldn't help
    // there, so this gives up with the last attempt's reason in `why`.
    if (!taken) return {};
    renamed = true;
  }
  why = "every name from \"" + name + "\" to \"" + name + "_99\" is taken";
  return {};
}

}  // namespace orv::pump
