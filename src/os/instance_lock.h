// One server per user session: an exclusive, non-blocking flock on a file in the
// runtime directory, held until release() or process death.
#pragma once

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

 private:
  int fd_ = -1;
};

}  // namespace orv::os
