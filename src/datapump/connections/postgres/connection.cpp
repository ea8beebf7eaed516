// PostgreSQL connections through libpq: the connection settings and libpq's keywords, the
// tables a source lists, a destination's highest key, and the foreign keys added after every
// transfer. Its reader is in reader.cpp, its writer in writer.h.

#include "datapump/connections/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/ascii.h"
#include "common/pg_copy.h"
#include "datapump/connections/engine_connection.h"
#include "datapump/connections/names.h"
#include "datapump/connections/pg_copy_codec.h"
#include "datapump/connections/postgres/reader.h"
#include "datapump/connections/postgres/schema.h"
#include "datapump/connections/postgres/staging.h"
#include "datapump/connections/postgres/statements.h"
#include "datapump/connections/postgres/writer.h"
#include "datapump/connections/schema_text.h"
#include "storage/libpq.h"

namespace orv::pump {
namespace {

// libpq's own connection keywords, so that further settings of a project (port,
// sslmode, ...) reach libpq while unrelated names are left out.
const std::set<std::string>& libpqKeywords() {
  // A function-local static is built on the first call, even when several threads arrive together,
  // and reused after that, so libpq is asked for its list once per process.
  static const std::set<std::string> keywords = [] {
    std::set<std::string> k;
    // The array libpq returns ends at an entry whose keyword is null. Each name is copied into a
    // std::string before PQconninfoFree() releases the array, so the set holds no pointer into
    // libpq's memory.
    if (PQconninfoOption* opts = pq().PQconndefaults()) {
      for (PQconninfoOption* o = opts; o->keyword; ++o) k.insert(o->keyword);
      pq().PQconninfoFree(opts);
    }
    return k;
  }();
  return keywords;
}

// The settings of a libpq connection string or URI, by keyword; false when it cannot be read.
// Its error text is dropped, as it may quote the string.
bool parseConninfo(const std::string& conninfo,
                   std::vector<std::pair<std::string, std::string>>& out) {
  // Cleared first, so that a failed parse leaves the list empty and no settings from an earlier
  // use remain in it.
  out.clear();
  char* err = nullptr;
  PQconninfoOption* opts = pq().PQconninfoParse(conninfo.c_str(), &err);
  // libpq allocates the message itself, so it has to go back through PQfreemem() and not through
  // delete or free(). This comes before the check below because it is the failing path that sets
  // it.
  if (err) pq().PQfreemem(err);
  if (!opts) return false;
  // The result has an entry for every keyword libpq knows, most of them without a value. Those are
  // skipped, so "host=db1 dbname=shop" gives two pairs, host and dbname, and a keyword missing
  // from the list means the string does not set it.
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (o->val && *o->val) out.emplace_back(o->keyword, o->val);
  pq().PQconninfoFree(opts);
  return true;
}

// One PostgreSQL connection, as source or destination. The statements run on the single libpq
// handle that connect() opens, and the methods get it through open(). foreignKeys_ outlives the
// single transfers: it is handed to each writer and worked through once by addForeignKeys(), which
// has to come after the last transfer.
class PostgresConnection : public EngineConnection<PostgresConnection, storage::pg::Connection> {
 public:
  // `uri`: the database setting is a libpq connection string or URI, with userName and password
  // beside it (parameter style 0); otherwise host, database and keywords come one by one.
  explicit PostgresConnection(bool uri)
      : EngineConnection({.dialect = SqlDialect::PostgreSQL, .highestKey = true}), uri_(uri) {}

  std::string description() const override {
    // This works from the settings alone and needs no open connection, so error messages can use
    // it at any point. In the string form the parts come from parsing the string, and an
    // unreadable one gives a fixed text that does not quote it, since it may hold a password.
    if (uri_) {
      std::vector<std::pair<std::string, std::string>> parsed;
      if (!parseConninfo(settings_.database, parsed))
        return "PostgreSQL database (a connection string that cannot be read)";
      // Looks a keyword up in the parsed string and gives an empty text when it is absent, which
      // describe() then turns into a shorter description.
      auto get = [&](const char* k) {
        for (const auto& kv : parsed)
          if (kv.first == k) return kv.second;
        return std::string();
      };
      return describe(get("dbname"), get("host"), get("port"),
                      settings_.userName.empty() ? get("user") : settings_.userName);
    }
    // The connection's own settings come before the keyword lines of the same meaning, the order
    // of precedence connect() uses too, so the text names the database that is really opened.
    return describe(settings_.database.empty() ? setting("dbname") : settings_.database,
                    settings_.host.empty() ? setting("host") : settings_.host, setting("port"),
                    settings_.userName.empty() ? setting("user") : settings_.userName);
  }

