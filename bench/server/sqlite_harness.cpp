// orv5_bench_sqlite_harness: the configuration server's two measured database calls
// written straight against the SQLite C API, as fast as we know how, on the same HTTP
// loop as the baseline server. It is the yardstick for what the server's layers
// (parameters, lock, modes, datasets) cost on top of the database work itself.
//
//   orv5_bench_sqlite_harness PORT DBFILE
//
// DBFILE is a configuration database the server created. Per POST to /ORVConfig:
//   EM.Servers.LoadServers   selects the registered servers with their folder and
//                            writes the dataset exactly as the server does
//   EM.Folders.InsertFolder  inserts one folder in a transaction of its own (WAL,
//                            synchronous=FULL, foreign keys on) and answers its number
//   anything else            a null result
#include <sqlite3.h>

#include <boost/asio/signal_set.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/text_codecs.h"
#include "mini_http.h"

namespace {

// The column order here is a contract: answerLoad reads columns by index and takes their keys and
// kinds from kColumns. The LEFT JOIN keeps servers that are in no folder; their FolderID and Pos
// come back as NULL.
constexpr const char* kLoadSql =
    "SELECT rs.ServerID, rs.ServerType, rs.ServerAlias, rs.Host, rs.Username, rs.Password, "
    "rs.AddAttributes, rs.TreeAttributes, sif.FolderID, sif.Pos "
    "FROM RegisteredServers rs LEFT JOIN ServerInFolder sif ON (sif.ServerID = rs.ServerID) "
    "ORDER BY rs.ServerType";

// The dataset's field list never changes: written once, by hand.
constexpr const char* kLoadFields =
    "{\"fields\":["
    "{\"name\":\"ServerID\",\"type\":35,\"size\":38,\"required\":false},"
    "{\"name\":\"ServerType\",\"type\":4,\"size\":0,\"required\":false},"
    "{\"name\":\"ServerAlias\",\"type\":24,\"size\":256,\"required\":false},"
    "{\"name\":\"Host\",\"type\":24,\"size\":1024,\"required\":false},"
    "{\"name\":\"Username\",\"type\":24,\"size\":256,\"required\":false},"
    "{\"name\":\"Password\",\"type\":1,\"size\":1024,\"required\":false},"
    "{\"name\":\"AddAttributes\",\"type\":39,\"size\":0,\"required\":false},"
    "{\"name\":\"TreeAttributes\",\"type\":39,\"size\":0,\"required\":false},"
    "{\"name\":\"FolderID\",\"type\":42,\"size\":0,\"required\":false},"
    "{\"name\":\"Pos\",\"type\":4,\"size\":0,\"required\":false}"
    "],\"rows\":[";

enum class Kind { text, integer, wideMemo };
struct Column {
  const char* key;  // "name": already encoded
  Kind kind;
};
// Indexed by the result column of kLoadSql, so a change to either must be made in both, and in
// kLoadFields as well. Each key carries its quotes and colon, ready to append.
constexpr Column kColumns[] = {
    {"\"ServerID\":", Kind::text},          {"\"ServerType\":", Kind::integer},
    {"\"ServerAlias\":", Kind::text},       {"\"Host\":", Kind::text},
    {"\"Username\":", Kind::text},          {"\"Password\":", Kind::text},
    {"\"AddAttributes\":", Kind::wideMemo}, {"\"TreeAttributes\":", Kind::wideMemo},
    {"\"FolderID\":", Kind::integer},       {"\"Pos\":", Kind::integer},
};

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the characters that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// A wide memo travels as base64 of its UTF-16LE bytes, encoded by the same shared codecs
// the server uses; `units` is kept between calls.
void appendWideMemo(std::string& out, std::string_view s, std::string& units) {
  units.clear();
  orv::common::codec::appendUtf16le(units, s);
  out += '"';
  orv::common::codec::appendBase64(out, units);
  out += '"';
}

// The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room.
void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Owns one database connection and four statements prepared once and reused for every request.
// Each use must reset its statement, or the next call would continue the old execution. The
// statements and the scratch string are shared without a lock, so calls must not overlap.
class Harness {
 public:
  explicit Harness(const char* path) {
    // NOMUTEX turns off SQLite's own locking of the connection; main meets that condition by
    // running all requests on one thread.
    if (sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
      fail();
    // Waits up to 5 seconds for another connection's lock before a call fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // The synchronous and foreign_keys settings belong to the connection, not the file, so they
    // are set on each open.
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
    load_ = prepare(kLoadSql);
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not at the INSERT.
    begin_ = prepare("BEGIN IMMEDIATE");
    insert_ = prepare(
        "INSERT INTO EMFolders (FolderName, ParentFolder) VALUES (?1, NULL) RETURNING FolderID");
    commit_ = prepare("COMMIT");
  }
  ~Harness() {
    // Statements go first, because sqlite3_close refuses to close a connection that still has
    // some.
    for (sqlite3_stmt* s : {load_, begin_, insert_, commit_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Falls back instead of rejecting: a body that does not parse, or is not an object, gets a null
  // id and a null result. The method and name views point into doc, which therefore has to live
  // until the call returns.
  std::string handle(std::string_view body) {
    boost::json::error_code ec;
    boost::json::value doc = boost::json::parse(body, ec);
    std::string id = "null";
    std::string_view method;
    const boost::json::object* params = nullptr;
    if (!ec && doc.is_object()) {
      const auto& obj = doc.get_object();
      if (auto* v = obj.if_contains("id")) id = boost::json::serialize(*v);
      if (auto* v = obj.if_contains("method"); v && v->is_string()) method = v->get_string();
      if (auto* v = obj.if_contains("params"); v && v->is_object()) params = &v->get_object();
    }
    if (method == "EM.Servers.LoadServers") return answerLoad(id);
    if (method == "EM.Folders.InsertFolder") {
      // Without a text NewFolderName this view keeps its null data pointer, which SQLite binds as
      // NULL, not as empty text.
      std::string_view name;
      if (params)
        if (auto* v = params->if_contains("NewFolderName"); v && v->is_string())
          name = v->get_string();
      return orv::bench::answer(id, std::to_string(insertFolder(name)));
    }
    return orv::bench::answer(id, "null");
  }

 private:
  std::string answerLoad(std::string_view id) {
    std::string out;
    out.reserve(32 << 10);
    out += "{\"jsonrpc\":\"2.0\",\"id\":";
    out += id;
    out += ",\"result\":";
    out += kLoadFields;
    bool firstRow = true;
    int rc;
    while ((rc = sqlite3_step(load_)) == SQLITE_ROW) {
      if (!firstRow) out += ',';
      firstRow = false;
      out += '{';
      bool first = true;
      for (int i = 0; i < 10; ++i) {
        // NULL columns are left out of the row object. The comma therefore depends on first and
        // not on i, as any leading column may be missing.
        if (sqlite3_column_type(load_, i) == SQLITE_NULL) continue;
        if (!first) out += ',';
        first = false;
        out += kColumns[i].key;
        if (kColumns[i].kind == Kind::integer) {
          appendInt(out, sqlite3_column_int64(load_, i));
        } else {
          // This memory belongs to the statement and is valid only until the next step or reset,
          // so it is encoded into out right away.
          std::string_view t(reinterpret_cast<const char*>(sqlite3_column_text(load_, i)),
                             sqlite3_column_bytes(load_, i));
          if (kColumns[i].kind == Kind::text)
            appendJsonString(out, t);
          else
            appendWideMemo(out, t, units_);
        }
      }
      out += '}';
    }
    // Reset on success and failure alike, which ends the read and readies the statement for the
    // next request.
    sqlite3_reset(load_);
    if (rc != SQLITE_DONE) fail();
    // Closes the rows array, the dataset object and the response envelope, in that order.
    out += "]}}";
    return out;
  }

  int64_t insertFolder(std::string_view name) {
    step(begin_);
    // SQLITE_STATIC makes no copy, so the caller's text must stay alive until the step below has
    // run.
    sqlite3_bind_text(insert_, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    // RETURNING makes a successful insert yield a row, so SQLITE_ROW is the success code here, not
    // SQLITE_DONE.
    if (sqlite3_step(insert_) != SQLITE_ROW) {
      sqlite3_reset(insert_);
      exec("ROLLBACK");
      fail();
    }
    // The number must be read before the reset discards the row, and the reset must precede
    // COMMIT, which fails while a writing statement is still active.
    int64_t folder = sqlite3_column_int64(insert_, 0);
    sqlite3_reset(insert_);
    step(commit_);
    return folder;
  }

  // For statements that yield no rows, such as BEGIN and COMMIT; a returned row would count as a
  // failure.
  void step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) fail();
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    // PERSISTENT tells SQLite that the statement will be kept and reused for a long time.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      fail();
    return s;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }
  [[noreturn]] void fail() { throw std::runtime_error(sqlite3_errmsg(db_)); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* load_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::string units_;  // scratch for wide memos
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orv5_bench_sqlite_harness PORT DBFILE\n");
    return 2;
  }
  try {
    auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    // Declared before the listener, whose handler refers to it, so it is destroyed after the
    // listener.
    Harness harness(argv[2]);
    boost::asio::io_context io(1);
    orv::bench::Listener listener(io, [&](std::string_view body) { return harness.handle(body); });
    if (!listener.listen(port)) {
      std::fprintf(stderr, "orv5_bench_sqlite_harness: cannot bind 127.0.0.1:%u\n", port);
      return 1;
    }
    std::puts("listening");
    // Standard output to a pipe is block-buffered, so without the flush a waiting script would not
    // see the line.
    std::fflush(stdout);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
    // A database error thrown while handling a request leaves run() and reaches the catch below,
    // so it ends the process with status 1 instead of producing an error response.
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orv5_bench_sqlite_harness: %s\n", e.what());
    return 1;
  }
  return 0;
}
