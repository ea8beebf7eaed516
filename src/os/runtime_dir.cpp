/*
 * Picks the directory for per-user runtime files: a candidate from the environment that fails its
 * check is passed over silently, while the /tmp fallback is created on demand and throws on
 * failure.
 */
#include "os/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orv::os {
namespace {

// Only write permission for group or others disqualifies: 0755 passes (0755 & 022 is 0), though
// makeRuntimeDir() would refuse it.
bool privateDirOfOurs(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

void makeRuntimeDir(const std::string& dir) {
  // EEXIST goes on to the checks below, since another user may have taken the name in /tmp first.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw StartupError("Cannot create the runtime directory " + dir + ": " + std::strerror(errno));
  struct stat st {};
  // lstat() reports a symlink itself; stat() would describe its target and hide the link.
  if (lstat(dir.c_str(), &st) != 0)
    throw StartupError("Cannot use the runtime directory " + dir + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    throw StartupError("The runtime directory " + dir + " is not a directory (or is a symlink)");
  if (st.st_uid != geteuid())
    throw StartupError("The runtime directory " + dir + " belongs to another user");
  if ((st.st_mode & 077) != 0)
    throw StartupError("The runtime directory " + dir +
                       " is accessible to other users; it must have mode 0700");
}

std::string runtimeDir() {
  // An empty variable counts as unset.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    struct stat st {};
    if (lstat(xdg, &st) == 0 && privateDirOfOurs(st)) return xdg;
  }
  std::string dir = "/tmp/orv5-" + std::to_string(geteuid());
  makeRuntimeDir(dir);
  return dir;
}

}  // namespace orv::os
