// SQLite connections: Database names an existing database file. Reads go through one
// prepared SELECT; writes through one prepared INSERT, inside a transaction that lasts
// until the engine commits.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "Drivers.h"
#include "orv5_db/Names.h"

namespace orv5 {
namespace {

// Plain substring test on the upper-cased text, so word must be given in capitals. It ignores word
// boundaries: "varchar(20)" matches CHAR, and "POINT" matches INT, as it does under SQLite's own
// rule.
bool Has(std::string_view decl, std::string_view word) {
  return UpperAscii(decl).find(word) != std::string::npos;
}

// Declared type text to the pump's column type, following SQLite's affinity rules and
// the common names for booleans and dates.
TColType TypeFromDecl(const char* declText) {
  // SQLite reports no declared type for an expression such as count(*), and a column may be
  // declared without one.
  if (!declText || !*declText) return TColType::Unknown;
  std::string_view decl(declText);
  // The first match wins, so the order of these tests is part of the rule. Here BOOL is looked for
  // before SQLite's own sequence starts with INT.
  if (Has(decl, "BOOL")) return TColType::Bool;
  if (Has(decl, "INT")) return TColType::Int;
  if (Has(decl, "CHAR") || Has(decl, "CLOB") || Has(decl, "TEXT")) return TColType::Text;
  if (Has(decl, "BLOB") || Has(decl, "BYTEA") || Has(decl, "BINARY")) return TColType::Blob;
  if (Has(decl, "REAL") || Has(decl, "FLOA") || Has(decl, "DOUB")) return TColType::Real;
  // The longer names go first because they contain the shorter ones: TIMESTAMPTZ holds TIMESTAMP,
  // DATETIME holds DATE, and both TIMESTAMP and DATETIME hold TIME.
  if (Has(decl, "TIMESTAMPTZ") || Has(decl, "WITH TIME ZONE")) return TColType::TimestampTz;
  if (Has(decl, "DATETIME") || Has(decl, "TIMESTAMP")) return TColType::Timestamp;
  if (Has(decl, "DATE")) return TColType::Date;
  if (Has(decl, "TIME")) return TColType::Time;
  // What is left, such as DECIMAL(10,2), counts as numeric, like SQLite's own fallback.
  return TColType::Numeric;
}

// The words are chosen so that TypeFromDecl reads each back as the same type. A table created here
// and later used as a source therefore keeps its column types; Unknown gives a column with no
// declared type.
const char* DeclFromType(TColType t) {
  switch (t) {
    case TColType::Int:
      return "INTEGER";
    case TColType::Real:
      return "REAL";
    case TColType::Numeric:
      return "NUMERIC";
    case TColType::Text:
      return "TEXT";
    case TColType::Bool:
      return "BOOLEAN";
    case TColType::Date:
      return "DATE";
    case TColType::Time:
      return "TIME";
    case TColType::Timestamp:
      return "TIMESTAMP";
    case TColType::TimestampTz:
      return "TIMESTAMPTZ";
    case TColType::Blob:
      return "BLOB";
    case TColType::Unknown:
      return "";
  }
  return "";
}

// How a destination column wants incoming text: SQLite would convert text to a number
// itself, but not always to the nearest double, so the writer does it exactly.
enum class Affinity { Integer, Real, Blob, Other };

// Tests in SQLite's order, so INT beats CHAR. Unlike TypeFromDecl it has no case for booleans and
// dates: these fall to Other, and their text is left for SQLite to convert.
Affinity AffinityOf(std::string_view decl) {
  if (Has(decl, "INT")) return Affinity::Integer;
  if (Has(decl, "CHAR") || Has(decl, "CLOB") || Has(decl, "TEXT")) return Affinity::Other;
  if (Has(decl, "BLOB") || Has(decl, "BYTEA") || Has(decl, "BINARY")) return Affinity::Blob;
  if (Has(decl, "REAL") || Has(decl, "FLOA") || Has(decl, "DOUB")) return Affinity::Real;
  return Affinity::Other;
}

// Sole owner of one prepared statement, movable but not copyable, so that each statement is
// finalized once. An empty one holds null, which sqlite3_finalize accepts.
class Stmt {
 public:
  Stmt() = default;
  // On return, tail points into the caller's sql string at the first character not compiled, so
  // that string must outlive any use of tail.
  Stmt(sqlite3* db, const std::string& sql, const char** tail = nullptr) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s_, tail) != SQLITE_OK) {
      // The message is copied first, because SQLite owns the text and later calls on the
      // connection may replace it.
      std::string msg = sqlite3_errmsg(db);
      sqlite3_finalize(s_);
      s_ = nullptr;
      throw std::runtime_error(msg);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    // The old statement moves into o and is finalized when o is destroyed.
    std::swap(s_, o.s_);
    return *this;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The error text is allocated by SQLite and has to go back through sqlite3_free, hence the
    // copy before the throw.
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

// Streams one table or query. The position lives in the prepared statement between calls to Next,
// so a reader runs through its source once.
class SQLiteReader : public TRowReader {
 public:
  SQLiteReader(sqlite3* db, const std::string& sourceName, bool unquoted) : db_(db) {
    bool query = IsQuery(sourceName);
    std::string sql =
        query ? TrimQuery(sourceName) : "SELECT * FROM " + QualifiedName(sourceName, unquoted);
    const char* tail = nullptr;
    try {
      stmt_ = Stmt(db, sql, &tail);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(query ? "Source query \"" : "Source table \"") +
                               sourceName + "\" cannot be read: " + e.what());
    }
    // SQLite compiles only the first statement and would silently ignore the rest, so any text
    // left after it is refused.
    if (tail && !TrimView(tail).empty())
      throw std::runtime_error("Source query \"" + sourceName + "\" holds more than one statement");
    // Returning rows does not make a statement harmless: a DELETE with RETURNING does both.
    if (!sqlite3_stmt_readonly(stmt_.get()))
      throw std::runtime_error("Source query \"" + sourceName + "\" would change the database");
    int n = sqlite3_column_count(stmt_.get());
    for (int i = 0; i < n; ++i) {
      // Null for a computed column, which then gets type Unknown and an empty declaration.
      const char* decl = sqlite3_column_decltype(stmt_.get(), i);
      columns_.push_back(
          {sqlite3_column_name(stmt_.get(), i), TypeFromDecl(decl), decl ? decl : ""});
    }
  }

  const std::vector<TColumn>& Columns() const override { return columns_; }

  // Adds rows until the batch is full (true) or the source ends (false). False can come with rows
  // in the batch: with room for 100 rows, a source of 250 gives true, true, then false with the
  // last 50. The caller must write the batch either way, and empty it between calls.
  bool Next(TRowBatch& batch) override {
    // Stepping a finished statement again would restart the query and deliver the rows a second
    // time.
    if (done_) return false;
    sqlite3_stmt* s = stmt_.get();
    const std::size_t n = columns_.size();
    while (!batch.Full()) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) {
        done_ = true;
        return false;
      }
      if (rc != SQLITE_ROW)
        throw std::runtime_error("Reading source row " + std::to_string(rowNo_ + 1) +
                                 " failed: " + sqlite3_errmsg(db_));
      // Row numbers start at 1 and run on across batches; the writer uses them to name a refused
      // row.
      TCell* cells = batch.AddRow(++rowNo_);
      for (std::size_t c = 0; c < n; ++c) {
        // The column's value object is read directly: this thread is the connection's
        // only user while the transfer runs, and it saves a checked call per access.
        sqlite3_value* v = sqlite3_column_value(s, static_cast<int>(c));
        TCell& cell = cells[c];
        // The kind follows the stored value, not the column's declared type, since SQLite lets one
        // column hold values of different types.
        switch (sqlite3_value_type(v)) {
          case SQLITE_INTEGER:
            cell.kind = TValueKind::Int;
            cell.i = sqlite3_value_int64(v);
            break;
          case SQLITE_FLOAT:
            cell.kind = TValueKind::Real;
            cell.d = sqlite3_value_double(v);
            break;
          case SQLITE_TEXT: {
            // The text is fetched before its size: fetching may convert it to UTF-8, which changes
            // the byte count.
            const unsigned char* p = sqlite3_value_text(v);
            batch.SetBytes(cell, TValueKind::Text, p,
                           static_cast<std::size_t>(sqlite3_value_bytes(v)));
            break;
          }
          case SQLITE_BLOB: {
            // A blob of no bytes comes back as a null pointer with size 0; the kind Blob still
            // keeps it apart from a null.
            const void* p = sqlite3_value_blob(v);
            batch.SetBytes(cell, TValueKind::Blob, p,
                           static_cast<std::size_t>(sqlite3_value_bytes(v)));
            break;
          }
          // The cell is left untouched, so this relies on AddRow handing out cells that are
          // already null.
          default:
            break;  // null
        }
      }
    }
    return true;
  }

 private:
  sqlite3* db_;
  Stmt stmt_;
  std::vector<TColumn> columns_;
  std::int64_t rowNo_ = 0;
  bool done_ = false;
};

