/*
 * Opens a table's file, takes the column names from its header, then hands out the other records
 * in batches of text cells. Header and rows come from one parser on one descriptor in a single
 * forward pass. A record whose field count differs from the header's goes to the batch's error
 * list, and reading carries on.
 */
#include "datapump/connections/csv/reader.h"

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

  // The call that meets the end of the file returns false even when it has already added rows, so
  // the batch must be looked at whatever the result. Later calls return false and leave the batch
  // alone.
  bool next(RowBatch& batch) override {
    if (done_) return false;
    const std::size_t n = columns_.size();
    while (!batch.full()) {
      // Refused records use up a number too: if record 2 is malformed, the next good one is row 3.
      Cell* cells = batch.addRow(++rowNo_);
      std::size_t count = 0;
      std::int64_t line = 0;
      bool more = parser_->readRecord(
          [&](std::string_view f, bool quoted) {
            // An unquoted empty field leaves its cell unset, while "" becomes an empty text.
            // Surplus fields are kept out of the cells but still counted for the message.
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

}  // namespace

std::unique_ptr<RowReader> openCsvReader(const std::string& dir, const std::string& name) {
  return std::make_unique<CsvReader>(dir, name);
}

}  // namespace orv::pump
