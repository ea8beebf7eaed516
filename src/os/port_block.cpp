/*
 * Passes the server's port to clients through a small file. publishPort() writes the digits
 * through a shared mapping, clearPort() zeroes them, and readPort() treats a zeroed, missing or
 * malformed block alike as no port.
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

void publishPort(const std::string& path, uint16_t port) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Cannot create " + path + ": " + std::strerror(errno));
  // The file must have its full size before it is mapped; touching a page past its end raises
  // SIGBUS.
  if (::ftruncate(fd, kPortBlockSize) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error("Cannot size " + path + ": " + std::strerror(err));
  }
  void* view = ::mmap(nullptr, kPortBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (view == MAP_FAILED) throw std::runtime_error("Cannot map " + path);
  auto* bytes = static_cast<unsigned char*>(view);
  // Wipes a longer earlier port: 8080 written over 48621 would otherwise read back as 80801.
  std::memset(bytes, 0, kPortBlockSize);
  std::string digits = std::to_string(port);
  for (size_t i = 0; i < digits.size(); ++i) {
    // Low byte first: port 80 becomes 38 00 30 00 in hex.
    bytes[2 * i] = static_cast<unsigned char>(digits[i]);
    bytes[2 * i + 1] = 0;
  }
  ::msync(view, kPortBlockSize, MS_SYNC);
  ::munmap(view, kPortBlockSize);
}

void clearPort(const std::string& path) {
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
  uint32_t port = 0;
  size_t digits = 0;
  for (ssize_t i = 0; i + 1 < n; i += 2) {
    uint16_t unit = static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8);
    if (unit == 0) break;
    // Stopping at a sixth digit keeps the sum within 32 bits; five digits such as 70000 still fail
    // the range check below.
    if (unit < '0' || unit > '9' || ++digits > 5) return std::nullopt;
    port = port * 10 + (unit - '0');
  }
  if (digits == 0 || port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace orv::os
