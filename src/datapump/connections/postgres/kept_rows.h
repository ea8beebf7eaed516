// The rows a PostgreSQL writer has sent in the open COPY, kept in the form they were sent so
// that a refused COPY can be sent again in pieces and a refused row read back: the newest
// half megabyte in memory, the rest in an unlinked temporary file (see spill()).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::pump {

class PgKeptRows {
 public:
  PgKeptRows() = default;
  PgKeptRows(const PgKeptRows&) = delete;
  PgKeptRows& operator=(const PgKeptRows&) = delete;
  ~PgKeptRows();

  // The rows are in COPY's binary format, else in its text format.
  void setBinary(bool binary) { binary_ = binary; }
  // The newest kept bytes, in memory: a row is encoded at their end, then kept (keepRow()).
  std::string& buffer() { return buf_; }
  const std::string& buffer() const { return buf_; }
  // Kept bytes in all, and those moved to the file.
  std::size_t size() const { return spilled_ + buf_.size(); }
  std::size_t spilled() const { return spilled_; }
  // Kept rows.
  std::size_t rows() const { return keptRows_; }
  // There is no file to keep rows in: COPY statements stay small.
  bool memoryOnly() const { return noSpill_; }
  // Room for the marks of this many rows, filled in place, never copied on the way.
  void reserveMarks(std::size_t rows) { marks_.reserve(rows / kMarkRows); }

  // The memory bytes that make the rows in memory move to the file before more are encoded.
  static constexpr std::size_t kWindowBytes = 512u << 10;

  // The rows in memory are to move to the file before more are encoded.
  bool windowFull() const { return !noSpill_ && buf_.size() >= kWindowBytes; }

  // Moves the kept rows in memory to the end of the temporary file, made on first use in
  // $TMPDIR (else /tmp) and unlinked at once, so that only this process can reach it and
  // it goes with the process. The file is emptied when the COPY ends, so it holds at most
  // one COPY's rows (kCopyBytes) and its pages are dropped before they would be written
  // out. False when there is no such file (then a COPY ends at kMemoryOnlyBytes).
  bool spill();

  // Forgets the kept rows of the ended COPY.
  void dropKept();

  // Notes the row just encoded at the end of buf_: where it ends on every kMarkRows-th row,
  // and its source row number, a new run where the numbers jump.
  void keepRow(std::int64_t no) {
    const std::size_t i = keptRows_++;
    if (keptRows_ % kMarkRows == 0)
      marks_.push_back(static_cast<std::uint32_t>(spilled_ + buf_.size()));
    if (rowRuns_.empty() ||
        rowRuns_.back().rowNo + static_cast<std::int64_t>(i - rowRuns_.back().first) != no)
      rowRuns_.push_back({i, no});
  }

  // The source row number of kept row i.
  std::int64_t rowNo(std::size_t i) const {
    auto run = std::upper_bound(rowRuns_.begin(), rowRuns_.end(), i,
                                [](std::size_t at, const RowRun& r) { return at < r.first; });
    --run;
    return run->rowNo + static_cast<std::int64_t>(i - run->first);
  }

  // Kept bytes [at, end), from memory or read back from the file into `scratch`.
  std::string_view keptBytes(std::size_t at, std::size_t end, std::string& scratch) const;

  std::size_t rowStart(std::size_t i) const { return i == 0 ? 0 : rowEnd(i - 1); }

  // Where kept row i ends: noted for every kMarkRows-th row, else read from the row lengths
  // in the kept bytes, a group of rows between two marks at a time (only a refused row asks,
  // and the rows of one refusal are asked for in order).
  std::size_t rowEnd(std::size_t i) const;

  // The end of the kept row that starts at `at`, one that ends by `last`.
  std::size_t nextRowEnd(std::size_t at, std::size_t last) const;

  // Kept bytes [at, at + n), read kWindowRead bytes at a time into window_, so that the
  // lengths of small rows cost one read for many rows and a large value is stepped over.
  std::string_view windowBytes(std::size_t at, std::size_t n) const;

  // The fields of kept row i as they were sent (valid until the next call).
  std::vector<std::optional<std::string_view>> keptFields(std::size_t i) const;

 private:
  bool binary_ = true;
  // The rows of the open COPY: encoded (the newest in buf_, those before spilled_ in the
  // file spillFd_), where each ends, and their source row numbers.
  std::string buf_;
  std::size_t spilled_ = 0;
  int spillFd_ = -1;
  bool noSpill_ = false;  // no file to keep rows in: COPY statements stay small
  // Every kMarkRows-th kept row's end (a COPY ends long before 4 GiB, kCopyBytes), the count
  // of kept rows, and what rowEnd() read last: the ends of group groupAt_, and kept bytes
  // from windowAt_ on.
  static constexpr std::size_t kMarkRows = 64;
  static constexpr std::size_t kWindowRead = 64u << 10;
  static constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::uint32_t> marks_;
  std::size_t keptRows_ = 0;
  mutable std::size_t groupAt_ = kNone;
  mutable std::vector<std::size_t> groupEnds_;
  mutable std::size_t windowAt_ = kNone;
  mutable std::string window_;
  // Source row numbers, by runs of consecutive ones: from kept row `first` on, `rowNo` + 1...
  struct RowRun {
    std::size_t first;
    std::int64_t rowNo;
  };
  std::vector<RowRun> rowRuns_;
};

}  // namespace orv::pump
