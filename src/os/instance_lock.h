// One server per user session: an exclusive, non-blocking flock on a file in the
// runtime directory, held until release() or process death.
#pragma once

#include <sys/types.h>

#include <string>

namespace orv::os {

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }

  // Returns 0 on success, else the errno of the failure (EWOULDBLOCK when another
  // server holds the lock).
  int acquire(const std::string& path);
  void release();
  bool held() const { return fd_ >= 0; }
  // Whether the lock file's path still names the file this lock holds: a runtime directory
  // removed (or the file replaced) lets another server take the lock at that path.
  bool inPlace() const;

 private:
  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace orv::os