  // Puts the parts together and leaves out the empty ones: "shop", "db1", "5433" and "ann" give
  // PostgreSQL database "shop" on db1:5433 as "ann". An empty host is described as the local
  // socket.
  static std::string describe(const std::string& db, const std::string& host,
                              const std::string& port, const std::string& user) {
    std::string d =
        "PostgreSQL database \"" + db + "\" on " + (host.empty() ? "the local socket" : host);
    if (!port.empty()) d += ":" + port;
    if (!user.empty()) d += " as \"" + user + "\"";
    return d;
  }

  void connect() override {
    // A second call keeps the open handle, along with any session state it has, instead of
    // replacing it.
    if (handle_) return;
    std::vector<std::pair<std::string, std::string>> settings;
    // Sets a keyword or replaces its earlier value in place, so each keyword is in the list once
    // and the last call wins. The order of the calls below is therefore the order of precedence: a
    // keyword line connect_timeout=30 replaces the 10 set first, while a later host setting
    // replaces a host keyword line.
    auto set = [&](const std::string& k, const std::string& v) {
      for (auto& s : settings)
        if (s.first == k) return void(s.second = v);
      settings.emplace_back(k, v);
    };
    set("connect_timeout", "10");
    set("application_name", "orv5_datapump");
    // In the string form the two defaults above stand before dbname in the list, so a
    // connect_timeout or application_name inside the string overrides them. client_encoding stands
    // after it and cannot be changed by the string.
    if (uri_) {
      // Expanded by libpq in place; settings after it win over the string's own.
      std::vector<std::pair<std::string, std::string>> parsed;
      // The string is parsed here although libpq expands it again when connecting. An unreadable
      // one is thus refused with a message that does not repeat it, and its password can be picked
      // out below.
      if (!parseConninfo(settings_.database, parsed))
        throw std::runtime_error("The PostgreSQL connection string cannot be read");
      // A password inside the string reaches libpq as part of dbname and not as a setting of its
      // own, so it is taken out here to be passed to openWith() as a second secret beside the
      // separate password setting.
      std::string inString;
      for (const auto& kv : parsed)
        if (kv.first == "password") inString = kv.second;
      set("dbname", settings_.database);
      // Empty values are left out so that the string's own stay in force. With "host=db1 user=ann"
      // and the user name bob the login is bob; with no user name it is ann.
      if (!settings_.userName.empty()) set("user", settings_.userName);
      if (!settings_.password.empty()) set("password", settings_.password);
      set("client_encoding", "UTF8");
      return openWith(settings, true, {settings_.password, inString});
    }
    const auto& keywords = libpqKeywords();
    // A keyword line counts when it has an equals sign and its name, in lower case, is one libpq
    // knows. SSLMode=require is passed on as sslmode, while a setting meant for the pump itself is
    // skipped, as libpq refuses a connection with a keyword it does not know.
    for (const auto& line : settings_.keywords.lines()) {
      std::string key = common::ascii::lower(NameValueList::nameOf(line));
      if (line.find('=') != std::string::npos && keywords.count(key))
        set(key, std::string(NameValueList::valueOf(line)));
    }
    // These come after the keyword lines so that they win over them. Empty ones are not set, which
    // leaves a keyword line or libpq's own default in force.
    if (!settings_.host.empty()) set("host", settings_.host);
    if (!settings_.database.empty()) set("dbname", settings_.database);
    if (!settings_.userName.empty()) set("user", settings_.userName);
    if (!settings_.password.empty()) set("password", settings_.password);
    // Values travel as text in UTF-8 whatever the server's default is.
    set("client_encoding", "UTF8");
    openWith(settings, false, {settings_.password});
  }

  // libpq may quote what it was given in its message: no password reaches a log.
  void openWith(const storage::pg::Settings& settings, bool expand,
                const std::vector<std::string>& secrets) {
    handle_ = storage::pg::connect(settings, expand, secrets);
  }

  std::unique_ptr<RowReader> reader(PGconn* c, const std::string& sourceName, bool unquoted,
                                    const ReadOptions& options) {
    return openPgReader(c, sourceName, unquoted, options);
  }

  std::unique_ptr<RowWriter> writer(PGconn* c, const std::string& tableName,
                                    const std::vector<Column>& sourceColumns,
                                    const WriteOptions& options, bool unquoted) {
    // The writer is given foreignKeys_ as the place for the keys of tables it creates; no method
    // of this class adds to the list, and addForeignKeys() later runs what is in it.
    return std::make_unique<PgWriter>(c, tableName, sourceColumns, options, unquoted, foreignKeys_);
  }

