// Helpers for the data pump tests: a scratch directory, running the real orv5_datapump,
// and small SQLite and PostgreSQL clients for setting up and checking data.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pumptest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "orv5-pump-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

struct RunResult {
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs the built orv5_datapump with these arguments.
inline RunResult runPump(const std::vector<std::string>& args) {
  std::string cmd = shellQuote(ORV5_DATAPUMP_BIN);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " 2>&1";
  RunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// In a forked child: replaces it with the pump run on these arguments.
[[noreturn]] inline void execPump(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(ORV5_DATAPUMP_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(ORV5_DATAPUMP_BIN, argv.data());
  _exit(127);
}

// Starts the pump in the background with its output in a file.
inline pid_t startPump(const std::vector<std::string>& args, const std::string& outFile) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execPump(args);
  }
  return pid;
}

inline bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// JSON string literal for paths and texts placed into project files.
inline std::string json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class SqliteDb {
 public:
  explicit SqliteDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
  }
  ~SqliteDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg + " in: " + sql);
    }
  }
  // Every row as one text: the columns' typeof() and quote() joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    std::vector<std::string> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        if (i) row += '|';
        row += t ? reinterpret_cast<const char*>(t) : "<null>";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(s);
    return rows;
  }
  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r[0];
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A PostgreSQL database of its own on the test cluster, dropped at the end.
class PgDatabase {
 public:
  PgDatabase() {
    const char* base = std::getenv("ORV5_TEST_PG");
    if (!base || !*base) return;
    base_ = base;
    static std::atomic<int> counter{0};
    name_ = "orv5_pump_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    admin("DROP DATABASE IF EXISTS " + name_);
    admin("CREATE DATABASE " + name_);
    conn_ = PQconnectdb((base_ + " dbname=" + name_).c_str());
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
    PQconninfoOption* opts = PQconninfoParse(base_.c_str(), nullptr);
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
  ~PgDatabase() {
    if (conn_) PQfinish(conn_);
    if (!name_.empty()) {
      try {
        admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      } catch (...) {
      }
    }
  }
  bool available() const { return !base_.empty(); }
  static std::string unavailable() {
    return "ORV5_TEST_PG is not set: run the PostgreSQL tests via `make test` (it starts the "
           "test cluster with scripts/pg)";
  }

  void exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    auto st = PQresultStatus(r);
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(msg + sql);
  }
  std::vector<std::string> rows(const std::string& sql) {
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
  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r[0];
  }

  // The "...CommandLineDetails" object of a project for this database.
  std::string details(const std::string& prefix, const std::string& extra = "") const {
    return "{" + json(prefix + "HOST") + ":" + json(host_) + "," + json(prefix + "DATABASE") + ":" +
           json(name_) + "," + json(prefix + "USER") + ":" + json(user_) + "," +
           json(prefix + "PASS") + ":\"\",\"port\":" + json(port_) + extra + "}";
  }
  const std::string& port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::string& user() const { return user_; }

 private:
  void admin(const std::string& sql) {
    PGconn* c = PQconnectdb(base_.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error(msg);
    }
    PGresult* r = PQexec(c, sql.c_str());
    std::string msg = PQresultErrorMessage(r);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(c);
    if (!ok) throw std::runtime_error(msg);
  }

  std::string base_, name_, host_ = "127.0.0.1", port_ = "5432", user_ = "postgres";
  PGconn* conn_ = nullptr;
};

// A project file body. Sides are given as complete JSON members.
inline std::string project(const std::string& source, const std::string& destination,
                           const std::string& transfers, const std::string& options = "{}") {
  return "{" + source + "," + destination + ",\"Options\":" + options +
         ",\"Transfers\":" + transfers + "}";
}

inline std::string sqliteSide(const std::string& side, const std::string& path) {
  std::string key = side == "Source" ? "SRC_CONNECT" : "DEST_CONNECT";
  return "\"" + side + "Type\":\"sqlite\",\"" + side + "Settings\":{" + json(key) + ":" +
         json(path) + "}";
}

inline std::string csvSide(const std::string& side, const std::string& dir) {
  std::string key = side == "Source" ? "SRC_CONNECT" : "DEST_CONNECT";
  return "\"" + side + "Type\":\"csv\",\"" + side + "Settings\":{" + json(key) + ":" + json(dir) +
         "}";
}

inline std::string pgSide(const std::string& side, const PgDatabase& db,
                          const std::string& extra = "") {
  return "\"" + side + "Type\":\"postgresql\",\"" + side +
         "CommandLineDetails\":" + db.details(side == "Source" ? "SRC_" : "DEST_", extra);
}

inline std::string oneTransfer(const std::string& source, const std::string& destination) {
  return "[{\"SourceName\":" + json(source) + ",\"DestinationName\":" + json(destination) + "}]";
}

// A fixture with a private directory (and its csv/ folder) that runs a project file.
class PumpProjectTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(dir / "csv"); }
  // Writes `project` as p.json and runs it verbosely, with `extra` switches.
  RunResult run(const std::string& project, std::vector<std::string> extra = {}) {
    writeFile(dir / "p.json", project);
    std::vector<std::string> args{"-r", "-input", dir / "p.json", "-v"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runPump(args);
  }
  TempDir dir;
};

}  // namespace pumptest
