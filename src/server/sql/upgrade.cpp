#include "server/sql/upgrade.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>
#include <vector>

#include "server/change_log.h"
#include "server/history.h"
#include "server/sql/schema_scripts.h"

namespace orv::server::schema {
namespace {

// The search goes on behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty, as it would match at every position.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// PostgreSQL folds unquoted names to lower case, hence 'config' there, while SQLite keeps the name
// as the script wrote it.
bool hasConfigTable(storage::Database& db) {
  if (db.dialect() == storage::Dialect::SQLite)
    return db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'Config'");
  return db.exists(
      "SELECT 1 FROM information_schema.tables "
      "WHERE table_schema = current_schema() AND table_name = 'config'");
}

// Reads the version the way the runtime converts text to an integer.
int parseVersion(std::string_view text) {
  int value = 0;
  std::string_view t = text;
  // from_chars takes a minus sign but no plus sign, so "+12" is read as 12.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size())
    throw std::runtime_error("'" + std::string(text) + "' is not a valid integer value");
  return value;
}

// The foreign keys (table and columns, comma-separated) that no index leads with.
std::vector<std::pair<std::string, std::string>> unindexedForeignKeys(storage::Database& db) {
  std::vector<std::pair<std::string, std::string>> keys;
  if (db.dialect() == storage::Dialect::PostgreSQL) {
    // indkey counts from 0, so the slice holds as many leading index columns as the key has.
    // Containment both ways ignores their order: an index on (b, a, c) covers a key on (a, b).
    auto rows = db.query(
        "SELECT cl.relname, string_agg(a.attname, ',' ORDER BY k.n) "
        "FROM pg_constraint c JOIN pg_class cl ON cl.oid = c.conrelid "
        "JOIN pg_namespace ns ON ns.oid = cl.relnamespace "
        "CROSS JOIN LATERAL unnest(c.conkey) WITH ORDINALITY k(attnum, n) "
        "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum "
        "WHERE c.contype = 'f' AND ns.nspname = current_schema() AND NOT EXISTS ("
        " SELECT 1 FROM pg_index i WHERE i.indrelid = c.conrelid"
        " AND (i.indkey::int2[])[0 : cardinality(c.conkey) - 1] @> c.conkey"
        " AND (i.indkey::int2[])[0 : cardinality(c.conkey) - 1] <@ c.conkey) "
        "GROUP BY cl.relname, c.oid ORDER BY 1, 2");
    while (rows->next()) keys.emplace_back(rows->getText(0), rows->getText(1));
    return keys;
  }
  // Per table: its foreign keys and the leading columns of its indexes, the INTEGER
  // primary key (the row id, no index of its own) included.
  std::map<std::string, std::map<int64_t, std::vector<std::string>>> fks;
  auto rows = db.query(
      "SELECT m.name, f.id, f.\"from\" FROM sqlite_master m "
      "JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table' ORDER BY 1, 2, f.seq");
  while (rows->next())
    fks[std::string(rows->getText(0))][rows->getInt(1)].emplace_back(rows->getText(2));
  std::map<std::string, std::vector<std::vector<std::string>>> indexes;
  // Maps a table and index name to the index's position in indexes[table].
  std::map<std::pair<std::string, std::string>, size_t> indexSlot;
  rows = db.query(
      "SELECT m.name, il.name, ii.name FROM sqlite_master m "
      "JOIN pragma_index_list(m.name) il JOIN pragma_index_info(il.name) ii "
      "WHERE m.type = 'table' ORDER BY 1, 2, ii.seqno");
  while (rows->next()) {
    std::string table(rows->getText(0));
    // The size offered is the next free position. It is used just for an index not met before, and
    // the empty column list added below then lands at that position.
    auto [it, added] =
        indexSlot.try_emplace({table, std::string(rows->getText(1))}, indexes[table].size());
    if (added) indexes[table].emplace_back();
    // An index part without a column name, such as an expression, keeps its place as "", so that
    // later columns don't move up.
    indexes[table][it->second].emplace_back(rows->isNull(2) ? "" : rows->getText(2));
  }
  // The count leaves out composite primary keys, where an INTEGER column is not the row id.
  rows = db.query(
      "SELECT m.name, p.name FROM sqlite_master m JOIN pragma_table_info(m.name) p "
      "WHERE m.type = 'table' AND p.pk = 1 AND upper(p.type) = 'INTEGER' "
      "AND (SELECT count(*) FROM pragma_table_info(m.name) q WHERE q.pk > 0) = 1");
  while (rows->next())
    indexes[std::string(rows->getText(0))].push_back({std::string(rows->getText(1))});
  for (const auto& [table, byId] : fks) {
    for (const auto& [id, columns] : byId) {
      std::vector<std::string> want = columns;
      std::sort(want.begin(), want.end());
      bool covered = false;
      for (const auto& index : indexes[table]) {
        // Also keeps the iterator range below inside the index's columns.
        if (index.size() < want.size()) continue;
        std::vector<std::string> lead(index.begin(), index.begin() + want.size());
        std::sort(lead.begin(), lead.end());
        covered = covered || lead == want;
      }
      if (covered) continue;
      std::string list;
      // Uses the key's own column order, not the sorted one, in the same comma form as string_agg
      // above.
      for (const auto& c : columns) list += (list.empty() ? "" : ",") + c;
      keys.emplace_back(table, list);
    }
  }
  return keys;
}

}  // namespace

void ensureForeignKeyIndexes(storage::Database& db) {
  // Without an index every delete of a parent row scans the child table for references:
  // replacing a configuration of n folders took time in n squared.
  for (const auto& [table, columns] : unindexedForeignKeys(db)) {
    // Columns "A,B" of table T give ix_T_A_B. Two foreign keys on the same columns give the same
    // name, and IF NOT EXISTS then skips the second.
    std::string name = "ix_" + table + "_" + columns;
    std::replace(name.begin(), name.end(), ',', '_');
    db.runScript("CREATE INDEX IF NOT EXISTS " + name + " ON " + table + " (" + columns + ")");
  }
}

// A last step with version 41 gives 42. The table of steps must not be empty.
int currentVersion() {
  return steps().back().version + 1;
}

std::string render(std::string_view script, storage::Dialect dialect) {
  std::string out(script);
  bool lite = dialect == storage::Dialect::SQLite;
  // SQLite allows AUTOINCREMENT only on an INTEGER PRIMARY KEY column, so a script has to use the
  // two markers together.
  replaceAll(out, "@AUTOINC_KEY@", lite ? "PRIMARY KEY AUTOINCREMENT" : "PRIMARY KEY");
  replaceAll(out, "@AUTOINC@", lite ? "INTEGER" : "BIGINT GENERATED BY DEFAULT AS IDENTITY");
  return out;
}

void upgradeConfigSchema(storage::Database& db) {
  db.begin();
  try {
    if (!hasConfigTable(db)) {
      db.runScript(render(kBaseProject, db.dialect()));
      db.runScript(render(kBaseServer, db.dialect()));
    }
    auto rows = db.query("select ConfigValue from Config where ConfigID = 'DB_VERSION'");
    if (!rows->next()) throw std::runtime_error("Internal error: no records in \"Config\" table.");
    int version = parseVersion(rows->isNull(0) ? std::string_view() : rows->getText(0));
    rows.reset();
    const int current = currentVersion();
    // A newer server's tables may mean what this one does not know: reading or writing
    // them here could lose what that server keeps.
    if (version > current)
      throw std::runtime_error("The configuration database has schema version " +
                               std::to_string(version) + ", newer than this server's (" +
                               std::to_string(current) +
                               "); update the server to open it. Nothing was changed.");
    if (version >= current) {
      // The change log came after the last version number: a current database may lack it.
      server::changes::ensureChangeLog(db);
      ensureForeignKeyIndexes(db);
      server::history::ensureHistory(db, false);
      db.commit();
      return;
    }
    try {
      // A database older than the first step starts there: the base schema is its form.
      for (const Step& step : steps()) {
        if (step.version < version) continue;
        version = step.version;
        db.runScript(render(step.script, db.dialect()));
      }
      version = current;
      server::changes::ensureChangeLog(db);
      ensureForeignKeyIndexes(db);
      db.execute("update Config set ConfigValue = :v where ConfigID = 'DB_VERSION' ",
                 {{"v", std::to_string(current)}});
      // Last: the upgrade's own rows are no change anybody could undo.
      server::history::ensureHistory(db, true);
      db.commit();
    } catch (const std::exception& e) {
      throw std::runtime_error("Error while upgrading config database, version: " +
                               std::to_string(version) + "\r\n" + e.what());
    }
  } catch (...) {
    if (db.inTransaction()) {
      try {
        db.rollback();
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace orv::server::schema