  std::unique_ptr<PostgresConnection> unopened() const {
    // The new object takes over only the way the database setting is read. Its handle and its list
    // of foreign keys start empty.
    return std::make_unique<PostgresConnection>(uri_);
  }

  // Tables and partitioned tables of one schema (the one unqualified names resolve to when
  // none is given); partitions are read through their parent.
  std::vector<TableRef> listTables(const std::string& schema) override {
    PGconn* c = open();
    std::string nsp = schema;
    if (nsp.empty()) {
      // current_schema() is NULL when no schema of the search path exists. That is reported as an
      // error, since an empty name would otherwise go on into the queries below.
      Result cur = pgQuery(c, "SELECT current_schema()", {});
      if (pq().PQgetisnull(cur.get(), 0, 0))
        throw std::runtime_error("The tables of " + description() +
                                 " cannot be listed: no schema is current");
      nsp = value(cur, 0, 0);
    }
    // Without this check a misspelled schema would look the same as one that has no tables,
    // because the catalog query below returns no rows for either.
    Result exists = pgQuery(c, "SELECT 1 FROM pg_namespace WHERE nspname = $1", {nsp});
    if (pq().PQntuples(exists.get()) == 0)
      throw std::runtime_error("Schema \"" + nsp + "\" does not exist in " + description());
    Result tables =
        pgQuery(c,
                "SELECT c.relname, c.reltuples::bigint FROM pg_class c JOIN pg_namespace n "
                "ON n.oid = c.relnamespace WHERE n.nspname = $1 "
                "AND c.relkind IN ('r', 'p') AND NOT c.relispartition ORDER BY c.relname",
                {nsp});
    // Foreign keys between two tables of this schema, by table name. DISTINCT gives one row when a
    // table refers to the same other table through several keys. A table with a key to itself is
    // listed as its own reference.
    Result refs = pgQuery(c,
                          "SELECT DISTINCT c.relname, f.relname FROM pg_constraint co "
                          "JOIN pg_class c ON c.oid = co.conrelid "
                          "JOIN pg_class f ON f.oid = co.confrelid "
                          "JOIN pg_namespace n ON n.oid = c.relnamespace "
                          "WHERE co.contype = 'f' AND n.nspname = $1 "
                          "AND f.relnamespace = c.relnamespace",
                          {nsp});
    // Parents of listed tables (inheritance, not partitioning): a parent's SELECT would
    // return its children's rows too.
    Result parents = pgQuery(c,
                             "SELECT DISTINCT p.relname, ch.relname FROM pg_inherits h "
                             "JOIN pg_class p ON p.oid = h.inhparent "
                             "JOIN pg_class ch ON ch.oid = h.inhrelid "
                             "JOIN pg_namespace n ON n.oid = ch.relnamespace "
                             "WHERE n.nspname = $1 AND p.relnamespace = ch.relnamespace "
                             "AND ch.relkind IN ('r', 'p') AND NOT ch.relispartition",
                             {nsp});
    std::vector<TableRef> out;
    for (int r = 0; r < pq().PQntuples(tables.get()); ++r) {
      // reltuples is the planner's estimate and not a count. It is 0 or -1 for a table without
      // statistics, depending on the server version, and both become -1 here for an unknown size.
      // A really empty table is therefore also reported as unknown.
      std::int64_t size = std::atoll(pq().PQgetvalue(tables.get(), r, 1));
      out.push_back({value(tables, r, 0), {}, size > 0 ? size : -1, false, ""});
      for (int k = 0; k < pq().PQntuples(refs.get()); ++k)
        if (value(refs, k, 0) == out.back().name)
          out.back().references.push_back(value(refs, k, 1));
      // With a parent cities and a child capitals, both in this schema, cities gets
      // hasListedChildren and capitals gets a reference to cities. The reference puts inheritance
      // into the same list of dependencies as the foreign keys.
      for (int k = 0; k < pq().PQntuples(parents.get()); ++k) {
        if (value(parents, k, 0) == out.back().name) out.back().hasListedChildren = true;
        // A child is created after its parent (INHERITS names it).
        if (value(parents, k, 1) == out.back().name)
          out.back().references.push_back(value(parents, k, 0));
      }
    }
    return out;
  }

