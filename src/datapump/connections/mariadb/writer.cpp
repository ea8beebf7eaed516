// Loading a MariaDB table: LOAD DATA LOCAL INFILE fed from the batch in memory by a
// local-infile handler. LOAD DATA LOCAL turns refused values into warnings, so a load that
// warns or loses rows is undone to its savepoint. Rows refused for their keys are then sorted
// out in a staging table with a few statements; the rows go again as multi-row prepared
// INSERTs, split in halves until the refused row stands alone, where that cannot tell them.
#include "datapump/connections/mariadb/writer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/ascii.h"
#include "datapump/connections/mariadb/row_text.h"
#include "datapump/connections/mariadb/sql.h"
#include "datapump/connections/mariadb/staged_sort.h"
#include "datapump/connections/mariadb/staging.h"
#include "datapump/connections/names.h"

namespace orv::pump {
namespace {

class MariaWriter : public RowWriter,
                    private RefusedRowSearch::Pieces,
                    private MariaStagedSort::Batch {
 public:
  WriteReport& report() override { return report_; }
  MariaWriter(MYSQL* c, const std::string& tableName, const std::vector<Column>& source,
              const WriteOptions& options, bool unquoted, std::vector<PendingKey>& foreignKeys)
      : c_(c),
        table_(qualifiedName(tableName, unquoted)),
        name_(tableName),
        rowKey_(options.rowKey),
        ddl_(
            c, table_, tableName, source,
            [this](const std::string& object, const std::string& why) {
              report_.leftOut(name_, object, why);
            },
            [this](const std::string& object, const std::string& why) {
              report_.renamed(name_, object, why);
            }) {
    std::vector<std::string> parts = splitQualifiedName(tableName);
    std::string db = parts.size() > 1 ? literal(c_, parts[parts.size() - 2]) : "DATABASE()";
    static std::atomic<unsigned> stages{0};
    const std::string stageName = kMariaStage + std::to_string(++stages);
    const std::string stage =
        parts.size() > 1 ? quoteIdent(parts[parts.size() - 2]) + "." + stageName : stageName;
    staged_.setTable(db, tableName, table_, stageName, stage);
    try {
      if (!tableExists(c_, tableName)) {
        if (!options.createTables)
          throw std::runtime_error("Destination table \"" + tableName +
                                   "\" does not exist; create it first or set the option "
                                   "CREATE_TABLES to 1");
        ddl_.create(options.schema, unquoted, foreignKeys);
        for (const auto& object : ddl_.carried()) report_.carried(object);
        report_.tableCreated();
      } else if (options.completeSchema && options.schema) {
        ddl_.queueIndexesAndKeys(*options.schema, unquoted, true, foreignKeys);
      }
      if (options.emptyTables) exec(c_, "DELETE FROM " + table_);
      std::string probe = "SELECT * FROM " + table_ + " LIMIT 0";
      if (mysql_real_query(c_, probe.data(), probe.size()) != 0)
        throw std::runtime_error(errorText(c_));
      Result r(mysql_store_result(c_));
      if (!r) throw std::runtime_error(errorText(c_));
      std::vector<std::string> names;
      MYSQL_FIELD* f = mysql_fetch_fields(r.get());
      for (unsigned i = 0; i < mysql_num_fields(r.get()); ++i)
        names.emplace_back(f[i].name, f[i].name_length);
      auto map = matchColumns(source, names, tableName);
      // The server computes a generated column and refuses a value for it. A created
      // table's generated columns are the source's, carried: only an existing table's are
      // worth a line.
      std::vector<std::string> generated;
      {
        Rows g = query(c_,
                       "SELECT COLUMN_NAME, EXTRA FROM information_schema.COLUMNS WHERE "
                       "TABLE_SCHEMA = " +
                           db + " AND TABLE_NAME = " + literal(c_, parts.back()) +
                           " AND EXTRA LIKE '%GENERATED%'");
        for (const auto& row : g.rows) {
          generated.push_back(row[0]);
          if (!report_.createdTable() &&
              std::find(map.begin(), map.end(),
                        static_cast<std::size_t>(std::find(names.begin(), names.end(), row[0]) -
                                                 names.begin())) != map.end())
            report_.leftOut(
                tableName, "column \"" + row[0] + "\"",
                "the destination generates its values (" + common::ascii::lower(row[1]) + ")");
        }
      }
      // A bit column reads text as its bytes: its numbers go through a variable.
      std::string cols, loadCols, bitSets;
      insertRow_ = "(";
      for (std::size_t i = 0; i < map.size(); ++i) {
        if (std::find(generated.begin(), generated.end(), names[map[i]]) != generated.end())
          continue;
        const std::string col = quoteIdent(names[map[i]]);
        const MYSQL_FIELD& fd = f[map[i]];
        bool bit = fd.type == MYSQL_TYPE_BIT;
        const bool first = rows_.names().empty();
        cols += (first ? "" : ", ") + col;
        loadCols += (first ? "" : ", ") + (bit ? "@v" + std::to_string(i) : col);
        if (bit)
          bitSets += (bitSets.empty() ? " SET " : ", ") + col + " = CAST(@v" + std::to_string(i) +
                     " AS UNSIGNED)";
        insertRow_ += std::string(first ? "" : ",") + (bit ? "CAST(? AS UNSIGNED)" : "?");
        rows_.addColumn(names[map[i]], i, fd);
      }
      insertRow_ += ")";
      const std::string loadInto =
          " CHARACTER SET binary FIELDS TERMINATED BY '\\t' ENCLOSED BY '' ESCAPED BY "
          "'\\\\' LINES TERMINATED BY '\\n' STARTING BY '' (";
      loadSql_ = "LOAD DATA LOCAL INFILE 'orv5_rows' INTO TABLE " + table_ + loadInto + loadCols +
                 ")" + bitSets;
      staged_.setColumns(rows_.names(), cols,
                         "LOAD DATA LOCAL INFILE 'orv5_rows' INTO TABLE " + stage + loadInto +
                             "orv5_n, " + loadCols + ")" + bitSets);
      insertHead_ = "INSERT INTO " + table_ + " (" + cols + ") VALUES ";
      if (options.onConflict != OnConflict::Error) {
        insertTail_ = onDuplicate(db, parts.back(), options.onConflict);
        mode_ = options.onConflict;
        // LOAD DATA knows only REPLACE (a delete and an insert) and IGNORE (which drops every
        // refused row without a word): the rows go as INSERTs.
        useLoad_ = false;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }

  ~MariaWriter() override {
    try {
      rollback();
    } catch (...) {
    }
  }

  void finish() override { ddl_.buildIndexes(); }

  std::int64_t write(const RowBatch& batch, std::size_t from, std::size_t to,
                     RowErrorSink& sink) override {
    if (to <= from) return 0;
    batch_ = &batch;
    from_ = from;
    sink_ = &sink;
    const std::size_t n = to - from;
    buf_.clear();
    rowEnd_.clear();
    bad_.assign(n, 0);
    dirty_ = true;
    // With LOAD DATA the rows are encoded as the server asks for them, so that it loads
    // one part while the next is being encoded.
    std::int64_t good = 0;
    keyRefusals_ = false;
    // After a batch that was mostly refused for its keys (a rerun), the next one goes to the
    // staging table first: a load that is undone costs as much as the load itself.
    if (useLoad_ && search_.stageFirst() && mode_ == OnConflict::Error) {
      while (rowEnd_.size() < n) encodeNext();
      if (std::optional<std::int64_t> taken = sortOut(sink, true)) return *taken;
    }
    if (useLoad_ && load(good)) return good;
    while (rowEnd_.size() < n) encodeNext();
    if (useLoad_ && keyRefusals_ && mode_ == OnConflict::Error)
      if (std::optional<std::int64_t> taken = sortOut(sink, false)) return *taken;
    return insert(0, n, sink);
  }

  void commit() override {
    if (mysql_commit(c_) != 0) throw std::runtime_error("Commit failed: " + errorText(c_));
    dirty_ = false;
    committed_ = true;
  }

  void rollback() override {
    if (dirty_ || !committed_) mysql_rollback(c_);
    dirty_ = false;
    // CREATE TABLE commits by itself in MariaDB: a table created by a transfer that never
    // committed is dropped again.
    if (report_.createdTable() && !committed_ && !dropped_) {
      dropped_ = true;
      std::string drop = "DROP TABLE IF EXISTS " + table_;
      mysql_real_query(c_, drop.data(), drop.size());
    }
  }

 private:
  // Row i of the batch being written as encoded in buf_, without its line end.
  std::string_view encodedRow(std::size_t i) const {
    std::size_t at = i == 0 ? 0 : rowEnd_[i - 1];
    return std::string_view(buf_).substr(at, rowEnd_[i] - 1 - at);
  }

  // Encodes the next row of the batch being written into buf_; a value the destination
  // cannot take rejects its row here.
  void encodeNext() {
    const std::size_t r = from_ + rowEnd_.size();
    const std::size_t start = buf_.size();
    if (!rows_.encodeRow(*batch_, r, buf_)) {
      buf_.resize(start);
      bad_[rowEnd_.size()] = 1;
      sink_->rowRejected(*batch_, r, rowKey_, rows_.error());
    }
    rowEnd_.push_back(buf_.size());
  }

  // The LOAD DATA file: the batch's rows, encoded as the server reads them.
  struct Feed {
    MariaWriter* w;
    std::size_t at;
    const std::string* bytes;  // the file as it stands, else the batch encoded on demand
  };

  static int feedInit(void** ptr, const char*, void* user) {
    *ptr = user;
    return 0;
  }
  static int feedRead(void* ptr, char* buf, unsigned int size) {
    auto* f = static_cast<Feed*>(ptr);
    if (f->bytes) {
      std::size_t n = std::min<std::size_t>(size, f->bytes->size() - f->at);
      std::memcpy(buf, f->bytes->data() + f->at, n);
      f->at += n;
      return static_cast<int>(n);
    }
    MariaWriter& w = *f->w;
    while (w.buf_.size() - f->at < size && w.rowEnd_.size() < w.bad_.size()) w.encodeNext();
    std::size_t n = std::min<std::size_t>(size, w.buf_.size() - f->at);
    std::memcpy(buf, w.buf_.data() + f->at, n);
    f->at += n;
    return static_cast<int>(n);
  }
  static void feedEnd(void*) {}
  static int feedError(void*, char* buf, unsigned int size) {
    std::snprintf(buf, size, "rows could not be sent");
    return 2000;
  }

  // One LOAD DATA of the batch; true when every good row (counted in `good`) went in
  // unchanged. A refused value only warns under LOAD DATA LOCAL, so anything short of that
  // is undone. Every row is encoded when it returns.
  bool load(std::int64_t& good) {
    Feed feed{this, 0, nullptr};
    mysql_set_local_infile_handler(c_, feedInit, feedRead, feedEnd, feedError, &feed);
    exec(c_, "SAVEPOINT orv5_rows");
    bool ok = mysql_real_query(c_, loadSql_.data(), loadSql_.size()) == 0;
    unsigned err = ok ? 0 : mysql_errno(c_);
    std::string msg = ok ? "" : errorText(c_);
    const unsigned warnings = ok ? mysql_warning_count(c_) : 0;
    const my_ulonglong affected = ok ? mysql_affected_rows(c_) : 0;
    // A key the table holds or a reference to no row: worth sorting out in the staging table.
    keyRefusals_ = err == 1062 || err == 1452;
    if (warnings > 0)
      for (const auto& w : query(c_, "SHOW WARNINGS LIMIT 64").rows)
        keyRefusals_ = keyRefusals_ || (w.size() > 1 && (w[1] == "1062" || w[1] == "1452"));
    // A statement refused before it read its file leaves rows to encode.
    while (rowEnd_.size() < bad_.size()) encodeNext();
    good = std::count(bad_.begin(), bad_.end(), 0);
    if (ok && feed.at == buf_.size() && affected == static_cast<my_ulonglong>(good) &&
        warnings == 0) {
      exec(c_, "RELEASE SAVEPOINT orv5_rows");
      return true;
    }
    if (!ok && connectionLost(err))
      throw std::runtime_error("Connection to the destination was lost: " + msg);
    exec(c_, "ROLLBACK TO SAVEPOINT orv5_rows");
    // LOAD DATA LOCAL switched off on either side: INSERTs from now on.
    if (!ok && (err == 1148 || err == 3948 || err == 2068 || err == 4166))
      useLoad_ = false;
    else if (!ok && !rowError(err))
      throw std::runtime_error("Writing rows failed: " + msg);
    return false;
  }

  // " ON DUPLICATE KEY UPDATE ..." for ON_CONFLICT skip or update. MariaDB applies it to a
  // collision on any unique key, so the primary key must be the table's only one: a row
  // colliding on another would silently be skipped, or written over another row.
  std::string onDuplicate(const std::string& db, const std::string& table, OnConflict mode) {
    Rows keys = query(c_,
                      "SELECT INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS WHERE "
                      "TABLE_SCHEMA = " +
                          db + " AND TABLE_NAME = " + literal(c_, table) +
                          " AND NON_UNIQUE = 0 ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, "
                          "SEQ_IN_INDEX");
    const std::string what = "ON_CONFLICT " + std::string(onConflictName(mode));
    std::vector<std::string> key;
    for (const auto& row : keys.rows) {
      if (row[0] != "PRIMARY")
        throw std::runtime_error("Destination table \"" + name_ + "\" has the unique key \"" +
                                 row[0] + "\" besides its primary key: " + what +
                                 " in MariaDB acts on a collision of any unique key, so it "
                                 "needs the primary key to be the only one");
      key.push_back(row[1]);
    }
    if (key.empty())
      throw std::runtime_error("Destination table \"" + name_ + "\" has no primary key: " + what +
                               " needs one to tell the rows it holds already");
    std::string set;
    for (const auto& col : rows_.names()) {
      if (std::find(key.begin(), key.end(), col) != key.end()) continue;
      set += (set.empty() ? "" : ", ") + quoteIdent(col) + " = VALUES(" + quoteIdent(col) + ")";
    }
    // Setting the key to itself changes nothing (the row is skipped) and counts the rows
    // that found their key: the server tells that only to a statement that is not prepared.
    const std::string k = quoteIdent(key[0]);
    if (mode == OnConflict::Skip) set.clear();
    set += (set.empty() ? "" : ", ") + k + " = IF((@orv5_found := @orv5_found + 1) > 0, " + k +
           ", " + k + ")";
    return " ON DUPLICATE KEY UPDATE " + set;
  }

  // After an INSERT of `rows` rows with ON DUPLICATE KEY UPDATE: the rows it wrote, counting
  // the skipped and updated ones. The server counts 1 per inserted row, 2 per updated one and
  // 0 per row left as it was; the clause counted the rows that found their key.
  std::int64_t counted(std::int64_t rows, MYSQL_STMT* st) {
    if (mode_ == OnConflict::Error) return rows;
    const auto affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(st));
    Rows found = query(c_, "SELECT @orv5_found");
    const std::int64_t duplicates = found.rows.empty() ? 0 : std::atoll(found.rows[0][0].c_str());
    const std::int64_t inserted = rows - duplicates;
    const std::int64_t changed = (affected - inserted) / 2;
    report_.addSkipped(duplicates - changed);
    report_.addUpdated(changed);
    return inserted + changed;
  }

  // Rows [a, b) as multi-row prepared INSERTs; a refused one is found by halving.
  std::int64_t insert(std::size_t a, std::size_t b, RowErrorSink& sink) {
    std::int64_t good = 0;
    for (std::size_t i = a; i < b; ++i) good += bad_[i] ? 0 : 1;
    if (good == 0) return 0;
    // A statement takes at most 65535 parameters.
    const std::size_t cols = std::max<std::size_t>(1, rows_.names().size());
    if (static_cast<std::size_t>(good) * cols > 65535) {
      std::size_t mid = a + (b - a) / 2;
      return insert(a, mid, sink) + insert(mid, b, sink);
    }
    std::string sql = insertHead_;
    const std::string& row = insertRow_;

    std::vector<std::string> texts;
    std::vector<char> nulls;
    texts.reserve(static_cast<std::size_t>(good) * cols);
    bool first = true;
    for (std::size_t i = a; i < b; ++i) {
      if (bad_[i]) continue;
      sql += first ? row : "," + row;
      first = false;
      for (std::size_t c = 0; c < rows_.names().size(); ++c) {
        texts.emplace_back();
        nulls.push_back(MariaRowText::fieldOf(encodedRow(i), c, texts.back()) ? 0 : 1);
      }
    }
    sql += insertTail_;
    std::vector<MYSQL_BIND> binds(texts.size());
    std::vector<unsigned long> lens(texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
      std::memset(&binds[k], 0, sizeof(MYSQL_BIND));
      lens[k] = texts[k].size();
      if (nulls[k]) {
        binds[k].buffer_type = MYSQL_TYPE_NULL;
      } else {
        // Bytes as they are: the server converts them to each column's type, strictly.
        binds[k].buffer_type = MYSQL_TYPE_BLOB;
        binds[k].buffer = texts[k].data();
        binds[k].buffer_length = lens[k];
        binds[k].length = &lens[k];
      }
    }
    Statement guard(mysql_stmt_init(c_));
    if (!guard) throw std::runtime_error("Writing rows failed: out of memory");
    MYSQL_STMT* st = guard.get();
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0)
      throw std::runtime_error("Writing rows failed: " + std::string(mysql_stmt_error(st)));
    exec(c_, "SAVEPOINT orv5_rows");
    if (mode_ != OnConflict::Error) exec(c_, "SET @orv5_found = 0");
    bool ok = mysql_stmt_bind_param(st, binds.data()) == 0 && mysql_stmt_execute(st) == 0;
    // Strict mode still only notes some changes (a decimal rounded to its scale): a row
    // that draws any warning is refused with its text.
    if (ok && mysql_warning_count(c_) == 0) {
      const std::int64_t written = counted(good, st);
      exec(c_, "RELEASE SAVEPOINT orv5_rows");
      return written;
    }
    unsigned err = ok ? 1265 : mysql_stmt_errno(st);
    std::string msg = ok ? firstWarning() : mysql_stmt_error(st);
    if (connectionLost(err))
      throw std::runtime_error("Connection to the destination was lost: " + msg);
    exec(c_, "ROLLBACK TO SAVEPOINT orv5_rows");
    if (!rowError(err)) throw std::runtime_error("Writing rows failed: " + msg);
    if (good == 1) {
      for (std::size_t i = a; i < b; ++i)
        if (!bad_[i]) sink.rowRejected(*batch_, from_ + i, rowKey_, withColumn(msg, rows_.names()));
      return 0;
    }
    return search_.search(*this, a, b, false, sink);
  }

  // The search's primitives: a piece goes again as INSERTs. The staging table sorts out a
  // whole batch, before any INSERT (sortOut(sink, first)), so a piece is only halved.
  std::int64_t resend(std::size_t a, std::size_t b, RowErrorSink& sink) override {
    return insert(a, b, sink);
  }
  std::optional<std::int64_t> sortOut(std::size_t, std::size_t, RowErrorSink&) override {
    return std::nullopt;
  }

  // The batch, refused by a key or a reference somewhere, sorted out in the staging table
  // (MariaStagedSort); nothing when the staging table cannot follow the table or the server
  // did not do what was foreseen. `first`: no load was tried.
  std::optional<std::int64_t> sortOut(RowErrorSink& sink, bool first) {
    std::optional<std::int64_t> taken = staged_.sortOut(*this, bad_, sink, first, search_);
    search_.setStageFirst(taken.has_value() && search_.stageFirst());
    return taken;
  }

  // What the staged sort-out borrows: the rows still to go as the staging table's file, the
  // file's LOAD DATA, the other rows as INSERTs, and a row's number and key.
  // The encoded rows of the batch that are still to go, each after its place in the batch:
  // the staging table's file.
  std::string stagedFile() const override {
    std::string out;
    out.reserve(buf_.size() + bad_.size() * 8);
    for (std::size_t i = 0; i < bad_.size(); ++i) {
      if (bad_[i]) continue;
      out += std::to_string(i);
      out += '\t';
      out += encodedRow(i);
      out += '\n';
    }
    return out;
  }

  bool load(const std::string& sql, const std::string& file) override {
    Feed feed{this, 0, &file};
    mysql_set_local_infile_handler(c_, feedInit, feedRead, feedEnd, feedError, &feed);
    return mysql_real_query(c_, sql.data(), sql.size()) == 0;
  }
  std::int64_t insertOthers(RowErrorSink& sink) override { return insert(0, bad_.size(), sink); }
  std::int64_t rowNo(std::size_t at) const override { return batch_->rowNo(from_ + at); }
  std::string keyText(std::size_t at) const override { return rowKey_.text(*batch_, from_ + at); }

  std::string firstWarning() {
    Rows w = query(c_, "SHOW WARNINGS LIMIT 1");
    return w.rows.empty() || w.rows[0].size() < 3 ? "the server changed a value" : w.rows[0][2];
  }

  MYSQL* c_;
  std::string table_;
  std::string name_;  // as the project names the table
  RowKey rowKey_;
  MariaTableDdl ddl_;
  std::string loadSql_, insertHead_, insertRow_;
  std::string insertTail_;  // ON_CONFLICT: the ON DUPLICATE KEY UPDATE clause
  OnConflict mode_ = OnConflict::Error;
  MariaRowText rows_;  // the written columns, and their rows as LOAD DATA text
  std::string buf_;
  std::vector<std::size_t> rowEnd_;
  std::vector<char> bad_;
  const RowBatch* batch_ = nullptr;  // the batch being written, its first row, the sink
  std::size_t from_ = 0;
  RowErrorSink* sink_ = nullptr;
  bool useLoad_ = true;
  bool keyRefusals_ = false;  // the last load was refused for a key or a reference
  // The refused-row search; it tells whether the last batch was mostly refused for its keys.
  RefusedRowSearch search_{SIZE_MAX};
  // The staging table, where the refused rows of a load are sorted out.
  MariaStagedSort staged_{c_};
  bool dirty_ = false, committed_ = false, dropped_ = false;
  WriteReport report_;
};

}  // namespace

std::unique_ptr<RowWriter> openMariaWriter(MYSQL* c, const std::string& tableName,
                                           const std::vector<Column>& sourceColumns,
                                           const WriteOptions& options, bool unquoted,
                                           std::vector<PendingKey>& foreignKeys) {
  return std::make_unique<MariaWriter>(c, tableName, sourceColumns, options, unquoted, foreignKeys);
}

}  // namespace orv::pump
