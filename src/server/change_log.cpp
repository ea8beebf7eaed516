#include "server/change_log.h"

#include "common/clock_text.h"

namespace orv::server::changes {
namespace {

// Trimming runs every this many changes: one cheap range delete on the key now and then
// instead of one per commit.
constexpr int64_t kTrimEvery = 256;
// PostgreSQL numbers come from a sequence, drawn only after the advisory lock that the
// first row's statement takes (the lock's subquery runs before the outer select list), and
// the lock is held until the commit: numbers are handed out in commit order across servers,
// for one round trip. The same statement queues the notification. Key "orv5chg" in ASCII.
constexpr const char* kPgFirstRow =
    "INSERT INTO ConfigChangeLog (Sequence, Area, FunctionName, ChangedAt) "
    "SELECT nextval('configchangeseq'), :area, :fn, :at FROM (SELECT "
    "pg_advisory_xact_lock(31918567101163623), pg_notify('orv5_config_changes', '')) ordered "
    "RETURNING Sequence";
constexpr const char* kPgNextRow =
    "INSERT INTO ConfigChangeLog (Sequence, Area, FunctionName, ChangedAt) "
    "VALUES (nextval('configchangeseq'), :area, :fn, :at) RETURNING Sequence";
// SQLite has one writer at a time: the newest number plus one is the next.
constexpr const char* kSQLiteRow =
    "INSERT INTO ConfigChangeLog (Sequence, Area, FunctionName, ChangedAt) "
    "SELECT COALESCE(MAX(Sequence), 0) + 1, :area, :fn, :at FROM ConfigChangeLog "
    "RETURNING Sequence";

bool hasChangeLog(storage::Database& db) {
  if (db.dialect() == storage::Dialect::SQLite)
    return db.exists(
        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ConfigChangeLog'");
  return db.exists(
      "SELECT 1 FROM information_schema.tables "
      "WHERE table_schema = current_schema() AND table_name = 'configchangelog'");
}

}  // namespace

std::string areaOf(std::string_view function) {
  size_t dot = function.rfind('.');
  return std::string(dot == std::string_view::npos ? function : function.substr(0, dot));
}

void ensureChangeLog(storage::Database& db) {
  if (hasChangeLog(db)) return;
  // On SQLite an INTEGER key is the row id itself: no second index to write per change.
  const bool lite = db.dialect() == storage::Dialect::SQLite;
  db.runScript(std::string("CREATE TABLE ConfigChangeLog (") +
               (lite ? " Sequence INTEGER NOT NULL PRIMARY KEY,"
                     : " Sequence BIGINT NOT NULL PRIMARY KEY,") +
               " Area VARCHAR(256) NOT NULL,"
               " FunctionName VARCHAR(256) NOT NULL,"
               " ChangedAt VARCHAR(24) NOT NULL)");
  if (!lite) db.runScript("CREATE SEQUENCE IF NOT EXISTS ConfigChangeSeq");
}

void append(storage::Database& db, const std::vector<const std::string*>& functions) {
  if (functions.empty()) return;
  const bool pg = db.dialect() == storage::Dialect::PostgreSQL;
  const std::string at = common::utcNowText();
  bool first = true;
  for (const std::string* f : functions) {
    const char* sql = !pg ? kSQLiteRow : first ? kPgFirstRow : kPgNextRow;
    first = false;
    int64_t sequence = db.queryInt(sql, {{"area", areaOf(*f)}, {"fn", *f}, {"at", at}}).value_or(0);
    if (sequence % kTrimEvery == 0)
      db.execute("DELETE FROM ConfigChangeLog WHERE Sequence <= :oldest",
                 {{"oldest", sequence - kChangesKept}});
  }
}

int64_t newestSequence(storage::Database& db) {
  return db.queryInt("SELECT COALESCE(MAX(Sequence), 0) FROM ConfigChangeLog").value_or(0);
}

Change anythingChanged(int64_t newest) {
  return {newest, "*", "*"};
}

std::vector<Change> changesSince(storage::Database& db, int64_t since) {
  std::vector<Change> out;
  int64_t oldest = 0, newest = 0;
  {
    auto rows = db.query("SELECT MIN(Sequence), MAX(Sequence) FROM ConfigChangeLog");
    if (rows->next() && !rows->isNull(0)) {
      oldest = rows->getInt(0);
      newest = rows->getInt(1);
    }
  }
  if (since == newest) return out;
  // A number above the newest was never handed out here: the client knew another
  // database (or this one before it was replaced).
  if (since > newest || since < oldest - 1) {
    out.push_back(anythingChanged(newest));
    return out;
  }
  auto rows = db.query(
      "SELECT Sequence, Area, FunctionName FROM ConfigChangeLog WHERE Sequence > :since "
      "ORDER BY Sequence LIMIT 1000",
      {{"since", since}});
  while (rows->next())
    out.push_back({rows->getInt(0), std::string(rows->getText(1)), std::string(rows->getText(2))});
  return out;
}

}  // namespace orv::server::changes