  // Sequences that no identity column owns (a serial's is its column's numbering), then
  // views, materialized views and triggers with their functions, in the order they were made.
  std::vector<DatabaseObject> listObjects(const std::string& schema) override {
    PGconn* c = open();
    // The statements built below are run later by createObject(), in the order they are put in
    // sql. The list itself keeps an order of dependence: extensions, sequences and functions come
    // first and are marked beforeRows, the rest follow without the mark.
    std::string nsp =
        schema.empty() ? value(pgQuery(c, "SELECT current_schema()", {}), 0, 0) : schema;
    std::vector<DatabaseObject> out;
    // Extensions first: the tables' types and operator classes (btree_gist for an EXCLUDE
    // constraint) may be theirs. One in the listed schema goes into the destination's.
    Result ext = pgQuery(c,
                         "SELECT quote_ident(e.extname), n.nspname, quote_ident(n.nspname) FROM "
                         "pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace WHERE "
                         "e.extname <> 'plpgsql' ORDER BY e.oid",
                         {});
    for (int r = 0; r < pq().PQntuples(ext.get()); ++r) {
      DatabaseObject o{"extension", value(ext, r, 0), "", {}, ""};
      // The plain schema name is compared with nsp and the quoted one goes into the SQL. When
      // listing schema app, an extension in app gets no WITH SCHEMA clause, while one in tools
      // gets WITH SCHEMA tools.
      o.sql.push_back("CREATE EXTENSION IF NOT EXISTS " + o.name +
                      (value(ext, r, 1) == nsp ? "" : " WITH SCHEMA " + value(ext, r, 2)));
      o.beforeRows = true;
      out.push_back(std::move(o));
    }
    Result seqs = pgQuery(
        c,
        "SELECT quote_ident(c.relname), format_type(s.seqtypid, NULL), s.seqincrement, "
        "s.seqmin, s.seqmax, s.seqstart, s.seqcache, s.seqcycle, c.oid FROM pg_sequence s "
        "JOIN pg_class c ON c.oid = s.seqrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = $1 AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.objid = c.oid "
        "AND d.classid = 'pg_class'::regclass AND d.deptype IN ('a', 'i')) ORDER BY c.oid",
        {nsp});
    for (int r = 0; r < pq().PQntuples(seqs.get()); ++r) {
      const std::string name = value(seqs, r, 0);
      DatabaseObject o{"sequence", name, "", {}, ""};
      // All parameters are written out, so none depends on the destination's defaults. The boolean
      // seqcycle arrives as the text "t" or "f".
      o.sql.push_back("CREATE SEQUENCE " + name + " AS " + value(seqs, r, 1) + " INCREMENT BY " +
                      value(seqs, r, 2) + " MINVALUE " + value(seqs, r, 3) + " MAXVALUE " +
                      value(seqs, r, 4) + " START WITH " + value(seqs, r, 5) + " CACHE " +
                      value(seqs, r, 6) + (value(seqs, r, 7) == "t" ? " CYCLE" : " NO CYCLE"));
      Result now = exec(c, "SELECT last_value, is_called FROM " + name, PGRES_TUPLES_OK);
      // START WITH alone would begin the numbering again, so the current position is carried too.
      // is_called decides what comes next: with increment 1, setval to 41 and true makes the next
      // value 42, while 1 and false makes it 1, as for a sequence not used yet.
      o.sql.push_back("SELECT setval(" + pgLiteral(name) + ", " + value(now, 0, 0) + ", " +
                      (value(now, 0, 1) == "t" ? "true" : "false") + ")");
      o.beforeRows = true;
      out.push_back(std::move(o));
    }
    // Functions and procedures of the schema (not an extension's, nor a range type's
    // constructors, which are the type's) before the rows too: a
    // default, check or view may call one (a trigger's comes with its trigger). Their bodies
    // are checked when called, as pg_dump makes them, since one may read a table not made yet.
    Result fns = pgQuery(c,
                         "SELECT quote_ident(p.proname) || '(' || "
                         "pg_get_function_identity_arguments(p.oid) || ')', "
                         "pg_get_functiondef(p.oid) FROM pg_proc p JOIN pg_namespace n ON n.oid = "
                         "p.pronamespace WHERE n.nspname = $1 AND p.prokind IN ('f', 'p') AND NOT "
                         "EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass "
                         "AND d.objid = p.oid AND d.deptype IN ('e', 'i')) AND (p.prorettype <> "
                         "'trigger'::regtype OR NOT EXISTS (SELECT 1 FROM pg_trigger t WHERE "
                         "t.tgfoid = p.oid)) ORDER BY p.oid",
                         {nsp});
    for (int r = 0; r < pq().PQntuples(fns.get()); ++r) {
      // Procedures are listed under this kind as well. The name includes the argument types, so
      // overloads such as f(integer) and f(text) stay apart.
      DatabaseObject o{"function", value(fns, r, 0), "", {}, ""};
      // SET LOCAL lasts until the end of the transaction, so it takes effect only because
      // createObject() runs an object's statements inside one BEGIN and COMMIT, and it does not
      // leak into later objects.
      o.sql = {"SET LOCAL check_function_bodies = false", value(fns, r, 1)};
      o.beforeRows = true;
      out.push_back(std::move(o));
    }
    Result views = pgQuery(c,
                           "SELECT quote_ident(c.relname), c.relkind, pg_get_viewdef(c.oid), "
                           "c.oid, array_to_string(c.reloptions, ', '), "
                           "obj_description(c.oid, 'pg_class') FROM pg_class c JOIN pg_namespace "
                           "n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relkind IN "
                           "('v', 'm') ORDER BY c.oid",
                           {nsp});
    for (int r = 0; r < pq().PQntuples(views.get()); ++r) {
      const bool mat = value(views, r, 1) == "m";
      // pg_get_viewdef() ends its text with a semicolon. It is removed because createObject() puts
      // its own between the statements.
      std::string def = value(views, r, 2);
      while (!def.empty() && (def.back() == ';' || def.back() == ' ')) def.pop_back();
      DatabaseObject o{mat ? "materialized view" : "view", value(views, r, 0), "", {}, ""};
      // A materialized view is filled from the loaded rows as it is made.
      // Its options (security_barrier, check_option) and comment with it.
      const std::string options = value(views, r, 4);
      o.sql.push_back(std::string(mat ? "CREATE MATERIALIZED VIEW " : "CREATE VIEW ") + o.name +
                      (options.empty() ? "" : " WITH (" + options + ")") + " AS " + def);
      if (!pq().PQgetisnull(views.get(), r, 5))
        o.sql.push_back(std::string(mat ? "COMMENT ON MATERIALIZED VIEW " : "COMMENT ON VIEW ") +
                        o.name + " IS " + pgLiteral(value(views, r, 5)));
      // Only materialized views can have indexes; for a plain view the query gives no rows. The
      // definitions follow the CREATE statement in the same object, as the indexes need the
      // relation to exist.
      Result ix = pgQuery(c, "SELECT pg_get_indexdef(indexrelid) FROM pg_index WHERE indrelid = $1",
                          {value(views, r, 3)});
      for (int k = 0; k < pq().PQntuples(ix.get()); ++k) o.sql.push_back(value(ix, k, 0));
      out.push_back(std::move(o));
    }
    Result triggers =
        pgQuery(c,
                "SELECT quote_ident(t.tgname), c.relname, pg_get_triggerdef(t.oid), "
                "CASE WHEN pn.nspname <> 'pg_catalog' THEN pg_get_functiondef(t.tgfoid) END "
                "FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
                "JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_proc p ON p.oid = t.tgfoid "
                "JOIN pg_namespace pn ON pn.oid = p.pronamespace WHERE n.nspname = $1 "
                "AND NOT t.tgisinternal AND NOT c.relispartition ORDER BY t.oid",
                {nsp});
    for (int r = 0; r < pq().PQntuples(triggers.get()); ++r) {
      DatabaseObject o{"trigger", value(triggers, r, 0), value(triggers, r, 1), {}, ""};
      // The function goes before the trigger that names it. The column is NULL for a function of
      // pg_catalog, which every server already has. The query leaves out internal triggers, which
      // the foreign keys bring with them, and those of partitions, which come from the parent's
      // trigger.
      if (!pq().PQgetisnull(triggers.get(), r, 3)) o.sql.push_back(value(triggers, r, 3));
      o.sql.push_back(value(triggers, r, 2));
      out.push_back(std::move(o));
    }
    // Row security and its policies, and rewrite rules, once the rows are in.
    Result secured = pgQuery(c,
                             "SELECT quote_ident(c.relname), c.relname, c.relforcerowsecurity "
                             "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                             "WHERE n.nspname = $1 AND c.relkind IN ('r', 'p') AND "
                             "c.relrowsecurity ORDER BY c.oid",
                             {nsp});
    for (int r = 0; r < pq().PQntuples(secured.get()); ++r) {
      const std::string table = value(secured, r, 0);
      DatabaseObject o{"row level security",
                       value(secured, r, 2) == "t" ? "forced" : "enabled",
                       value(secured, r, 1),
                       {},
                       ""};
      o.sql.push_back("ALTER TABLE " + table + " ENABLE ROW LEVEL SECURITY");
      // ENABLE does not bind the table's owner, so a table with forced row security needs the
      // second statement as well. The state also serves as the object's name, since row security
      // has none of its own.
      if (value(secured, r, 2) == "t")
        o.sql.push_back("ALTER TABLE " + table + " FORCE ROW LEVEL SECURITY");
      out.push_back(std::move(o));
    }
    Result policies = pgQuery(
        c,
        "SELECT quote_ident(policyname), tablename, quote_ident(tablename), permissive, cmd, "
        "(SELECT string_agg(CASE WHEN r = 'public' THEN 'PUBLIC' ELSE quote_ident(r) END, ', ') "
        "FROM unnest(roles) r), qual, with_check FROM pg_policies WHERE schemaname = $1 "
        "ORDER BY tablename, policyname",
        {nsp});
    for (int r = 0; r < pq().PQntuples(policies.get()); ++r) {
      DatabaseObject o{"policy", value(policies, r, 0), value(policies, r, 1), {}, ""};
      // The pieces give, for example, CREATE POLICY own ON notes AS PERMISSIVE FOR SELECT TO
      // PUBLIC. The object keeps the table's plain name for the lookup in createObject(), while
      // the SQL uses the quoted one.
      std::string sql = "CREATE POLICY " + o.name + " ON " + value(policies, r, 2) + " AS " +
                        value(policies, r, 3) + " FOR " + value(policies, r, 4) + " TO " +
                        value(policies, r, 5);
      // Either expression may be NULL: an INSERT policy has no USING part and a SELECT policy no
      // WITH CHECK part. An empty pair of parentheses would not parse, so the clause is left out.
      if (!pq().PQgetisnull(policies.get(), r, 6)) sql += " USING (" + value(policies, r, 6) + ")";
      if (!pq().PQgetisnull(policies.get(), r, 7))
        sql += " WITH CHECK (" + value(policies, r, 7) + ")";
      o.sql.push_back(sql);
      out.push_back(std::move(o));
    }
    Result rules = pgQuery(c,
                           "SELECT quote_ident(rulename), tablename, definition FROM pg_rules "
                           "WHERE schemaname = $1 ORDER BY tablename, rulename",
                           {nsp});
    // pg_rules does not show the _RETURN rules that make up views, so no view's own query is
    // listed here a second time.
    for (int r = 0; r < pq().PQntuples(rules.get()); ++r) {
      std::string def = value(rules, r, 2);
      while (!def.empty() && (def.back() == ';' || def.back() == ' ')) def.pop_back();
      out.push_back({"rule", value(rules, r, 0), value(rules, r, 1), {def}, ""});
    }
    // These entries go to the end of the list and have a reason in place of SQL statements.
    listLeftOut(c, nsp, out);
    return out;
  }

