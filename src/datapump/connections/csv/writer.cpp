/*
 * Turns batches of rows into CSV text in a buffer and moves that buffer to disk, either onto the
 * end of an existing file or into a temporary one. The constructor picks between the two and maps
 * the file's columns to the source's; write then fills the buffer. Two byte counts tie the rest
 * together: flush raises written_, commit folds it into committed_, and rollback cuts an appended
 * file back to committed_. Rollback also closes the descriptor, which ends the writer's use.
 */
#include "datapump/connections/csv/writer.h"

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
#include "datapump/connections/csv/files.h"
#include "datapump/connections/names.h"

namespace orv::pump {

namespace {

// An empty text is quoted so that it differs from a null, which write leaves as nothing between
// the commas. CsvReader tells the two apart in the same way.
bool needsQuotes(std::string_view v) {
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
    // A quote inside the value is doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

class CsvWriter : public RowWriter {
 public:
  WriteReport& report() override { return report_; }
  CsvWriter(const std::string& dir, const std::string& name, const std::vector<Column>& source,
            const WriteOptions& options)
      : path_(tablePath(dir, name)), key_(options.rowKey) {
    struct stat st;
    bool exists = ::stat(path_.c_str(), &st) == 0;
    if (!exists && !options.createTables)
      throw std::runtime_error("Destination table \"" + name + "\" does not exist (no file \"" +
                               path_ + "\"); create it first or set the option CREATE_TABLES to 1");
    std::vector<std::string> header;
    // An existing file of zero bytes has no header to match, so it takes the other branch and is
    // written afresh like a new table.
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
      // Without a line end after the file's last line, the first new row would run on from it. The
      // missing line end goes through the buffer, so a rollback removes it along with the rows.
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
      if (!exists) report_.tableCreated();
    }
    // No destructor runs for an object whose constructor throws, so the cleanup has to be done
    // here.
    try {
      auto map = matchColumns(source, header, name);
      header_ = header;
      destToSource_.assign(header.size(), -1);
      // map gives the file column of each source column, and this turns it round: a map of {2, 0}
      // with a header of three columns gives {1, -1, 0}, where -1 marks a column that the source
      // does not fill.
      for (std::size_t i = 0; i < map.size(); ++i) destToSource_[map[i]] = static_cast<long>(i);
    } catch (...) {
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
      const std::size_t rowStart = out_.size();
      bool refused = false;
      for (std::size_t j = 0; j < destToSource_.size() && !refused; ++j) {
        if (j) out_ += ',';
        // The comma is already out, so an unfilled column becomes an empty field and the later
        // ones keep their places.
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
              // The break leaves just the switch. The flag ends the column loop, after which the
              // half-built row is cut from the buffer and left out of the returned count.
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
      // Flushing between whole rows keeps rowStart valid, because the bytes of a row that gets
      // refused are still in the buffer. The size is checked after a row is complete, so the
      // buffer can pass 1,048,576 bytes.
      if (out_.size() >= kFlushBytes) flush();
    }
    return written;
  }

  // The flush comes before the rename, so the final name receives every buffered row. The
  // descriptor follows the renamed file and later rows go into it; from then on a rollback
  // truncates instead of deleting.
  void commit() override {
    if (fd_.get() < 0) return;
    flush();
    if (!tempPath_.empty()) {
      if (::rename(tempPath_.c_str(), path_.c_str()) != 0)
        throw std::runtime_error("Cannot move \"" + tempPath_ + "\" to \"" + path_ +
                                 "\": " + sysError());
      tempPath_.clear();
    }
    // With 1000 bytes committed and 200 written since, the new mark is 1200, the length a later
    // rollback cuts back to.
    committed_ = written_ + committed_;
    written_ = 0;
  }

  // A second call returns at once because the descriptor is closed, so the destructor may follow
  // an explicit rollback.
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
      // The system may take just part of the buffer. written_ grows with each piece, so after a
      // failure midway rollback still knows that there are bytes to cut off.
      ssize_t n = ::write(fd_.get(), p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("Writing \"" + path_ + "\" failed: " + sysError());
      p += n;
      left -= static_cast<std::size_t>(n);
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
  WriteReport report_;
};

}  // namespace

std::unique_ptr<RowWriter> openCsvWriter(const std::string& dir, const std::string& name,
                                         const std::vector<Column>& source,
                                         const WriteOptions& options) {
  return std::make_unique<CsvWriter>(dir, name, source, options);
}

}  // namespace orv::pump