// A transaction is open from construction on, and Write opens the next one after a Commit.
// Whatever has not been committed is rolled back by Rollback or the destructor.
class SQLiteWriter : public TRowWriter {
 public:
  SQLiteWriter(sqlite3* db, const std::string& tableName, const std::vector<TColumn>& source,
               const TWriteOptions& options, bool unquoted)
      : db_(db) {
    std::string table = QualifiedName(tableName, unquoted);
    // Creating and emptying the table belong to the first transaction, so a rollback before the
    // first commit restores the old table and its rows.
    Begin();
    // The destructor does not run for an object whose constructor throws, so the handler below has
    // to end the transaction itself.
    try {
      auto parts = SplitQualifiedName(tableName);
      if (parts.size() > 2)
        throw std::runtime_error("Destination table \"" + tableName + "\" has too many name parts");
      std::vector<std::string> names, decls;
      ReadTableInfo(parts, names, decls);
      // A missing table shows up as one without columns.
      if (names.empty()) {
        if (!options.createTables)
          throw std::runtime_error("Destination table \"" + tableName +
                                   "\" does not exist; create it first or set the option "
                                   "CREATE_TABLES to 1");
        std::string ddl = "CREATE TABLE " + table + " (";
        for (std::size_t i = 0; i < source.size(); ++i) {
          if (i) ddl += ", ";
          ddl += QuoteIdent(source[i].name);
          const char* decl = DeclFromType(source[i].type);
          if (*decl) ddl += std::string(" ") + decl;
        }
        ddl += ")";
        Exec(db_, ddl.c_str());
        createdTable = true;
        // Read back so that the code below works from the same kind of data for a new table as for
        // an existing one.
        ReadTableInfo(parts, names, decls);
      }
      if (options.emptyTables) Exec(db_, ("DELETE FROM " + table).c_str());
      // map[i] is the table column that takes source column i. For source columns b, a and a table
      // (a, b) it is {1, 0}, and the INSERT lists b, a; cells can then be bound in source order.
      auto map = MatchColumns(source, names, tableName);
      std::string sql = "INSERT INTO " + table + " (";
      for (std::size_t i = 0; i < map.size(); ++i) {
        if (i) sql += ", ";
        sql += QuoteIdent(names[map[i]]);
        affinity_.push_back(AffinityOf(decls[map[i]]));
      }
      std::string head = sql + ") VALUES ";
      std::string tuple = "(";
      for (std::size_t i = 0; i < map.size(); ++i) tuple += i ? ", ?" : "?";
      tuple += ")";
      insert_ = Stmt(db_, head + tuple);
      // Several rows per statement spread the cost of running a statement over them;
      // kept well inside SQLite's limit on bound values.
      const int limit = sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
      // With 40 columns and a limit of 999, 999 / 40 allows 24 rows; with 5 columns the cap of 32
      // applies. At 1 the multi-row statement is not prepared and Write uses only the single-row
      // one.
      rowsPerInsert_ =
          std::min<std::size_t>(kRowsPerInsert, static_cast<std::size_t>(limit) / map.size());
      if (rowsPerInsert_ > 1) {
        std::string many = head;
        for (std::size_t r = 0; r < rowsPerInsert_; ++r) many += (r ? ", " : "") + tuple;
        insertMany_ = Stmt(db_, many);
      }
    } catch (...) {
      Rollback();
      throw;
    }
  }