  // What the pump carries into no destination, each a line of its own rather than dropped
  // without a word: a kind, a name and a table (empty for the database's) per row.
  void listLeftOut(PGconn* c, const std::string& nsp, std::vector<DatabaseObject>& out) {
    auto add = [&](const char* sql, const std::string& why) {
      // The server refuses a query that is given more parameters than it uses, so the schema is
      // passed only to the queries that contain $1. Those without it list objects of the database
      // as a whole.
      const bool named = std::string_view(sql).find("$1") != std::string_view::npos;
      Result r =
          pgQuery(c, sql, named ? std::vector<std::string>{nsp} : std::vector<std::string>{});
      for (int k = 0; k < pq().PQntuples(r.get()); ++k)
        out.push_back({value(r, k, 0), value(r, k, 1), value(r, k, 2), {}, why});
    };
    add("SELECT 'event trigger', quote_ident(evtname), '' FROM pg_event_trigger "
        "ORDER BY oid",
        "it acts on the whole database's DDL, not on the moved schema's objects");
    add("SELECT 'publication', quote_ident(pubname), '' FROM pg_publication "
        "ORDER BY oid",
        "replication set up in the source database is not the pump's to carry");
    // Every user may read these columns of pg_subscription (not its connection string).
    add("SELECT 'subscription', quote_ident(subname), '' FROM pg_subscription WHERE subdbid = "
        "(SELECT oid FROM pg_database WHERE datname = current_database()) ORDER BY oid",
        "replication set up in the source database is not the pump's to carry");
    // Types the columns do not name: the pump makes only the enum types and domains that a
    // moved column has.
    add("SELECT CASE t.typtype WHEN 'c' THEN 'composite type' WHEN 'r' THEN 'range type' "
        "WHEN 'e' THEN 'enum type' ELSE 'domain' END, quote_ident(t.typname), '' FROM pg_type t "
        "JOIN pg_namespace n ON n.oid = t.typnamespace LEFT JOIN pg_class tc ON tc.oid = "
        "t.typrelid WHERE n.nspname = $1 AND (t.typtype = 'r' OR (t.typtype = 'c' AND "
        "tc.relkind = 'c') OR (t.typtype IN ('e', 'd') AND NOT EXISTS (SELECT 1 FROM "
        "pg_attribute a JOIN pg_class c ON c.oid = a.attrelid WHERE a.atttypid = t.oid AND "
        "c.relnamespace = t.typnamespace AND c.relkind IN ('r', 'p') AND NOT a.attisdropped) "
        "AND NOT EXISTS (SELECT 1 FROM pg_type d WHERE d.typbasetype = t.oid))) AND NOT EXISTS "
        "(SELECT 1 FROM pg_depend x WHERE x.classid = 'pg_type'::regclass AND x.objid = t.oid "
        "AND x.deptype = 'e') ORDER BY t.oid",
        "the pump makes only the enum types and domains that the moved columns have");
    const std::string comment = "the pump carries the comments of tables, columns and views only";
    add("SELECT 'comment of function', quote_ident(p.proname) || '(' || "
        "pg_get_function_identity_arguments(p.oid) || ')', '' FROM pg_proc p JOIN pg_namespace n "
        "ON n.oid = p.pronamespace WHERE n.nspname = $1 AND obj_description(p.oid, 'pg_proc') "
        "IS NOT NULL AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = "
        "'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e') ORDER BY p.oid",
        comment);
    add("SELECT 'comment of sequence', quote_ident(c.relname), '' FROM pg_class c JOIN "
        "pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relkind = 'S' AND "
        "obj_description(c.oid, 'pg_class') IS NOT NULL ORDER BY c.oid",
        comment);
    add("SELECT 'comment of policy', quote_ident(p.polname), c.relname FROM pg_policy p JOIN "
        "pg_class c ON c.oid = p.polrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
        "n.nspname = $1 AND obj_description(p.oid, 'pg_policy') IS NOT NULL ORDER BY p.oid",
        comment);
    // Functions of the database's other schemas (a trigger's comes with its trigger).
    Result fns = pgQuery(c,
                         "SELECT quote_ident(n.nspname) || '.' || quote_ident(p.proname) || '(' "
                         "|| pg_get_function_identity_arguments(p.oid) || ')', n.nspname FROM "
                         "pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE "
                         "n.nspname <> $1 AND n.nspname NOT IN ('pg_catalog', "
                         "'information_schema', 'pg_toast') AND n.nspname NOT LIKE 'pg\\_temp\\_%' "
                         "AND n.nspname NOT LIKE 'pg\\_toast\\_temp\\_%' AND p.prokind IN "
                         "('f', 'p') AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = "
                         "'pg_proc'::regclass AND d.objid = p.oid AND d.deptype IN ('e', 'i')) AND "
                         "NOT EXISTS (SELECT 1 FROM pg_trigger t WHERE t.tgfoid = p.oid) "
                         "ORDER BY p.oid",
                         {nsp});
    // Built here and not through add(), because the reason names the schema of each function and
    // so differs from row to row.
    for (int k = 0; k < pq().PQntuples(fns.get()); ++k)
      out.push_back(
          {"function",
           value(fns, k, 0),
           "",
           {},
           "it is in schema \"" + value(fns, k, 1) + "\", which the move does not carry"});
  }

