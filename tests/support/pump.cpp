/*
 * Runs the data pump program and supplies what its tests need around it. runPump() waits for the
 * program and collects its output, while startPump() leaves it running in a child process.
 * SqliteDb and PgDatabase set data up and check it, giving rows in the same '|' joined form. The
 * side functions, oneTransfer() and project() build the project text from JSON fragments, which
 * PumpProjectTest::run() saves to a file and passes to the pump.
 */
#include "tests/support/pump.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/require.h"

namespace orv::test {

RunResult runPump(const std::vector<std::string>& args) {
  std::string cmd = shellQuote(ORV5_DATAPUMP_PATH);
  // popen() hands the line to a shell, so quoting keeps spaces and special characters inside one
  // argument.
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " 2>&1";
  RunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  // -1 stands for an end without an exit code, such as by a signal.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Replaces the current process and does not return, so it belongs in a forked child.
void execPump(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(ORV5_DATAPUMP_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execv() finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  execv(ORV5_DATAPUMP_PATH, argv.data());
  // Reached only when execv() failed. _exit() keeps the child from running the test process's exit
  // handlers or flushing its copied stdio buffers.
  _exit(127);
}

// The parent gets the child's process id and has to wait for it; -1 means that fork() failed.
pid_t startPump(const std::vector<std::string>& args, const std::string& outFile) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both streams share one descriptor and so one file offset, which keeps them from overwriting
    // each other.
    dup2(fd, 1);
    dup2(fd, 2);
    execPump(args);
  }
  return pid;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // A quote or backslash gets a backslash in front: a"b becomes "a\"b". Other characters pass
    // unchanged, so the text must hold no control characters.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

SqliteDb::SqliteDb(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
    throw std::runtime_error("cannot open " + path);
}

SqliteDb::~SqliteDb() {
  sqlite3_close(db_);
}

void SqliteDb::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied first because SQLite allocated it and it is freed before the throw.
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg + " in: " + sql);
  }
}

std::vector<std::string> SqliteDb::rows(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db_));
  std::vector<std::string> rows;
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      // SQLite returns a null pointer for NULL, so an empty text stays distinct from "<null>".
      const unsigned char* t = sqlite3_column_text(s, i);
      if (i) row += '|';
      row += t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(s);
  return rows;
}

// Takes the first row as rows() joins it, so several columns come back with '|' between them; no
// row gives an empty string.
std::string SqliteDb::scalar(const std::string& sql) {
  auto r = rows(sql);
  return r.empty() ? "" : r[0];
}

PgDatabase::PgDatabase() {
  const char* base = std::getenv("ORV5_TEST_PG");
  // Leaves without a database or connection when no cluster is set; TempPgDatabase would throw
  // here.
  if (!base || !*base) return;
  database_ = std::make_unique<TempPgDatabase>();
  conn_ = PQconnectdb(database_->conninfo().c_str());
  if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  // Parsed from the base string because the pump takes host, port and user as separate members.
  // Options without a value keep the member's default.
  PQconninfoOption* opts = PQconninfoParse(base, nullptr);
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (!o->val) continue;
    std::string k = o->keyword;
    if (k == "host")
      host_ = o->val;
    else if (k == "port")
      port_ = o->val;
    else if (k == "user")
      user_ = o->val;
  }
  PQconninfoFree(opts);
}

// The connection goes before the database is dropped.
PgDatabase::~PgDatabase() {
  // The destructor's body runs before its members are destroyed, and destroying database_ is what
  // drops the database.
  if (conn_) PQfinish(conn_);
}

std::string PgDatabase::unavailable() {
  return missingServer(TestServer::PostgreSQL);
}

void PgDatabase::exec(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  auto st = PQresultStatus(r);
  std::string msg = PQresultErrorMessage(r);
  PQclear(r);
  // A query that returns rows is accepted too and its rows dropped; rows() in turn throws for a
  // command that returns none.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(msg + sql);
}

std::vector<std::string> PgDatabase::rows(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(msg);
  }
  std::vector<std::string> rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    std::string row;
    for (int j = 0; j < PQnfields(r); ++j) {
      if (j) row += '|';
      row += PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j);
    }
    rows.push_back(row);
  }
  PQclear(r);
  return rows;
}

std::string PgDatabase::scalar(const std::string& sql) {
  auto r = rows(sql);
  return r.empty() ? "" : r[0];
}

const std::string& PgDatabase::name() const {
  return database_->name();
}

std::string PgDatabase::details(const std::string& prefix, const std::string& extra) const {
  // `prefix` is "SRC_" or "DEST_", but the port key has none. The password is left empty.
  return "{" + json(prefix + "HOST") + ":" + json(host_) + "," + json(prefix + "DATABASE") + ":" +
         json(database_->name()) + "," + json(prefix + "USER") + ":" + json(user_) + "," +
         json(prefix + "PASS") + ":\"\",\"port\":" + json(port_) + extra + "}";
}

std::string project(const std::string& source, const std::string& destination,
                    const std::string& transfers, const std::string& options) {
  // The sides are bare members without braces, whereas `options` and `transfers` must be complete
  // JSON values.
  return "{" + source + "," + destination + ",\"Options\":" + options +
         ",\"Transfers\":" + transfers + "}";
}

std::string sqliteSide(const std::string& side, const std::string& path) {
  std::string key = side == "Source" ? "SRC_CONNECT" : "DEST_CONNECT";
  // For "Source" and /t/a.db this gives
  // "SourceType":"sqlite","SourceSettings":{"SRC_CONNECT":"/t/a.db"}.
  return "\"" + side + "Type\":\"sqlite\",\"" + side + "Settings\":{" + json(key) + ":" +
         json(path) + "}";
}

std::string csvSide(const std::string& side, const std::string& dir) {
  std::string key = side == "Source" ? "SRC_CONNECT" : "DEST_CONNECT";
  return "\"" + side + "Type\":\"csv\",\"" + side + "Settings\":{" + json(key) + ":" + json(dir) +
         "}";
}

std::string pgSide(const std::string& side, const PgDatabase& db, const std::string& extra) {
  return "\"" + side + "Type\":\"postgresql\",\"" + side +
         "CommandLineDetails\":" + db.details(side == "Source" ? "SRC_" : "DEST_", extra);
}

std::string oneTransfer(const std::string& source, const std::string& destination) {
  return "[{\"SourceName\":" + json(source) + ",\"DestinationName\":" + json(destination) + "}]";
}

void PumpProjectTest::SetUp() {
  std::filesystem::create_directory(dir / "csv");
}

RunResult PumpProjectTest::run(const std::string& project, std::vector<std::string> extra) {
  writeFile(dir / "p.json", project);
  std::vector<std::string> args{"-r", "-input", dir / "p.json", "-v"};
  // Extra arguments go last, after the fixed ones.
  args.insert(args.end(), extra.begin(), extra.end());
  return runPump(args);
}

}  // namespace orv::test
