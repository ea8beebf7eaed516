#include "os/lock_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace orv::os {

std::optional<pid_t> flockHolder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  // Lines read "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF": the holder's pid, then the
  // file as major:minor:inode in hexadecimal device numbers.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string slot, kind, mode, access, file;
    long pid = 0;
    if (!(in >> slot >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && pid > 0)
      return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

}  // namespace orv::os