  bool createObject(const DatabaseObject& object, std::string& why) override {
    // One made by an earlier run of the project is left as it is.
    PGconn* c = open();
    // Names of triggers, policies and rules are unique only within their table, so these are
    // looked up together with it. to_regclass() gives NULL for a table that does not exist, which
    // matches no row.
    const char* onTable = object.kind == "trigger"  ? "SELECT 1 FROM pg_trigger WHERE tgname = $1 "
                                                      "AND tgrelid = to_regclass($2)"
                          : object.kind == "policy" ? "SELECT 1 FROM pg_policy WHERE polname = $1 "
                                                      "AND polrelid = to_regclass($2)"
                          : object.kind == "rule"   ? "SELECT 1 FROM pg_rewrite WHERE rulename = "
                                                      "$1 AND ev_class = to_regclass($2)"
                                                    : nullptr;
    // The catalogs hold plain names, so identifierText() takes the quotes off, while to_regclass()
    // parses SQL names and needs them. Extensions, functions and row security skip the check,
    // because their statements can be repeated: IF NOT EXISTS, CREATE OR REPLACE, and an ENABLE
    // that changes nothing the second time. For the remaining kinds, any relation of that name
    // counts as already made.
    if (onTable ? pq().PQntuples(
                      pgQuery(c, onTable, {identifierText(object.name), quoteIdent(object.table)})
                          .get()) > 0
                : object.kind != "extension" && object.kind != "function" &&
                      object.kind != "row level security" &&
                      value(pgQuery(c, "SELECT to_regclass($1) IS NOT NULL", {object.name}), 0,
                            0) == "t")
      return true;
    // One transaction per object: made whole or not at all. A trigger's function may be
    // another trigger's too: pg_get_functiondef writes CREATE OR REPLACE.
    std::string sql = "BEGIN";
    // A sequence becomes BEGIN, CREATE SEQUENCE, SELECT setval and COMMIT in one string. If a
    // statement fails, the server skips the rest of the string, COMMIT included, and the
    // transaction stays open in its failed state.
    for (const auto& s : object.sql) sql += ";\n" + s;
    sql += ";\nCOMMIT";
    Result r(pq().PQexec(open(), sql.c_str()));
    // PQexec() returns the result of the last statement it ran. The idle state confirms in
    // addition that the COMMIT was reached and no transaction is still open on the connection.
    if (r && pq().PQresultStatus(r.get()) != PGRES_FATAL_ERROR &&
        pq().PQtransactionStatus(handle_.get()) == PQTRANS_IDLE)
      return true;
    // The message is read before the ROLLBACK, since the next command on the connection replaces
    // libpq's error text. The ROLLBACK then makes the connection usable for the next object.
    why = errorText(r.get(), handle_.get());
    exec(handle_.get(), "ROLLBACK");
    return false;
  }

