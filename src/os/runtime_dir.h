// The per-user directory where the instance lock and the port block live:
// $XDG_RUNTIME_DIR when it is a private directory of ours, else /tmp/orv5-<uid>.
#pragma once

#include <stdexcept>
#include <string>

namespace orv::os {

class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates /tmp/orv5-<uid> (mode 0700) when it is needed and missing; throws
// StartupError when the directory is unsafe (a symlink, not ours, open to others).
std::string runtimeDir();

// Creates `dir` (mode 0700) when it is missing; throws StartupError when it is unsafe as above.
void makeRuntimeDir(const std::string& dir);

inline constexpr const char* kLockName = "ORV_LOCAL_CONFIG_SERVER5";
inline constexpr const char* kPortBlockName = "ORV_LOCAL_CONFIG_SERVER5_MAP";
inline constexpr size_t kPortBlockSize = 256;

}  // namespace orv::os
