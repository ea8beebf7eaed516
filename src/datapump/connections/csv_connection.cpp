// CSV connections: the database setting names a directory, a table is the file <name>.csv in it.
// Files are RFC 4180 with a header line of column names; as in PostgreSQL's CSV format
// an unquoted empty field is NULL and a quoted one ("") the empty text. Binary values are
// written as \x and hex digits, numbers in the shortest form that reads back exactly.
//
// A load is transactional in the way a file can be: rows are appended from a buffer,
// a commit flushes them, a rollback cuts the file back to its committed length, and a
// new or emptied file is written under a temporary name until its first commit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/text_codecs.h"
#include "datapump/connections/connection.h"
#include "datapump/connections/names.h"

namespace orv::pump {
namespace {

// The message is copied into a string at once because strerror may reuse its buffer on a later
// call.
std::string sysError() {
  return std::strerror(errno);
}

// Sole owner of a descriptor, where -1 stands for none. Copying is deleted because two owners
// would close the same number twice, and the second close could hit an unrelated file opened in
// between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads records one at a time from a file descriptor through a large buffer.
class CsvParser {
 public:
  // The descriptor is borrowed, so its owner must outlive the parser. The parser reads ahead by up
  // to 1 MiB, so nothing else should read from the same descriptor meanwhile.
  explicit CsvParser(int fd) : fd_(fd), buf_(std::size_t{1} << 20, '\0') {}

  // Calls field(bytes, quoted) for each field of the next record; returns false at the end
  // of the file. `line` is the line the record began on.
  template <typename F>
  bool readRecord(F&& field, std::int64_t& line) {
    // End of file counts only before a record's first byte. Thus "a\n" and "a" both give one
    // record, and a final newline adds no empty one.
    int c = get();
    if (c == kEof) return false;
    line = line_;
    while (true) {
      field_.clear();
      bool quoted = false;
      if (c == '"') {
        quoted = true;
        while (true) {
          c = get();
          if (c == kEof)
            throw std::runtime_error("Quoted field opened on line " + std::to_string(line) +
                                     " is never closed");
          if (c == '"') {
            // A quote inside a quoted field is decided by the byte after it: a second quote stands
            // for one literal quote, anything else ends the field. The input "a""b" therefore
            // yields a"b.
            c = get();
            if (c != '"') break;
          } else if (c == '\n') {
            ++line_;
          }
          field_ += static_cast<char>(c);
        }
        // Be lenient with text after a closing quote: keep it as part of the value.
        while (c != ',' && c != '\n' && c != '\r' && c != kEof) {
          field_ += static_cast<char>(c);
          c = get();
        }
      } else {
        while (c != ',' && c != '\n' && c != '\r' && c != kEof) {
          // Unquoted runs are copied in one step rather than a byte at a time.
          const char* start = buf_.data() + pos_ - 1;
          // c has already been taken from the buffer, so the run starts one byte before pos_. It
          // ends at a delimiter or at the end of the buffered data; in the latter case the
          // following get() refills and the loop appends the rest to the same field_.
          const char* end = buf_.data() + len_;
          const char* p = start;
          while (p < end && *p != ',' && *p != '\n' && *p != '\r') ++p;
          field_.append(start, p);
          pos_ = static_cast<std::size_t>(p - buf_.data());
          c = get();
        }
      }
      // The view points into field_, which the next field overwrites, so the callback must copy
      // what it wants to keep.
      field(std::string_view(field_), quoted);
      if (c == ',') {
        // Going round again even when the record ends right after the comma is what makes "a," two
        // fields, the second one empty.
        c = get();
        continue;
      }
      if (c == '\r') {
        // CR LF, LF and a lone CR all end a record. After a lone CR the byte just read belongs to
        // the next record and is put back; get() has just advanced pos_, so stepping back one is
        // within the buffer even after a refill.
        c = get();
        if (c != '\n' && c != kEof) --pos_;
      }
      ++line_;
      return true;
    }
  }

 private:
  static constexpr int kEof = -1;