  bool highestKey(const std::string& tableName, const std::vector<std::string>& columns,
                  std::vector<std::int64_t>& key) override {
    PGconn* c = open();
    std::string table = qualifiedName(tableName, noObjectDelimiter());
    Result exists = pgQuery(c, "SELECT to_regclass($1) IS NOT NULL", {table});
    // False means there is no key to continue from, because the table is missing or, below, has no
    // rows. In both cases key is left as it was.
    if (value(exists, 0, 0) != "t") return false;
    Result top = exec(c, highestKeySql(table, columns), PGRES_TUPLES_OK);
    if (pq().PQntuples(top.get()) == 0) return false;
    key.clear();
    for (int i = 0; i < pq().PQnfields(top.get()); ++i) {
      Oid t = pq().PQftype(top.get(), i);
      // The values are read as 64-bit integers, so the column must be one of the three integer
      // types. This throws and does not return false, since false would be taken for an empty
      // destination and rows already there would be sent again.
      if ((t != kPgInt2 && t != kPgInt4 && t != kPgInt8) || pq().PQgetisnull(top.get(), 0, i))
        throw std::runtime_error(
            "Destination table \"" + tableName + "\" has a key column \"" + columns[i] +
            "\" that is not an integer; the rows already there cannot be skipped");
      // One value per key column, in the order of the result's fields, which is also how
      // columns[i] finds the name for the message above.
      key.push_back(std::atoll(pq().PQgetvalue(top.get(), 0, i)));
    }
    return true;
  }

