#include "server/change_log.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>

#include "common/ascii.h"
#include "common/clock_text.h"
#include "server/history.h"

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
    "INSERT INTO ConfigChangeLog (Sequence, Area, FunctionName, ChangedAt, ChangedBy, "
    "ChangedFrom, Undoes) SELECT nextval('configchangeseq'), :area, :fn, :at, :by, :from, "
    "CAST(:undoes AS BIGINT) FROM (SELECT "
    "pg_advisory_xact_lock(31918567101163623), pg_notify('orv5_config_changes', '')) ordered "
    "RETURNING Sequence";
constexpr const char* kPgNextRow =
    "INSERT INTO ConfigChangeLog (Sequence, Area, FunctionName, ChangedAt, ChangedBy, "
    "ChangedFrom, Undoes) VALUES (nextval('configchangeseq'), :area, :fn, :at, :by, :from, "
    "CAST(:undoes AS BIGINT)) RETURNING "
    "Sequence";
// SQLite has one writer at a time: the newest number plus one is the next. Read first and
// then inserted with VALUES: an INSERT ... SELECT from the table it writes, or a RETURNING
// clause, makes SQLite open a temporary table for the statement, which cost more than the
// rest of a durable one-row insert (58,000 instructions a change, against 89,000 for the
// whole of a bare server's insert).
constexpr const char* kSQLiteNext = "SELECT COALESCE(MAX(Sequence), 0) + 1 FROM ConfigChangeLog";
constexpr const char* kSQLiteRow =
    "INSERT INTO ConfigChangeLog (Sequence, Area, FunctionName, ChangedAt, ChangedBy, "
    "ChangedFrom, Undoes) VALUES (:seq, :area, :fn, :at, :by, :from, :undoes)";

bool hasColumn(storage::Database& db, const char* column) {
  if (db.dialect() == storage::Dialect::SQLite)
    return db.exists("SELECT 1 FROM pragma_table_info('ConfigChangeLog') WHERE name = :c",
                     {{"c", std::string(column)}});
  return db.exists(
      "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() AND "
      "table_name = 'configchangelog' AND column_name = :c",
      {{"c", common::ascii::lower(column)}});
}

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

const Author& thisServer() {
  static const Author author = [] {
    Author a;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
      a.user = found->pw_name;
    else
      a.user = std::to_string(geteuid());  // a user the system cannot name
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) a.host = host;
    return a;
  }();
  return author;
}

void ensureChangeLog(storage::Database& db) {
  if (hasChangeLog(db)) {
    // Columns that came after the table: rows written before (or by an earlier server
    // beside this one) take NULL, which reads as unknown (and as undoing nothing).
    const char* ifMissing = db.dialect() == storage::Dialect::SQLite ? "" : "IF NOT EXISTS ";
    for (const char* column :
         {"ChangedBy VARCHAR(256)", "ChangedFrom VARCHAR(256)", "Undoes BIGINT"}) {
      const std::string_view c(column);
      if (!hasColumn(db, std::string(c.substr(0, c.find(' '))).c_str()))
        db.runScript(std::string("ALTER TABLE ConfigChangeLog ADD COLUMN ") + ifMissing + column);
    }
    return;
  }
  // On SQLite an INTEGER key is the row id itself: no second index to write per change.
  const bool lite = db.dialect() == storage::Dialect::SQLite;
  db.runScript(std::string("CREATE TABLE ConfigChangeLog (") +
               (lite ? " Sequence INTEGER NOT NULL PRIMARY KEY,"
                     : " Sequence BIGINT NOT NULL PRIMARY KEY,") +
               " Area VARCHAR(256) NOT NULL,"
               " FunctionName VARCHAR(256) NOT NULL,"
               " ChangedAt VARCHAR(24) NOT NULL,"
               " ChangedBy VARCHAR(256),"
               " ChangedFrom VARCHAR(256),"
               " Undoes BIGINT)");
  if (!lite) db.runScript("CREATE SEQUENCE IF NOT EXISTS ConfigChangeSeq");
}

int64_t append(storage::Database& db, const std::vector<const std::string*>& functions,
               const std::vector<int64_t>& marks, std::optional<int64_t> undoes,
               const Author& author) {
  if (functions.empty()) return 0;
  const bool pg = db.dialect() == storage::Dialect::PostgreSQL;
  const std::string at = common::utcNowText();
  bool first = true;
  // SQLite: the next number is read once for the transaction's rows.
  int64_t next = pg ? 0 : db.queryInt(kSQLiteNext).value_or(1);
  int64_t firstSequence = 0, sequence = 0;
  bool trimDue = false;
  for (size_t i = 0; i < functions.size(); ++i) {
    const std::string* f = functions[i];
    storage::Binds binds{{"area", areaOf(*f)},
                         {"fn", *f},
                         {"at", at},
                         {"by", author.user},
                         {"from", author.host},
                         {"undoes", storage::Arg{}}};
    if (undoes && i + 1 == functions.size()) binds.back().value = *undoes;
    if (pg) {
      sequence = db.queryInt(first ? kPgFirstRow : kPgNextRow, binds).value_or(0);
    } else {
      sequence = next++;
      binds.push_back({"seq", sequence});
      db.execute(kSQLiteRow, binds);
    }
    if (first) firstSequence = sequence;
    first = false;
    if (sequence % kTrimEvery == 0) trimDue = true;
  }
  history::assignRows(db, firstSequence, functions.size(), marks);
  if (trimDue) {
    db.execute("DELETE FROM ConfigChangeLog WHERE Sequence <= :oldest",
               {{"oldest", sequence - kChangesKept}});
    history::trim(db, sequence - kChangesKept);
  }
  return sequence;
}

int64_t newestSequence(storage::Database& db) {
  return db.queryInt("SELECT COALESCE(MAX(Sequence), 0) FROM ConfigChangeLog").value_or(0);
}

Change anythingChanged(int64_t newest) {
  return {newest, "*", "*", {}, {}};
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
      "SELECT Sequence, Area, FunctionName, ChangedBy, ChangedFrom FROM ConfigChangeLog "
      "WHERE Sequence > :since ORDER BY Sequence LIMIT 1000",
      {{"since", since}});
  while (rows->next())
    out.push_back({rows->getInt(0), std::string(rows->getText(1)), std::string(rows->getText(2)),
                   rows->isNull(3) ? std::string() : std::string(rows->getText(3)),
                   rows->isNull(4) ? std::string() : std::string(rows->getText(4))});
  return out;
}

}  // namespace orv::server::changes
