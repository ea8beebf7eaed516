// Loading a MariaDB table: LOAD DATA LOCAL INFILE fed from the batch in memory by a
// local-infile handler. LOAD DATA LOCAL turns refused values into warnings, so a load that
// warns or loses rows is undone to its savepoint and the rows go again as multi-row prepared
// INSERTs, split in halves until the refused row stands alone.
#include "datapump/connections/mariadb_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/ascii.h"
#include "datapump/connections/geometry.h"
#include "datapump/connections/mariadb_sql.h"
#include "datapump/connections/mariadb_types.h"
#include "datapump/connections/names.h"

namespace orv::pump {
namespace {

class MariaWriter : public RowWriter {
 public:
  MariaWriter(MYSQL* c, const std::string& tableName, const std::vector<Column>& source,
              const WriteOptions& options, bool unquoted, std::vector<PendingKey>& foreignKeys)
      : c_(c),
        table_(qualifiedName(tableName, unquoted)),
        name_(tableName),
        rowKey_(options.rowKey),
        ddl_(c, table_, tableName, source,
             [this](const std::string& object, const std::string& why) {
               leftOut(name_, object, why);
             }) {
    std::vector<std::string> parts = splitQualifiedName(tableName);
    std::string db = parts.size() > 1 ? literal(c_, parts[parts.size() - 2]) : "DATABASE()";
    try {
      if (!tableExists(c_, tableName)) {
        if (!options.createTables)
          throw std::runtime_error("Destination table \"" + tableName +
                                   "\" does not exist; create it first or set the option "
                                   "CREATE_TABLES to 1");
        ddl_.create(options.schema, unquoted, foreignKeys);
        createdTable_ = true;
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
      // The server computes a generated column and refuses a value for it.
      std::vector<std::string> generated;
      if (!createdTable_) {
        Rows g = query(c_,
                       "SELECT COLUMN_NAME, EXTRA FROM information_schema.COLUMNS WHERE "
                       "TABLE_SCHEMA = " +
                           db + " AND TABLE_NAME = " + literal(c_, parts.back()) +
                           " AND EXTRA LIKE '%GENERATED%'");
        for (const auto& row : g.rows) {
          generated.push_back(row[0]);
          if (std::find(map.begin(), map.end(),
                        static_cast<std::size_t>(std::find(names.begin(), names.end(), row[0]) -
                                                 names.begin())) != map.end())
            leftOut(tableName, "column \"" + row[0] + "\"",
                    "the destination generates its values (" + ascii::lower(row[1]) + ")");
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
        const bool first = colNames_.empty();
        cols += (first ? "" : ", ") + col;
        loadCols += (first ? "" : ", ") + (bit ? "@v" + std::to_string(i) : col);
        if (bit)
          bitSets += (bitSets.empty() ? " SET " : ", ") + col + " = CAST(@v" + std::to_string(i) +
                     " AS UNSIGNED)";
        insertRow_ += std::string(first ? "" : ",") + (bit ? "CAST(? AS UNSIGNED)" : "?");
        colNames_.push_back(names[map[i]]);
        sourceIndex_.push_back(i);
        // A text with an offset (a timestamptz, or CSV text) is a moment: stored in UTC.
        utc_.push_back(fd.type == MYSQL_TYPE_DATETIME || fd.type == MYSQL_TYPE_TIMESTAMP);
        checks_.push_back(checkFor(fd));
        fraction_.push_back(static_cast<int>(fd.decimals));
      }
      insertRow_ += ")";
      loadSql_ = "LOAD DATA LOCAL INFILE 'orv5_rows' INTO TABLE " + table_ +
                 " CHARACTER SET binary FIELDS TERMINATED BY '\\t' ENCLOSED BY '' ESCAPED BY "
                 "'\\\\' LINES TERMINATED BY '\\n' STARTING BY '' (" +
                 loadCols + ")" + bitSets;
      insertHead_ = "INSERT INTO " + table_ + " (" + cols + ") VALUES ";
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
    if (useLoad_ && load(good)) return good;
    while (rowEnd_.size() < n) encodeNext();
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
    if (createdTable_ && !committed_ && !dropped_) {
      dropped_ = true;
      std::string drop = "DROP TABLE IF EXISTS " + table_;
      mysql_real_query(c_, drop.data(), drop.size());
    }
  }

 private:
  bool fail(std::size_t col, const std::string& what) {
    error_ = "column \"" + colNames_[col] + "\": " + what;
    return false;
  }

  // Values that MariaDB changes without a word even in strict mode: a text or real with a
  // fraction rounded into an integer column, a two-digit year read as 1970-2069, fractional
  // seconds beyond a column's digits cut off.
  // A date or time with a UTC offset would lose it, and a geometry needs MariaDB's own form.
  enum class Check : std::uint8_t { None, Integer, Year, Fraction, Date, Geometry };

  static Check checkFor(const MYSQL_FIELD& f) {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
        return Check::Integer;
      case MYSQL_TYPE_YEAR:
        return Check::Year;
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        return Check::Fraction;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
        return Check::Date;
      case MYSQL_TYPE_GEOMETRY:
        return Check::Geometry;
      default:
        return Check::None;
    }
  }

  static bool allDigits(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  }

  // Checks (and for a whole real, rewrites) value `v` of column i.
  bool checkValue(std::size_t i, const Cell& cell, std::string& v) {
    if ((checks_[i] == Check::Date || (checks_[i] == Check::Fraction && !utc_[i])) &&
        cell.kind == ValueKind::Text && hasOffset(v, checks_[i] == Check::Date))
      return fail(i, "\"" + v + "\" has a UTC offset, which a " +
                         (checks_[i] == Check::Date ? "date" : "time") + " column cannot keep");
    if (checks_[i] == Check::Date) return true;
    if (checks_[i] == Check::Fraction) {
      std::size_t colon = v.rfind(':'), dot = v.rfind('.');
      if (colon == std::string::npos || dot == std::string::npos || dot < colon) return true;
      std::size_t end = v.find_first_not_of("0123456789", dot + 1);
      std::string_view frac(v.data() + dot + 1,
                            (end == std::string::npos ? v.size() : end) - dot - 1);
      std::size_t keep = static_cast<std::size_t>(fraction_[i]);
      if (frac.size() > keep && frac.find_first_not_of('0', keep) != std::string_view::npos)
        return fail(i, "\"" + v + "\" has more fractional digits than the column's " +
                           std::to_string(keep));
      return true;
    }
    if (cell.kind == ValueKind::Real) {
      if (cell.d != std::floor(cell.d)) return fail(i, v + " is not an integer");
      // A whole double prints exactly as digits (beyond a bigint the server refuses it).
      if (std::fabs(cell.d) < 1e20) {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%.0f", cell.d);
        v = digits;
      }
    } else if (cell.kind == ValueKind::Text && !allDigits(v)) {
      return fail(i, "\"" + v + "\" is not an integer");
    }
    if (checks_[i] == Check::Year) {
      std::int64_t y = 0;
      parseInt64(v, y);
      if (y == 0) {
        v = "0000";  // "0" would be read as 2000
      } else if (y > 0 && y < 100) {
        return fail(i, v + " is not a year of four digits (MariaDB reads it as " +
                           std::to_string(y < 70 ? 2000 + y : 1900 + y) + ")");
      }
    }
    return true;
  }

  // A date ("2024-01-01+02") or time ("10:00:00-05:30", "10:00Z") text followed by an offset.
  static bool hasOffset(std::string_view v, bool date) {
    std::size_t at = 10;
    if (!date) {
      at = !v.empty() && v[0] == '-' ? 1 : 0;
      at = v.find_first_not_of("0123456789:. ", at);
    }
    return at < v.size() && (v[at] == '+' || v[at] == '-' || v[at] == 'Z' || v[at] == 'z');
  }

  // A geometry value as MariaDB's stored form: EWKB or WKB bytes, or their "\x" hex text.
  bool geometryValue(std::size_t i, const Cell& cell, std::string_view bytes, std::string& v) {
    std::string_view wkb = bytes;
    if (cell.kind == ValueKind::Text) {
      if (!decodeHexBytes(bytes, hex_))
        return fail(i, "a geometry takes WKB, not the text \"" + std::string(bytes.substr(0, 40)) +
                           (bytes.size() > 40 ? "..." : "") + "\"");
      wkb = hex_;
    }
    std::string why;
    if (!ewkbToMariaGeometry(wkb, v, why)) return fail(i, "not valid WKB: " + why);
    return true;
  }

  // Row r as LOAD DATA text (tab between fields, \N for NULL, backslash escapes), and each
  // value's plain text for the INSERT path.
  bool encodeRow(const RowBatch& batch, std::size_t r) {
    const Cell* cells = batch.row(r);
    for (std::size_t i = 0; i < colNames_.size(); ++i) {
      if (i) buf_ += '\t';
      const Cell& cell = cells[sourceIndex_[i]];
      std::string& v = scratch_;
      v.clear();
      switch (cell.kind) {
        case ValueKind::Null:
          buf_ += "\\N";
          continue;
        case ValueKind::Int:
        case ValueKind::Bool:
          appendInt(v, cell.i);
          break;
        case ValueKind::Real:
          if (cell.d != cell.d || cell.d - cell.d != 0)
            return fail(
                i, "MariaDB cannot store the value " + std::string(cell.d != cell.d ? "NaN"
                                                                   : cell.d > 0     ? "Infinity"
                                                                                    : "-Infinity"));
          appendDouble(v, cell.d);
          break;
        case ValueKind::Text:
        case ValueKind::Blob:
          if (checks_[i] == Check::Geometry) {
            if (!geometryValue(i, cell, batch.bytes(cell), v)) return false;
            appendEscaped(v);
            continue;
          }
          if (!utc_[i] && (checks_[i] == Check::None || cell.kind == ValueKind::Blob)) {
            appendEscaped(batch.bytes(cell));
            continue;
          }
          v.assign(batch.bytes(cell));
          if (utc_[i] && cell.kind == ValueKind::Text) {
            std::string utc;
            if (timestampToUtc(v, utc)) v = std::move(utc);
          }
          break;
      }
      if (checks_[i] != Check::None && checks_[i] != Check::Geometry &&
          cell.kind != ValueKind::Blob && !checkValue(i, cell, v))
        return false;
      appendEscaped(v);
    }
    buf_ += '\n';
    return true;
  }

  // Appends `v` with LOAD DATA's escapes: runs without a special byte go in whole.
  void appendEscaped(std::string_view v) {
    std::size_t run = 0;
    for (std::size_t k = 0; k < v.size(); ++k) {
      const char ch = v[k];
      const char* esc = ch == '\\'   ? "\\\\"
                        : ch == '\t' ? "\\t"
                        : ch == '\n' ? "\\n"
                        : ch == '\r' ? "\\r"
                        : ch == '\0' ? "\\0"
                                     : nullptr;
      if (!esc) continue;
      buf_.append(v.data() + run, k - run);
      buf_.append(esc, 2);
      run = k + 1;
    }
    buf_.append(v.data() + run, v.size() - run);
  }

  // Reads back the plain value of field `col` of encoded row i (undoing the escapes).
  bool fieldOf(std::size_t i, std::size_t col, std::string& out) {
    std::size_t at = i == 0 ? 0 : rowEnd_[i - 1];
    std::size_t end = rowEnd_[i] - 1;
    for (std::size_t k = 0; k < col; ++k) at = buf_.find('\t', at) + 1;
    std::size_t stop = std::min(buf_.find('\t', at), end);
    std::string_view f(buf_.data() + at, stop - at);
    if (f == "\\N") return false;
    out.clear();
    for (std::size_t k = 0; k < f.size(); ++k) {
      if (f[k] != '\\' || k + 1 == f.size()) {
        out += f[k];
        continue;
      }
      char e = f[++k];
      out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == '0' ? '\0' : e;
    }
    return true;
  }

  // Encodes the next row of the batch being written into buf_; a value the destination
  // cannot take rejects its row here.
  void encodeNext() {
    const std::size_t r = from_ + rowEnd_.size();
    const std::size_t start = buf_.size();
    if (!encodeRow(*batch_, r)) {
      buf_.resize(start);
      bad_[rowEnd_.size()] = 1;
      sink_->rowRejected(*batch_, r, rowKey_, error_);
    }
    rowEnd_.push_back(buf_.size());
  }

  // The LOAD DATA file: the batch's rows, encoded as the server reads them.
  struct Feed {
    MariaWriter* w;
    std::size_t at;
  };

  static int feedInit(void** ptr, const char*, void* user) {
    *ptr = user;
    return 0;
  }
  static int feedRead(void* ptr, char* buf, unsigned int size) {
    auto* f = static_cast<Feed*>(ptr);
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
    Feed feed{this, 0};
    mysql_set_local_infile_handler(c_, feedInit, feedRead, feedEnd, feedError, &feed);
    exec(c_, "SAVEPOINT orv5_rows");
    bool ok = mysql_real_query(c_, loadSql_.data(), loadSql_.size()) == 0;
    unsigned err = ok ? 0 : mysql_errno(c_);
    std::string msg = ok ? "" : errorText(c_);
    // A statement refused before it read its file leaves rows to encode.
    while (rowEnd_.size() < bad_.size()) encodeNext();
    good = std::count(bad_.begin(), bad_.end(), 0);
    if (ok && feed.at == buf_.size() &&
        mysql_affected_rows(c_) == static_cast<my_ulonglong>(good) &&
        mysql_warning_count(c_) == 0) {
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

  // Rows [a, b) as multi-row prepared INSERTs; a refused one is found by halving.
  std::int64_t insert(std::size_t a, std::size_t b, RowErrorSink& sink) {
    std::int64_t good = 0;
    for (std::size_t i = a; i < b; ++i) good += bad_[i] ? 0 : 1;
    if (good == 0) return 0;
    // A statement takes at most 65535 parameters.
    const std::size_t cols = std::max<std::size_t>(1, colNames_.size());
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
      for (std::size_t c = 0; c < colNames_.size(); ++c) {
        texts.emplace_back();
        nulls.push_back(fieldOf(i, c, texts.back()) ? 0 : 1);
      }
    }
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
    bool ok = mysql_stmt_bind_param(st, binds.data()) == 0 && mysql_stmt_execute(st) == 0;
    // Strict mode still only notes some changes (a decimal rounded to its scale): a row
    // that draws any warning is refused with its text.
    if (ok && mysql_warning_count(c_) == 0) {
      exec(c_, "RELEASE SAVEPOINT orv5_rows");
      return good;
    }
    unsigned err = ok ? 1265 : mysql_stmt_errno(st);
    std::string msg = ok ? firstWarning() : mysql_stmt_error(st);
    if (connectionLost(err))
      throw std::runtime_error("Connection to the destination was lost: " + msg);
    exec(c_, "ROLLBACK TO SAVEPOINT orv5_rows");
    if (!rowError(err)) throw std::runtime_error("Writing rows failed: " + msg);
    if (good == 1) {
      for (std::size_t i = a; i < b; ++i)
        if (!bad_[i]) sink.rowRejected(*batch_, from_ + i, rowKey_, withColumn(msg, colNames_));
      return 0;
    }
    std::size_t mid = a + (b - a) / 2;
    return insert(a, mid, sink) + insert(mid, b, sink);
  }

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
  std::vector<std::string> colNames_;
  std::vector<std::size_t> sourceIndex_;  // the source column of each written column
  std::vector<bool> utc_;                 // a datetime or timestamp column
  std::vector<Check> checks_;
  std::vector<int> fraction_;  // fractional second digits of a temporal column
  std::string buf_, scratch_, hex_, error_;
  std::vector<std::size_t> rowEnd_;
  std::vector<char> bad_;
  const RowBatch* batch_ = nullptr;  // the batch being written, its first row, the sink
  std::size_t from_ = 0;
  RowErrorSink* sink_ = nullptr;
  bool useLoad_ = true;
  bool dirty_ = false, committed_ = false, dropped_ = false;
};

}  // namespace

std::unique_ptr<RowWriter> openMariaWriter(MYSQL* c, const std::string& tableName,
                                           const std::vector<Column>& sourceColumns,
                                           const WriteOptions& options, bool unquoted,
                                           std::vector<PendingKey>& foreignKeys) {
  return std::make_unique<MariaWriter>(c, tableName, sourceColumns, options, unquoted, foreignKeys);
}

}  // namespace orv::pump
