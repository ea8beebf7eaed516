/*
 * Reads a whole regular file into memory under a size limit. The type and size are checked on the
 * open descriptor, so they describe the very file being read, and the limit is enforced again
 * while reading.
 */
#include "os/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orv::os {
namespace {

// Closes the descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string readRegularFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check then
  // rejects it.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0)
    throw std::runtime_error("Cannot open \"" + path + "\": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("\"" + path + "\" is not a regular file.");
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
    throw FileTooLarge("\"" + path + "\" is larger than the limit");
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (text.size() <= maxBytes) {
    // Asks for up to one byte beyond the limit to notice growth: with a limit of 10, an 11th byte
    // ends the loop and throws, while exactly 10 bytes pass.
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, maxBytes + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Cannot read \"" + path + "\": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > maxBytes) throw FileTooLarge("\"" + path + "\" grew past the limit");
  return text;
}

}  // namespace orv::os
