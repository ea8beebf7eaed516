#include "server/embedded_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "storage/error.h"

namespace orv::server {

namespace {
constexpr const char* kConfigFile = "orv5config.db";
// The database file and the companions SQLite keeps beside it.
constexpr const char* kDatabaseFiles[] = {"", "-wal", "-shm", "-journal"};

// Owned by us and writable by nobody else: what a configuration directory or database
// must be, or another user could swap or edit the configuration under us.
bool privateToUs(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

[[noreturn]] void refuse(const std::string& message) {
  throw storage::StorageError(message);
}

// The directory's real path: links on the way are the user's layout (/home on another disk),
// and SQLite refuses a path through one when it is told not to follow links.
std::string realDirectory(const std::string& dir) {
  if (dir.empty())
    refuse("No CONFIG_PATH given: name the directory of the configuration database.");
  // The system would stop at the NUL and open another directory than the one named.
  if (dir.find('\0') != std::string::npos) refuse("CONFIG_PATH must not contain a NUL character.");
  char* real = ::realpath(dir.c_str(), nullptr);
  struct stat st {};
  if (!real || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::free(real);
    refuse("The configuration directory \"" + dir + "\" does not exist or is not a directory.");
  }
  std::string result(real);
  std::free(real);
  if (!privateToUs(st))
    refuse("The configuration directory \"" + dir +
           "\" is not owned by this user or others can write to it.");
  return result;
}

// A link would have the checks and mode changes act on whatever it points at, or on a file
// another name shares (as root: any file). Refused before anything is touched.
void refuseLinks(const std::string& shown, const std::string& real) {
  for (const char* suffix : kDatabaseFiles) {
    struct stat st {};
    if (lstat((real + suffix).c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode))
      refuse("The configuration database file \"" + shown + suffix +
             "\" is a symbolic link; it must be a file of its own.");
    if (S_ISREG(st.st_mode) && st.st_nlink > 1)
      refuse("The configuration database file \"" + shown + suffix +
             "\" has other hard links; it must be a file of its own.");
  }
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Earlier versions created the database, and SQLite its companions, readable by everyone:
// the saved passwords would stay open to other users for good. Changed by name, without a
// descriptor: SQLite has the files open by now, and closing any other descriptor of them
// would drop every lock the process holds on them (POSIX), so that another program could
// reset the WAL index or check the WAL away under the server. The directory is ours and
// nobody else can write it, so what lstat() finds there is what chmod() changes.
void makePrivate(const std::string& file, FileId opened) {
  for (const char* suffix : kDatabaseFiles) {
    const std::string f = file + suffix;
    struct stat st {};
    if (lstat(f.c_str(), &st) != 0) continue;
    bool ours = S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
                (*suffix || FileId{st.st_dev, st.st_ino} == opened);
    if (ours && (st.st_mode & 077)) ::chmod(f.c_str(), st.st_mode & 0700);
  }
}

// A database file this call created and could not use goes again, with what SQLite made
// beside it, so that a failed call leaves the directory as it found it.
void removeCreated(const std::string& file, FileId created) {
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0 || FileId{st.st_dev, st.st_ino} != created) return;
  for (const char* suffix : kDatabaseFiles) {
    struct stat cs {};
    std::string f = file + suffix;
    if (lstat(f.c_str(), &cs) == 0 && S_ISREG(cs.st_mode)) ::unlink(f.c_str());
  }
}
}  // namespace

EmbeddedStore openEmbeddedStore(const std::string& dir,
                                const std::function<void(storage::Database&)>& prepare) {
  const std::string realDir = realDirectory(dir);
  const std::string shown = dir + "/" + kConfigFile;
  const std::string file = realDir + "/" + kConfigFile;
  refuseLinks(shown, file);

  FileId id;
  bool created = false;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st {};
    bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && privateToUs(st);
    ::close(fd);
    if (!usable)
      refuse("The configuration database \"" + shown +
             "\" is not owned by this user or others can write to it.");
    if (st.st_nlink > 1)
      refuse("The configuration database file \"" + shown +
             "\" has other hard links; it must be a file of its own.");
    id = {st.st_dev, st.st_ino};
  } else if (errno != ENOENT) {
    refuse("Cannot open the configuration database \"" + shown + "\": " + std::strerror(errno));
  } else {
    // Created here, not by SQLite, so that it is 0600 whatever the umask; SQLite gives the
    // -wal and -shm files the database file's mode.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      refuse("Cannot create the configuration database \"" + shown + "\": " + std::strerror(errno));
    struct stat st {};
    ::fchmod(fd, 0600);
    fstat(fd, &st);
    ::close(fd);
    id = {st.st_dev, st.st_ino};
    created = true;
  }

  EmbeddedStore store;
  store.file = file;
  try {
    store.db = storage::openSQLite(file);
    prepare(*store.db);
  } catch (...) {
    store.db.reset();
    if (created) removeCreated(file, id);
    throw;
  }
  makePrivate(file, id);
  return store;
}

}  // namespace orv::server
