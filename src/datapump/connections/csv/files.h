// The files of a CSV connection: a table is the file <name>.csv in the directory, RFC 4180
// with a header line of column names, read one record at a time.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::pump {

// The text of errno.
inline std::string sysError() {
  return std::strerror(errno);
}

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
  explicit CsvParser(int fd) : fd_(fd), buf_(std::size_t{1} << 20, '\0') {}

  // Calls field(bytes, quoted) for each field of the next record; returns false at the end
  // of the file. `line` is the line the record began on.
  template <typename F>
  bool readRecord(F&& field, std::int64_t& line) {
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
          const char* end = buf_.data() + len_;
          const char* p = start;
          while (p < end && *p != ',' && *p != '\n' && *p != '\r') ++p;
          field_.append(start, p);
          pos_ = static_cast<std::size_t>(p - buf_.data());
          c = get();
        }
      }
      field(std::string_view(field_), quoted);
      if (c == ',') {
        c = get();
        continue;
      }
      if (c == '\r') {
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
      if (first_) {
        first_ = false;
        if (len_ >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
        if (pos_ == len_) return get();
      }
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  int fd_;
  std::string buf_;
  std::string field_;
  std::size_t pos_ = 0, len_ = 0;
  std::int64_t line_ = 1;
  bool first_ = true;
};

// The file of table `name` in directory `dir`; throws for a name that is not a plain file name.
std::string tablePath(const std::string& dir, const std::string& name);

// The column names of the header line; throws for an empty file.
std::vector<std::string> readHeader(CsvParser& parser, const std::string& path);

}  // namespace orv::pump
