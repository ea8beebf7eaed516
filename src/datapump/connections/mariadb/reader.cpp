// Reading a MariaDB table or query: streamed unbuffered through a prepared statement (binary
// protocol) inside a read-only snapshot.
#include "datapump/connections/mariadb/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "datapump/connections/geometry.h"
#include "datapump/connections/mariadb/charsets.h"
#include "datapump/connections/mariadb/schema.h"
#include "datapump/connections/mariadb/sql.h"
#include "datapump/connections/mariadb/types.h"
#include "datapump/connections/names.h"
#include "datapump/connections/schema_text.h"

namespace orv::pump {
namespace {

class MariaReader : public RowReader {
 public:
  MariaReader(MYSQL* c, const std::string& sourceName, bool unquoted) : c_(c) {
    bool fromQuery = isQuery(sourceName);
    what_ = std::string(fromQuery ? "Source query \"" : "Source table \"") + sourceName + "\"";
    sql_ =
        fromQuery ? trimQuery(sourceName) : "SELECT * FROM " + qualifiedName(sourceName, unquoted);
    try {
      // One snapshot for the whole read; a source is only read.
      exec(c_, "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
      inTxn_ = true;
      // The columns, from the prepared statement, without running it.
      Statement guard = storage::mariadb::newStatement(c_);
      MYSQL_STMT* st = guard.get();
      if (mysql_stmt_prepare(st, sql_.data(), sql_.size()) != 0)
        throw std::runtime_error(mysql_stmt_error(st));
      Result r(mysql_stmt_result_metadata(st));
      if (!r) throw std::runtime_error("the statement returns no rows");
      describe(r.get());
      if (!fromQuery) {
        table_ = qualifiedName(sourceName, unquoted);
        std::vector<std::string> parts = splitQualifiedName(sourceName);
        readSchema(parts.size() > 1 ? parts[parts.size() - 2] : "", parts.back());
        rowKey_ = RowKey(columns_, hasSchema_ ? &schema_ : nullptr);
        selectList_ = selectList();
        if (selectList_ != "*") sql_ = "SELECT " + selectList_ + " FROM " + table_;
      }
    } catch (const std::exception& e) {
      finish();
      throw std::runtime_error(what_ + " cannot be read: " + e.what());
    }
  }

  ~MariaReader() override { finish(true); }

  const std::vector<Column>& columns() const override { return columns_; }
  const TableSchema* schema() const override { return hasSchema_ ? &schema_ : nullptr; }
  std::int64_t rowEstimate() const override { return estimate_; }

  bool readInKeyOrder(const std::vector<std::int64_t>& after) override {
    if (table_.empty() || schema_.primaryKey.empty() || started_) return false;
    sql_ = "SELECT " + selectList_ + " FROM " + table_ + keyOrderClause(schema_.primaryKey, after);
    return true;
  }

  bool next(RowBatch& batch) override {
    if (!started_) {
      started_ = true;
      start();
    }
    if (!st_) return false;
    const std::size_t n = columns_.size();
    std::string why;
    while (!batch.full()) {
      int rc = mysql_stmt_fetch(st_.get());
      if (rc == MYSQL_NO_DATA) {
        finish();
        return false;
      }
      if (rc == MYSQL_DATA_TRUNCATED) {
        fetchLongValues();
      } else if (rc != 0) {
        std::string msg = mysql_stmt_error(st_.get());
        finish();
        throw std::runtime_error("Reading source row " + std::to_string(rowNo_ + 1) +
                                 " failed: " + msg);
      }
      Cell* cells = batch.addRow(++rowNo_);
      std::size_t badColumn = n;
      std::string refusal;
      auto refuse = [&](std::size_t i) {
        if (badColumn < n) return;
        badColumn = i;
        refusal = "column \"" + columns_[i].name + "\": " + why;
      };
      for (std::size_t i = 0; i < n; ++i) {
        Slot& s = slots_[i];
        if (s.null) continue;
        Cell& cell = cells[i];
        switch (kinds_[i]) {
          case Kind::Int:
            cell.kind = ValueKind::Int;
            cell.i = s.i;
            break;
          case Kind::Bits:
            // The bits come as big-endian bytes.
            s.u = 0;
            for (unsigned long k = 0; k < s.len; ++k)
              s.u = s.u << 8 | static_cast<unsigned char>(s.buf[k]);
            [[fallthrough]];
          case Kind::UInt:
            if (s.u <= static_cast<std::uint64_t>(INT64_MAX)) {
              cell.kind = ValueKind::Int;
              cell.i = static_cast<std::int64_t>(s.u);
            } else {
              char digits[24];
              int len = std::snprintf(digits, sizeof digits, "%llu",
                                      static_cast<unsigned long long>(s.u));
              batch.setBytes(cell, ValueKind::Text, digits, static_cast<std::size_t>(len));
            }
            break;
          case Kind::Double:
            cell.kind = ValueKind::Real;
            cell.d = s.d;
            break;
          case Kind::Float: {
            // The float as the shortest text that reads back as it, taken as a double: 1.1,
            // as the server shows it, not 1.100000023841858.
            char text[32];
            auto r = std::to_chars(text, text + sizeof text, s.f);
            cell.kind = ValueKind::Real;
            parseDouble(std::string_view(text, static_cast<std::size_t>(r.ptr - text)), cell.d);
            break;
          }
          case Kind::Blob:
            batch.setBytes(cell, ValueKind::Blob, s.buf.data(), s.len);
            break;
          case Kind::Utc: {
            // The session's time zone is UTC; the offset makes the text a timestamptz. A zero
            // date is no moment in any zone and stays as it is.
            const bool zero = s.len >= 10 && std::memcmp(s.buf.data(), "0000-00-00", 10) == 0;
            char* p = batch.reserveBytes(cell, ValueKind::Text, s.len + (zero ? 0 : 3));
            std::memcpy(p, s.buf.data(), s.len);
            if (!zero) std::memcpy(p + s.len, "+00", 3);
            break;
          }
          case Kind::Geometry:
            if (!mariaGeometryToEwkb(std::string_view(s.buf.data(), s.len), scratch_, why)) {
              refuse(i);
              break;
            }
            batch.setBytes(cell, ValueKind::Blob, scratch_.data(), scratch_.size());
            break;
          case Kind::Recode:
            if (!recoders_[i]->convert(std::string_view(s.buf.data(), s.len), scratch_, why)) {
              refuse(i);
              break;
            }
            batch.setBytes(cell, ValueKind::Text, scratch_.data(), scratch_.size());
            break;
          case Kind::Text:
            batch.setBytes(cell, ValueKind::Text, s.buf.data(), s.len);
            break;
        }
      }
      if (badColumn < n) {
        // The other columns were read on, so that the key can name the row.
        std::string key = rowKey_.text(batch, batch.rows() - 1);
        batch.dropLastRow();
        batch.readErrors.push_back({rowNo_, std::move(refusal), std::move(key)});
      }
    }
    return true;
  }

 private:
  // How a column is fetched: numbers in binary, everything else as the text the client
  // library makes of it (decimals, dates and times as the server writes them).
  enum class Kind : std::uint8_t {
    Int,
    UInt,
    Bits,
    Double,
    Float,
    Blob,
    Geometry,
    Utc,
    Recode,
    Text
  };

  struct Slot {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    float f = 0;
    std::vector<char> buf;
    unsigned long len = 0;
    my_bool null = 0;
    my_bool error = 0;
  };

  // Runs the statement with the binary protocol; rows are read from the server as they are
  // fetched (no mysql_stmt_store_result), so nothing is held but the batch.
  void start() {
    st_.reset(mysql_stmt_init(c_));
    if (!st_) throw std::runtime_error(what_ + " cannot be read: out of memory");
    std::string msg;
    if (mysql_stmt_prepare(st_.get(), sql_.data(), sql_.size()) != 0 ||
        mysql_stmt_execute(st_.get()) != 0)
      msg = mysql_stmt_error(st_.get());
    else if (mysql_stmt_field_count(st_.get()) != columns_.size())
      msg = "its columns changed while it was read";
    if (msg.empty()) {
      binds_.assign(columns_.size(), MYSQL_BIND{});
      slots_.assign(columns_.size(), Slot{});
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        MYSQL_BIND& b = binds_[i];
        Slot& s = slots_[i];
        b.is_null = &s.null;
        b.error = &s.error;
        b.length = &s.len;
        switch (kinds_[i]) {
          case Kind::Int:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &s.i;
            break;
          case Kind::UInt:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.is_unsigned = 1;
            b.buffer = &s.u;
            break;
          case Kind::Double:
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &s.d;
            break;
          case Kind::Float:
            b.buffer_type = MYSQL_TYPE_FLOAT;
            b.buffer = &s.f;
            break;
          default:
            // Room for a short value; a longer one is fetched on its own and grows it.
            s.buf.resize(std::clamp<std::size_t>(byteLength_[i] + 1, 64, 64 * 1024));
            b.buffer_type =
                kinds_[i] == Kind::Text || kinds_[i] == Kind::Utc || kinds_[i] == Kind::Recode
                    ? MYSQL_TYPE_STRING
                    : MYSQL_TYPE_BLOB;
            b.buffer = s.buf.data();
            b.buffer_length = s.buf.size();
            break;
        }
      }
      if (mysql_stmt_bind_result(st_.get(), binds_.data()) != 0) msg = mysql_stmt_error(st_.get());
    }
    if (!msg.empty()) {
      finish();
      throw std::runtime_error(what_ + " cannot be read: " + msg);
    }
  }