  std::vector<std::string> addForeignKeys() override {
    std::vector<std::string> failures;
    for (const auto& fk : foreignKeys_) {
      // PQexec() is called directly so that a key the data violates becomes a line in the returned
      // list and the remaining keys are still tried. Each statement is its own transaction, so a
      // failure does not undo the keys added before it.
      Result r(pq().PQexec(open(), fk.sql.c_str()));
      if (!r || pq().PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        failures.push_back("Left out of \"" + fk.table + "\": " + fk.object + ": " +
                           errorText(r.get(), handle_.get()));
    }
    // Failed keys are dropped along with the added ones, so a second call does not try them again.
    foreignKeys_.clear();
    return failures;
  }

 private:
  std::string setting(std::string_view key) const { return settings_.keywords.value(key); }

  // The name inside quote_ident()'s quotes.
  static std::string identifierText(const std::string& quoted) {
    auto parts = splitQualifiedName(quoted);
    // The last part is the object's own name when the text is qualified. If it cannot be split
    // into parts, it is used unchanged.
    return parts.empty() ? quoted : parts.back();
  }

  // Set once by the constructor. It decides in connect() and description() whether the database
  // setting is a connection string or a plain name.
  bool uri_;
  std::vector<PgForeignKey> foreignKeys_;  // of created tables, added after all transfers
};

}  // namespace

// The class is local to this source file, so callers get it through these two functions as a plain
// Connection. Nothing is opened here; connect() does that once the settings are in place.
std::unique_ptr<Connection> makePostgreSQLConnection() {
  return std::make_unique<PostgresConnection>(false);
}

// The same class, with the database setting read as a libpq connection string or URI.
std::unique_ptr<Connection> makePostgreSQLUriConnection() {
  return std::make_unique<PostgresConnection>(true);
}

}  // namespace orv::pump
