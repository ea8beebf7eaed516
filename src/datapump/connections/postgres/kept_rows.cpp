/*
 * Kept COPY rows form one range of byte offsets: those below spilled_ are in the temporary file,
 * the rest in buf_. spill() moves that seam forward and dropKept() starts again at offset 0. A
 * read gets the row's bounds from rowEnd(), which walks the bytes with nextRowEnd() where no mark
 * helps, then takes them through windowBytes() from keptBytes(), which picks file or memory. Const
 * reads change the mutable caches, so two threads must not read one object at once.
 */
#include "datapump/connections/postgres/kept_rows.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/ascii.h"
#include "common/pg_copy.h"
#include "datapump/connections/names.h"
#include "datapump/connections/pg_copy_codec.h"
#include "datapump/connections/postgres/schema.h"
#include "datapump/connections/postgres/staging.h"
#include "datapump/connections/postgres/statements.h"
#include "datapump/connections/postgres/types.h"
#include "datapump/connections/schema_text.h"
#include "storage/libpq.h"

namespace orv::pump {

PgKeptRows::~PgKeptRows() {
  if (spillFd_ >= 0) ::close(spillFd_);
}

std::vector<std::optional<std::string_view>> PgKeptRows::keptFields(std::size_t i) const {
  // Both bounds are found before the row's own bytes are asked for, because rowEnd() may refill
  // window_ and so end the life of an earlier view.
  const std::size_t start = rowStart(i), end = rowEnd(i);
  return pgCopyRowFields(windowBytes(start, end - start), binary_);
}

bool PgKeptRows::spill() {
  if (noSpill_) return false;
  if (spillFd_ < 0) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/orv5-pump-XXXXXX";
    spillFd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (spillFd_ < 0) return noSpill_ = true, false;
    ::unlink(path.c_str());
  }
  // pwrite() may take fewer bytes than asked. spilled_ moves on after the whole buffer is written:
  // when a write fails half way, the rows still count as being in buf_, and what reached the file
  // lies past spilled_, where no read looks.
  for (std::size_t done = 0; done < buf_.size();) {
    ssize_t n = ::pwrite(spillFd_, buf_.data() + done, buf_.size() - done,
                         static_cast<off_t>(spilled_ + done));
    if (n < 0 && errno == EINTR) continue;
    // A full disk: what the file holds already stays readable, the rest stays here.
    if (n <= 0) return noSpill_ = true, false;
    done += static_cast<std::size_t>(n);
  }
  spilled_ += buf_.size();
  buf_.clear();
  return true;
}

void PgKeptRows::dropKept() {
  if (spilled_ > 0 && ::ftruncate(spillFd_, 0) != 0) noSpill_ = true;
  spilled_ = 0;
  buf_.clear();
  marks_.clear();
  keptRows_ = 0;
  rowRuns_.clear();
  // Offsets start again at 0 with the next COPY, so a cached group or window would pass old bytes
  // off as new rows.
  groupAt_ = kNone;
  windowAt_ = kNone;
}

std::string_view PgKeptRows::keptBytes(std::size_t at, std::size_t end,
                                       std::string& scratch) const {
  if (at >= spilled_) return std::string_view(buf_).substr(at - spilled_, end - at);
  scratch.resize(end - at);
  // A range may cross the seam: with spilled_ at 1000, bytes [900, 1100) take 100 from the file
  // and the first 100 of buf_, copied in behind them.
  const std::size_t fromFile = std::min(end, spilled_) - at;
  if (end > spilled_) std::memcpy(scratch.data() + fromFile, buf_.data(), end - spilled_);
  for (std::size_t done = 0; done < fromFile;) {
    ssize_t n =
        ::pread(spillFd_, scratch.data() + done, fromFile - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw std::runtime_error("Reading the kept rows back failed: " +
                               std::string(n < 0 ? std::strerror(errno) : "the file is short"));
    done += static_cast<std::size_t>(n);
  }
  return scratch;
}

std::size_t PgKeptRows::rowEnd(std::size_t i) const {
  // marks_[g] is the end of row 64g + 63. Row 130 is place 2 of group 2, so the walk starts at
  // marks_[1], the end of row 127, and notes the ends from row 128 on.
  const std::size_t group = i / kMarkRows, at = i % kMarkRows;
  if (at == kMarkRows - 1) return marks_[group];
  if (groupAt_ != group || at >= groupEnds_.size()) {
    std::size_t end = group == 0 ? 0 : marks_[group - 1];
    const std::size_t last = group < marks_.size() ? marks_[group] : spilled_ + buf_.size();
    const std::size_t rows = std::min(kMarkRows, keptRows_ - group * kMarkRows);
    groupEnds_.clear();
    for (std::size_t r = 0; r < rows; ++r) groupEnds_.push_back(end = nextRowEnd(end, last));
    groupAt_ = group;
  }
  return groupEnds_[at];
}

std::size_t PgKeptRows::nextRowEnd(std::size_t at, std::size_t last) const {
  if (!binary_) {
    // A text row ends at its newline: one inside a value is sent as the two bytes \n.
    for (;;) {
      const std::size_t n = std::min<std::size_t>(kWindowRead, last - at);
      if (n == 0) throw std::logic_error("a kept row has no end");
      std::string_view bytes = windowBytes(at, n);
      if (std::size_t nl = bytes.find('\n'); nl != std::string_view::npos) return at + nl + 1;
      at += n;
    }
  }
  auto bigEndian = [](std::string_view b) {
    std::uint32_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
  };
  // A binary row: its field count, then each field's length (-1 for null) and bytes.
  const std::uint32_t fields = bigEndian(windowBytes(at, 2));
  at += 2;
  // Two fields, a 4-byte integer and a null, take 2 + (4 + 4) + 4 = 14 bytes: a null has a length
  // but no bytes.
  for (std::uint32_t f = 0; f < fields; ++f) {
    const auto len = static_cast<std::int32_t>(bigEndian(windowBytes(at, 4)));
    at += 4 + (len > 0 ? static_cast<std::size_t>(len) : 0);
  }
  if (at > last) throw std::logic_error("a kept row runs past the rows kept");
  return at;
}

std::string_view PgKeptRows::windowBytes(std::size_t at, std::size_t n) const {
  const std::size_t kept = spilled_ + buf_.size();
  if (at + n > kept) throw std::logic_error("kept bytes read past their end");
  if (windowAt_ == kNone || at < windowAt_ || at + n > windowAt_ + window_.size()) {
    // Bytes from the file are read into window_ itself; those in memory are copied.
    windowAt_ = kNone;  // until the read is done
    std::string_view bytes = keptBytes(at, std::min(kept, at + std::max(n, kWindowRead)), window_);
    if (bytes.data() != window_.data()) window_.assign(bytes);
    windowAt_ = at;
  }
  return std::string_view(window_).substr(at - windowAt_, n);
}

}  // namespace orv::pump