  // After a fetch that reported truncation: the values longer than their buffer, whole.
  void fetchLongValues() {
    bool grown = false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.null || s.buf.empty() || s.len <= s.buf.size()) continue;
      s.buf.resize(s.len);
      binds_[i].buffer = s.buf.data();
      binds_[i].buffer_length = s.buf.size();
      if (mysql_stmt_fetch_column(st_.get(), &binds_[i], static_cast<unsigned>(i), 0) != 0)
        throw std::runtime_error("Reading source row " + std::to_string(rowNo_ + 1) +
                                 " failed: " + mysql_stmt_error(st_.get()));
      grown = true;
    }
    if (grown) mysql_stmt_bind_result(st_.get(), binds_.data());
  }

  void describe(MYSQL_RES* r) {
    unsigned n = mysql_num_fields(r);
    MYSQL_FIELD* fields = mysql_fetch_fields(r);
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      Column col;
      col.name.assign(f.name, f.name_length);
      typeFromField(f, col);
      col.declType = columnTypeName(col.type);
      Kind k = Kind::Text;
      if (f.type == MYSQL_TYPE_BIT)
        k = Kind::Bits;
      else if (f.type == MYSQL_TYPE_LONGLONG && (f.flags & UNSIGNED_FLAG))
        k = Kind::UInt;
      else if (col.type == ColumnType::Int)
        k = Kind::Int;
      else if (f.type == MYSQL_TYPE_FLOAT)
        k = Kind::Float;
      else if (col.type == ColumnType::Real)
        k = Kind::Double;
      else if (col.spatial)
        k = Kind::Geometry;
      else if (col.type == ColumnType::Blob)
        k = Kind::Blob;
      else if (col.type == ColumnType::TimestampTz)
        k = Kind::Utc;
      kinds_.push_back(k);
      byteLength_.push_back(f.length);
      columns_.push_back(std::move(col));
    }
  }

  // Column details, keys, indexes and foreign keys from information_schema; a column in a
  // character set other than UTF-8 is read as its bytes and recoded.
  void readSchema(const std::string& schemaName, const std::string& table) {
    SourceTable t = readSourceTable(c_, schemaName, table, columns_);
    if (!t.found) return;
    hasSchema_ = true;
    schema_ = std::move(t.schema);
    estimate_ = t.estimate;
    recoders_.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i)
      if (columns_[i].type == ColumnType::Text && kinds_[i] == Kind::Text &&
          !Recoder::isUtf8(t.charsets[i])) {
        kinds_[i] = Kind::Recode;
        recoders_[i] = std::make_unique<Recoder>(t.charsets[i]);
      }
  }

  // The columns in order, a column to recode as its bytes: "*" when there is none.
  std::string selectList() const {
    if (std::find(kinds_.begin(), kinds_.end(), Kind::Recode) == kinds_.end()) return "*";
    std::string list;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const std::string name = quoteIdent(columns_[i].name);
      list += (i ? ", " : "") +
              (kinds_[i] == Kind::Recode ? "CAST(" + name + " AS BINARY) AS " + name : name);
    }
    return list;
  }

  // `early`: the rows are left unread (the run failed or was cancelled).
  void finish(bool early = false) {
    if (st_) {
      // Closing a statement with rows still coming reads all that the server still sends;
      // a source left part-way has its connection cut instead, which ends the read at once.
      if (early) mariadb_cancel(c_);
      st_.reset();
    }
    if (inTxn_) {
      inTxn_ = false;
      mysql_rollback(c_);
    }
  }

  MYSQL* c_;
  std::string sql_, what_, table_;
  std::vector<Column> columns_;
  std::vector<Kind> kinds_;
  TableSchema schema_;
  bool hasSchema_ = false;
  RowKey rowKey_;  // names the rows refused while reading
  std::int64_t estimate_ = -1;
  std::int64_t rowNo_ = 0;
  bool started_ = false;
  bool inTxn_ = false;
  Statement st_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<Slot> slots_;
  std::vector<unsigned long> byteLength_;           // of each column, as the protocol gives it
  std::vector<std::unique_ptr<Recoder>> recoders_;  // of each Kind::Recode column
  std::string selectList_ = "*";
  std::string scratch_;
};

}  // namespace

std::unique_ptr<RowReader> openMariaReader(MYSQL* c, const std::string& sourceName, bool unquoted) {
  return std::make_unique<MariaReader>(c, sourceName, unquoted);
}

}  // namespace orv::pump
