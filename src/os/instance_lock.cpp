/*
 * Keeps an flock on an open descriptor that doubles as the held state: acquire() stores it only
 * once locked, and release() may be repeated.
 */
#include "os/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace orv::os {

int InstanceLock::acquire(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  fd_ = fd;
  return 0;
}

void InstanceLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace orv::os