  int get() {
    if (pos_ == len_) {
      ssize_t n;
      do n = ::read(fd_, buf_.data(), buf_.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) throw std::runtime_error("Reading CSV file failed: " + sysError());
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      if (n == 0) return kEof;
      // A UTF-8 byte order mark is skipped only at the start of the file; left in, it would become
      // part of the first column's name. If the mark was all that was read, the recursive call
      // fetches more.
      if (first_) {
        first_ = false;
        if (len_ >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
        if (pos_ == len_) return get();
      }
    }
    // Without the unsigned cast a byte 0xFF could turn into -1 and be taken for kEof.
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  int fd_;
  std::string buf_;
  std::string field_;
  std::size_t pos_ = 0, len_ = 0;
  std::int64_t line_ = 1;
  bool first_ = true;
};

// Maps a table name to its file, so "orders" in directory d becomes d/orders.csv. Reader and
// writer both go through here and so refuse the same names. The length 3 given to the string
// constructor keeps the NUL in the set of refused characters; a NUL in a name would cut the path
// short at c_str().
std::string tablePath(const std::string& dir, const std::string& name) {
  if (isQuery(name))
    throw std::runtime_error("A CSV connection reads whole files; \"" + name +
                             "\" looks like a query");
  if (name.empty() || name[0] == '.' ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw std::runtime_error(
        "\"" + name +
        "\" is not a usable CSV table name (it must be a plain file name without path separators)");
  return dir + "/" + name + ".csv";
}

std::vector<std::string> readHeader(CsvParser& parser, const std::string& path) {
  std::vector<std::string> names;
  std::int64_t line = 0;
  if (!parser.readRecord([&](std::string_view f, bool) { names.emplace_back(f); }, line))
    throw std::runtime_error("CSV file \"" + path +
                             "\" is empty; its first line must name the columns");
  return names;
}

// Opening reads the header at once, so columns() is complete before the first next(). CSV carries
// no types, hence each column is Text. fd_ is declared before parser_ so that the parser, which
// borrows the descriptor, is destroyed first.
class CsvReader : public RowReader {
 public:
  CsvReader(const std::string& dir, const std::string& name) : path_(tablePath(dir, name)) {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_.get() < 0)
      throw std::runtime_error("Source table \"" + name + "\" cannot be read: file \"" + path_ +
                               "\": " + sysError());
    parser_ = std::make_unique<CsvParser>(fd_.get());
    for (auto& n : readHeader(*parser_, path_)) {
      Column col;
      col.name = n;
      col.type = ColumnType::Text;
      col.declType = "csv";
      columns_.push_back(std::move(col));
    }
  }

  const std::vector<Column>& columns() const override { return columns_; }

  // Fills the batch until it is full or the file ends. A false result means the end was reached,
  // yet the batch may still hold rows added during that same call.
  bool next(RowBatch& batch) override {
    if (done_) return false;
    const std::size_t n = columns_.size();
    while (!batch.full()) {
      // The row is added before it is known whether a record follows, so both the end of the file
      // and a wrong field count have to drop it again. A dropped malformed record keeps its
      // number: if record 2 is bad, the next one is still row 3.
      Cell* cells = batch.addRow(++rowNo_);
      std::size_t count = 0;
      std::int64_t line = 0;
      bool more = parser_->readRecord(
          [&](std::string_view f, bool quoted) {
            // Surplus fields are counted but not stored, which keeps the write inside the row's n
            // cells while the error can report the true count. An unquoted empty field sets
            // nothing, and that is how NULL is passed on.
            if (count < n && (quoted || !f.empty()))
              batch.setBytes(cells[count], ValueKind::Text, f.data(), f.size());
            ++count;
          },
          line);
      if (!more) {
        batch.dropLastRow();
        done_ = true;
        return false;
      }
      if (count != n) {
        batch.dropLastRow();
        batch.readErrors.push_back({rowNo_,
                                    "line " + std::to_string(line) + " of \"" + path_ + "\" has " +
                                        std::to_string(count) + " fields where the header has " +
                                        std::to_string(n),
                                    {}});
      }
    }
    return true;
  }

 private:
  std::string path_;
  Fd fd_;
  std::unique_ptr<CsvParser> parser_;
  std::vector<Column> columns_;
  std::int64_t rowNo_ = 0;
  bool done_ = false;
};

bool needsQuotes(std::string_view v) {
  // An empty text must be quoted, because a bare empty field is read back as NULL.
  if (v.empty()) return true;
  for (char c : v)
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  return false;
}

void appendField(std::string& out, std::string_view v) {
  if (!needsQuotes(v)) {
    out.append(v);
    return;
  }
  out += '"';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Appends to an existing file or builds a new one beside it, depending on the state found at
// construction. Rows collect in out_, reach the file in flush() and count as kept only after
// commit(); the destructor rolls back whatever was not committed.
class CsvWriter : public RowWriter {
 public:
  CsvWriter(const std::string& dir, const std::string& name, const std::vector<Column>& source,
            const WriteOptions& options)
      : path_(tablePath(dir, name)), key_(options.rowKey) {
    struct stat st;
    bool exists = ::stat(path_.c_str(), &st) == 0;
    if (!exists && !options.createTables)
      throw std::runtime_error("Destination table \"" + name + "\" does not exist (no file \"" +
                               path_ + "\"); create it first or set the option CREATE_TABLES to 1");
    std::vector<std::string> header;
    // An existing file of zero bytes has no header to match against, so it takes the other branch
    // and is written like a new table, though createdTable_ stays false for it.
    if (exists && !options.emptyTables && st.st_size > 0) {
      Fd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.get() < 0) throw std::runtime_error("Cannot read \"" + path_ + "\": " + sysError());
      CsvParser parser(in.get());
      header = readHeader(parser, path_);
      char last = '\n';
      if (::pread(in.get(), &last, 1, st.st_size - 1) != 1) last = '\n';
      fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      if (fd_.get() < 0) throw std::runtime_error("Cannot write \"" + path_ + "\": " + sysError());
      committed_ = st.st_size;
      // If the file lacks a final newline, the first new row would be glued to the last old one,
      // "3,x" and "4,y" becoming "3,x4,y". The break goes through out_, so it is counted in
      // written_ and a rollback removes it too.
      if (last != '\n') out_ += "\r\n";
    } else {
      // Until its first commit a new or emptied table is a temporary file, so that a
      // failed load leaves the old file (or none) in place.
      tempPath_ = path_ + ".part";
      fd_.reset(
          ::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd_.get() < 0)
        throw std::runtime_error("Cannot create \"" + tempPath_ + "\": " + sysError());
      for (const auto& c : source) header.push_back(c.name);
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (i) out_ += ',';
        appendField(out_, header[i]);
      }
      out_ += "\r\n";
      createdTable_ = !exists;
    }
    try {
      auto map = matchColumns(source, header, name);
      header_ = header;
      // Turns the source-to-file mapping round so that write() can go through the columns in file
      // order. A file column that no source column feeds keeps -1 and gets an empty field, which
      // is NULL.
      destToSource_.assign(header.size(), -1);
      for (std::size_t i = 0; i < map.size(); ++i) destToSource_[map[i]] = static_cast<long>(i);
    } catch (...) {
      // A constructor that throws never has its destructor run, so the clean-up must be called
      // here.
      rollback();  // no temporary file left behind
      throw;
    }
  }

  ~CsvWriter() override { rollback(); }

  std::int64_t write(const RowBatch& batch, std::size_t from, std::size_t to,
                     RowErrorSink& sink) override {
    std::int64_t written = 0;
    for (std::size_t r = from; r < to; ++r) {
      const Cell* cells = batch.row(r);
      // flush() runs only between rows, so this offset stays valid for the whole row and a refused
      // value can be undone by cutting the buffer back to it. The other rows of the batch are
      // still written, and the returned count leaves refused ones out.
      const std::size_t rowStart = out_.size();
      bool refused = false;
      for (std::size_t j = 0; j < destToSource_.size() && !refused; ++j) {
        if (j) out_ += ',';
        if (destToSource_[j] < 0) continue;
        const Cell& cell = cells[destToSource_[j]];
        switch (cell.kind) {
          case ValueKind::Null:
            break;
          case ValueKind::Int:
            appendInt(out_, cell.i);
            break;
          case ValueKind::Real:
            appendDouble(out_, cell.d);
            break;
          case ValueKind::Bool:
            out_ += cell.i ? '1' : '0';
            break;
          case ValueKind::Text: {
            // A file of UTF-8 text holds nothing else: other bytes are a refused value,
            // not a file that no reader can take.
            std::string_view text = batch.bytes(cell);
            std::size_t bad = 0;
            if (!common::codec::isValidUtf8(text, &bad)) {
              char byte[8];
              std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
              sink.rowRejected(batch, r, key_,
                               "column \"" + header_[j] + "\": text is not valid UTF-8 (byte " +
                                   byte + " at offset " + std::to_string(bad) + ")");
              refused = true;
              break;
            }
            appendField(out_, text);
            break;
          }
          case ValueKind::Blob:
            appendHex(out_, batch.bytes(cell));
            break;
        }
      }
      if (refused) {
        out_.resize(rowStart);
        continue;
      }
      out_ += "\r\n";
      ++written;
      // Flushing here only limits memory. The rows are in the file but remain uncommitted, and a
      // rollback still removes them.
      if (out_.size() >= kFlushBytes) flush();
    }
    return written;
  }

  void commit() override {
    if (fd_.get() < 0) return;
    flush();
    // The first commit renames the finished file over the target, replacing an old one in a single
    // step. The open descriptor follows the file through the rename, so later rows go to the same
    // file, and with tempPath_ empty a later rollback truncates instead of deleting.
    if (!tempPath_.empty()) {
      if (::rename(tempPath_.c_str(), path_.c_str()) != 0)
        throw std::runtime_error("Cannot move \"" + tempPath_ + "\" to \"" + path_ +
                                 "\": " + sysError());
      tempPath_.clear();
    }
    committed_ = written_ + committed_;
    written_ = 0;
  }

  // Ends the writer's work: the descriptor is closed, so a second call, including the one from the
  // destructor, returns at once. After a commit with nothing written since, it merely drops the
  // buffer and closes.
  void rollback() override {
    if (fd_.get() < 0) return;
    out_.clear();
    if (!tempPath_.empty()) {
      ::unlink(tempPath_.c_str());
      tempPath_.clear();
    } else if (written_ > 0) {
      if (::ftruncate(fd_.get(), committed_) != 0) {
        // Nothing more can be done here; the committed part is intact either way.
      }
    }
    written_ = 0;
    fd_.close();
  }

 private:
  static constexpr std::size_t kFlushBytes = 1 << 20;

  void flush() {
    const char* p = out_.data();
    std::size_t left = out_.size();
    while (left > 0) {
      ssize_t n = ::write(fd_.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("Writing \"" + path_ + "\" failed: " + sysError());
      p += n;
      left -= static_cast<std::size_t>(n);
      // Counted per write call, so when a later call fails, written_ still shows that the file has
      // grown and rollback() cuts it back.
      written_ += n;
    }
    out_.clear();
  }

  std::string path_;
  std::string tempPath_;
  Fd fd_;
  std::string out_;
  std::vector<long> destToSource_;
  std::vector<std::string> header_;  // the file's column names
  RowKey key_;
  off_t committed_ = 0;  // file length after the last commit (appending to an existing file)
  off_t written_ = 0;    // bytes written since
};

class CsvConnection : public Connection {
 public:
  std::string description() const override {
    return "CSV directory \"" + settings_.database + "\"";
  }

  // Only checks that the directory exists and sets a flag; no handle is held. Each reader and
  // writer opens its own file, and so several can work from one connection.
  void connect() override {
    if (settings_.database.empty())
      throw std::runtime_error("No CSV directory given (set SRC_CONNECT or DEST_CONNECT)");
    struct stat st;
    if (::stat(settings_.database.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw std::runtime_error("CSV directory \"" + settings_.database + "\" does not exist");
    connected_ = true;
  }
  void disconnect() override { connected_ = false; }
  bool connected() const override { return connected_; }

  std::unique_ptr<RowReader> openReader(const std::string& sourceName,
                                        const ReadOptions& /*options*/) override {
    check();
    return std::make_unique<CsvReader>(settings_.database, sourceName);
  }

  std::unique_ptr<RowWriter> openWriter(const std::string& tableName,
                                        const std::vector<Column>& sourceColumns,
                                        const WriteOptions& options) override {
    check();
    if (options.onConflict != OnConflict::Error)
      throw std::runtime_error("ON_CONFLICT " + std::string(onConflictName(options.onConflict)) +
                               " needs a destination table with a primary key; \"" + tableName +
                               ".csv\" is a file without keys");
    return std::make_unique<CsvWriter>(settings_.database, tableName, sourceColumns, options);
  }

  // The copy takes the settings but not the open state, so connect() must be called on it before
  // use.
  std::unique_ptr<Connection> newLike() const override {
    auto c = std::make_unique<CsvConnection>();
    c->settings_ = settings_;
    return c;
  }

  // Every regular file named <table>.csv; files have no foreign keys.
  std::vector<TableRef> listTables(const std::string& schema) override {
    check();
    if (!schema.empty())
      throw std::runtime_error("A CSV directory has no schemas; use \"*\" for all its files");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(settings_.database.c_str()), ::closedir);
    if (!dir)
      throw std::runtime_error("CSV directory \"" + settings_.database + "\": " + sysError());
    std::vector<TableRef> tables;
    while (dirent* e = ::readdir(dir.get())) {
      std::string name = e->d_name;
      // Needing more than four characters rules out a bare ".csv". The suffix match is
      // case-sensitive and also leaves out unfinished "orders.csv.part" files.
      if (name.size() <= 4 || name[0] == '.' || name.compare(name.size() - 4, 4, ".csv") != 0)
        continue;
      struct stat st;
      if (::stat((settings_.database + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        continue;
      // "orders.csv" is listed as "orders", the form tablePath() expects back. The last value is
      // the file's size in bytes, not a number of rows.
      tables.push_back(
          {name.substr(0, name.size() - 4), {}, static_cast<std::int64_t>(st.st_size)});
    }
    // readdir gives no particular order, so sorting makes the list the same on each run.
    std::sort(tables.begin(), tables.end(),
              [](const TableRef& a, const TableRef& b) { return a.name < b.name; });
    return tables;
  }

 private:
  void check() const {
    if (!connected_) throw std::runtime_error("Connection to " + description() + " is not open");
  }
  bool connected_ = false;
};

}  // namespace

std::unique_ptr<Connection> makeCsvConnection() {
  return std::make_unique<CsvConnection>();
}

}  // namespace orv::pump
