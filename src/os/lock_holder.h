// Which process holds a file's flock: for a start-up that finds the instance lock taken, so
// that it can name the server that runs. Linux only (/proc/locks); nothing elsewhere.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace orv::os {

// The process id holding a flock on `path`, when the kernel lists one.
std::optional<pid_t> flockHolder(const std::string& path);

}  // namespace orv::os