  ~SQLiteWriter() override {
    if (inTxn_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // Writes rows from up to but not including to, and returns how many went in, without the refused
  // ones. With 32 rows per statement, 70 rows take two multi-row inserts and 6 single ones.
  std::int64_t Write(const TRowBatch& batch, std::size_t from, std::size_t to,
                     TRowErrorSink& sink) override {
    if (!inTxn_) Begin();
    const std::size_t n = affinity_.size();
    std::int64_t written = 0;
    if (rowsPerInsert_ > 1) {
      sqlite3_stmt* many = insertMany_.get();
      while (to - from >= rowsPerInsert_) {
        // Placeholders count from 1 and run on across the rows: with 3 columns, the second row
        // starts at 4.
        int i = 1;
        for (std::size_t r = from; r < from + rowsPerInsert_; ++r) {
          const TCell* cells = batch.Row(r);
          for (std::size_t c = 0; c < n; ++c) Bind(many, i++, batch, cells[c], c);
        }
        int rc = sqlite3_step(many);
        sqlite3_reset(many);
        if (rc == SQLITE_DONE) {
          written += static_cast<std::int64_t>(rowsPerInsert_);
        } else {
          // The failed statement undid itself; one row at a time finds the culprit.
          written += WriteSingly(batch, from, from + rowsPerInsert_, sink);
        }
        from += rowsPerInsert_;
      }
    }
    return written + WriteSingly(batch, from, to, sink);
  }

  // Writes row by row, both for the remainder of a batch and to repeat a group whose multi-row
  // insert failed.
  std::int64_t WriteSingly(const TRowBatch& batch, std::size_t from, std::size_t to,
                           TRowErrorSink& sink) {
    sqlite3_stmt* s = insert_.get();
    const std::size_t n = affinity_.size();
    std::int64_t written = 0;
    for (std::size_t r = from; r < to; ++r) {
      const TCell* cells = batch.Row(r);
      for (std::size_t c = 0; c < n; ++c) Bind(s, static_cast<int>(c + 1), batch, cells[c], c);
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) {
        ++written;
      } else {
        // Connect turns on extended result codes, which keep the primary code in the low byte: a
        // unique violation is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
        int primary = rc & 0xff;
        std::string msg = sqlite3_errmsg(db_);
        // Reset before the sink is called or an error thrown, so that the statement is not left in
        // mid-run if control leaves here.
        sqlite3_reset(s);
        // A refused value spoils one row; anything else (disk full, I/O, a lock) ends
        // the transfer.
        if (primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH ||
            primary == SQLITE_TOOBIG || primary == SQLITE_RANGE)
          sink.RowRejected(batch.RowNo(r), msg);
        else
          throw std::runtime_error("Writing row " + std::to_string(batch.RowNo(r)) +
                                   " failed: " + msg);
      }
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      sqlite3_reset(s);
    }
    return written;
  }

  void Commit() override {
    if (inTxn_) {
      Exec(db_, "COMMIT");
      // Cleared only once COMMIT has succeeded; after a failure the transaction still counts as
      // open and can be rolled back.
      inTxn_ = false;
    }
  }

  void Rollback() override {
    if (inTxn_) {
      // Cleared first and the result ignored: after some errors SQLite has already rolled back by
      // itself, and ROLLBACK then fails harmlessly.
      inTxn_ = false;
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

 private:
  void Begin() {
    // IMMEDIATE takes the write lock now, waiting up to the busy timeout, rather than at the first
    // write.
    Exec(db_, "BEGIN IMMEDIATE");
    inTxn_ = true;
  }

  void ReadTableInfo(const std::vector<std::string>& parts, std::vector<std::string>& names,
                     std::vector<std::string>& decls) {
    names.clear();
    decls.clear();
    // Bound arguments, so that no name from the project becomes SQL text here.
    Stmt info(db_, "SELECT name, type FROM pragma_table_info(?1, ?2)");
    const std::string& table = parts.back();
    sqlite3_bind_text(info.get(), 1, table.data(), static_cast<int>(table.size()),
                      SQLITE_TRANSIENT);
    // Without a schema part the second argument stays unbound, which is null, and no schema is
    // asked for.
    if (parts.size() == 2)
      sqlite3_bind_text(info.get(), 2, parts[0].data(), static_cast<int>(parts[0].size()),
                        SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
      auto text = [&](int i) {
        const unsigned char* p = sqlite3_column_text(info.get(), i);
        return std::string(p ? reinterpret_cast<const char*>(p) : "");
      };
      names.push_back(text(0));
      decls.push_back(text(1));
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

  // Here i is the placeholder, from 1, and c the source column, from 0. Values bound with
  // SQLITE_STATIC are not copied, so the batch must stay unchanged until the statement has been
  // stepped.
  void Bind(sqlite3_stmt* s, int i, const TRowBatch& batch, const TCell& cell, std::size_t c) {
    switch (cell.kind) {
      case TValueKind::Null:
        // Needed even for null: a reset keeps the old bindings, and the previous row's value would
        // be written again.
        sqlite3_bind_null(s, i);
        return;
      case TValueKind::Int:
      case TValueKind::Bool:
        sqlite3_bind_int64(s, i, cell.i);
        return;
      case TValueKind::Real:
        sqlite3_bind_double(s, i, cell.d);
        return;
      case TValueKind::Blob: {
        auto b = batch.Bytes(cell);
        sqlite3_bind_blob64(s, i, b.data(), b.size(), SQLITE_STATIC);
        return;
      }
      case TValueKind::Text: {
        auto t = batch.Bytes(cell);
        switch (affinity_[c]) {
          case Affinity::Integer: {
            std::int64_t v;
            // Text such as "1.5" that is no integer is tried as a double next; if that fails too,
            // it is bound as text.
            if (ParseInt64(t, v)) return (void)sqlite3_bind_int64(s, i, v);
            double d;
            if (ParseDouble(t, d)) return (void)sqlite3_bind_double(s, i, d);
            break;
          }
          case Affinity::Real: {
            double d;
            if (ParseDouble(t, d)) return (void)sqlite3_bind_double(s, i, d);
            break;
          }
          case Affinity::Blob:
            // Copied by SQLite (SQLITE_TRANSIENT) because scratch_ is reused for the next such
            // cell, possibly in the same multi-row statement.
            if (DecodeHexBytes(t, scratch_))
              return (void)sqlite3_bind_blob64(s, i, scratch_.data(), scratch_.size(),
                                               SQLITE_TRANSIENT);
            break;
          case Affinity::Other:
            break;
        }
        sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
        return;
      }
    }
  }

  static constexpr std::size_t kRowsPerInsert = 32;
  sqlite3* db_;
  Stmt insert_, insertMany_;
  std::size_t rowsPerInsert_ = 1;
  // One entry per source column, in binding order; its size also serves as the number of values
  // per row.
  std::vector<Affinity> affinity_;
  std::string scratch_;
  bool inTxn_ = false;
};

class SQLiteConnection : public TORV_Connection {
 public:
  SQLiteConnection() {
    // Memory statistics take a process-wide lock on every allocation; the pump never
    // reads them. Only possible before SQLite initialises, so done once, first.
    static std::once_flag once;
    std::call_once(once, [] {
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
      sqlite3_initialize();
    });
  }
  ~SQLiteConnection() override { Disconnect(); }

  int ParameterStyle() const override { return 3; }

  std::string Description() const override { return "SQLite database \"" + Database + "\""; }

  void Connect() override {
    if (db_) return;
    if (Database.empty())
      throw std::runtime_error("No SQLite database file given (set SRC_CONNECT or DEST_CONNECT)");
    struct stat st;
    // Opening must not create a file the user did not mean: a mistyped name would
    // otherwise become an empty database.
    if (::stat(Database.c_str(), &st) != 0)
      throw std::runtime_error("SQLite database file \"" + Database + "\" does not exist");
    if (!S_ISREG(st.st_mode))
      throw std::runtime_error("\"" + Database + "\" is not a SQLite database file");
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error here too. SQLITE_OPEN_NOMUTEX drops
    // SQLite's locking, so two threads must not use this connection at once.
    int rc = sqlite3_open_v2(Database.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      // A failed open usually still yields a handle that has to be closed.
      sqlite3_close(db);
      throw std::runtime_error("Cannot open SQLite database \"" + Database + "\": " + msg);
    }
    // Waits up to 10 seconds for another connection's lock; set before the schema read below,
    // which can already meet one.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_extended_result_codes(db, 1);
    try {
      // Opening is lazy; reading the schema proves the file is a database.
      Exec(db, "SELECT count(*) FROM sqlite_master");
    } catch (const std::exception& e) {
      sqlite3_close(db);
      throw std::runtime_error("Cannot open SQLite database \"" + Database + "\": " + e.what());
    }
    // Stored only after the checks, so a failed Connect leaves the object unconnected and Connect
    // can be tried again.
    db_ = db;
  }

  void Disconnect() override {
    if (db_) {
      // The v2 form puts off the real close while a reader or writer still holds statements;
      // sqlite3_close would refuse with SQLITE_BUSY.
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
  }

  bool Connected() const override { return db_ != nullptr; }

  std::unique_ptr<TRowReader> OpenReader(const std::string& sourceName) override {
    return std::make_unique<SQLiteReader>(Open(), sourceName, NoObjectDelimiter());
  }

  std::unique_ptr<TRowWriter> OpenWriter(const std::string& tableName,
                                         const std::vector<TColumn>& sourceColumns,
                                         const TWriteOptions& options) override {
    // Has effects at once: the writer's constructor takes the write lock and may create or empty
    // the table.
    return std::make_unique<SQLiteWriter>(Open(), tableName, sourceColumns, options,
                                          NoObjectDelimiter());
  }

 private:
  sqlite3* Open() {
    if (!db_) throw std::runtime_error("Connection to " + Description() + " is not open");
    return db_;
  }
  sqlite3* db_ = nullptr;
};

}  // namespace

// The connection comes back unopened; Database has to be set before Connect.
std::unique_ptr<TORV_Connection> MakeSQLiteConnection() {
  return std::make_unique<SQLiteConnection>();
}

}  // namespace orv5
