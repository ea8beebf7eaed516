/*
 * Publishes a server's port number in a small fixed-size file that clients map or read. The number
 * is stored as decimal digits in 16-bit little-endian units, ended by a zero unit; a zeroed block
 * names no port. The free functions work by path alone, while OwnPortBlock keeps its descriptor
 * open after publish(), so that clear() can tell its own block from one written there later.
 */
#include "os/port_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "os/runtime_dir.h"

namespace orv::os {

namespace {

// Bytes 38 00 30 00 38 00 30 00 00 00 read as the units "8080" and a terminator, giving 8080. The
// limit of five digits keeps the sum at 99999 or less, so it cannot overflow before the range
// check.
std::optional<uint16_t> portOf(const unsigned char* bytes, ssize_t n) {
  uint32_t port = 0;
  size_t digits = 0;
  for (ssize_t i = 0; i + 1 < n; i += 2) {
    uint16_t unit = static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8);
    if (unit == 0) break;
    if (unit < '0' || unit > '9' || ++digits > 5) return std::nullopt;
    port = port * 10 + (unit - '0');
  }
  if (digits == 0 || port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// Writes the block into the open file `fd` (named `path` in errors).
void writeBlock(int fd, const std::string& path, uint16_t port) {
  // The file needs its full size before it is mapped: touching a mapped page beyond the end of a
  // file raises SIGBUS.
  if (::ftruncate(fd, kPortBlockSize) != 0)
    throw std::runtime_error("Cannot size " + path + ": " + std::strerror(errno));
  void* view = ::mmap(nullptr, kPortBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) throw std::runtime_error("Cannot map " + path);
  auto* bytes = static_cast<unsigned char*>(view);
  // Old digits must go first: 443 written over 8080 would otherwise read as 4430.
  std::memset(bytes, 0, kPortBlockSize);
  std::string digits = std::to_string(port);
  for (size_t i = 0; i < digits.size(); ++i) {
    bytes[2 * i] = static_cast<unsigned char>(digits[i]);
    bytes[2 * i + 1] = 0;
  }
  ::msync(view, kPortBlockSize, MS_SYNC);
  ::munmap(view, kPortBlockSize);
}

int openBlock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Cannot create " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

void publishPort(const std::string& path, uint16_t port) {
  int fd = openBlock(path);
  try {
    writeBlock(fd, path, port);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void clearPort(const std::string& path) {
  // No O_CREAT: a block that does not exist needs no clearing and is not created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  static const unsigned char zeros[kPortBlockSize] = {};
  // pwrite lands in the same page cache that clients map or read.
  (void)!::pwrite(fd, zeros, sizeof zeros, 0);
  ::close(fd);
}

std::optional<uint16_t> readPort(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char bytes[kPortBlockSize] = {};
  ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return portOf(bytes, n);
}

void OwnPortBlock::publish(const std::string& path, uint16_t port) {
  // Drops the earlier block without zeroing it. If a later step throws, the object holds no block.
  forget();
  int fd = openBlock(path);
  struct stat st {};
  try {
    if (::fstat(fd, &st) != 0)
      throw std::runtime_error("Cannot stat " + path + ": " + std::strerror(errno));
    writeBlock(fd, path, port);
  } catch (...) {
    ::close(fd);
    throw;
  }
  fd_ = fd;
  path_ = path;
  port_ = port;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

bool OwnPortBlock::inPlace() const {
  struct stat st {};
  return fd_ >= 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

// Returns empty text when the block was zeroed or none was held, otherwise the reason it was not.
// Either way the descriptor is closed, so a second call does nothing.
std::string OwnPortBlock::clear() {
  if (fd_ < 0) return {};
  std::string why;
  unsigned char bytes[kPortBlockSize] = {};
  // Reads through the held descriptor, not the path, so these bytes come from the file that
  // publish() wrote even if the path now names another.
  ssize_t n = ::pread(fd_, bytes, sizeof bytes, 0);
  if (!inPlace()) {
    // Removed with its directory, or replaced: a block at that path now is another
    // server's, and ours is read by nobody.
    why = path_ + " is no longer the block this server wrote; left alone";
  } else if (n <= 0 || portOf(bytes, n) != port_) {
    why = path_ + " names another port than this server's; left alone";
  } else {
    static const unsigned char zeros[kPortBlockSize] = {};
    // pwrite lands in the same page cache that clients map or read.
    if (::pwrite(fd_, zeros, sizeof zeros, 0) != static_cast<ssize_t>(sizeof zeros))
      why = "cannot zero " + path_ + ": " + std::strerror(errno);
  }
  forget();
  return why;
}

// fd_ alone marks whether a block is held; path_, port_ and the identity fields keep stale values
// until the next publish().
void OwnPortBlock::forget() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace orv::os
