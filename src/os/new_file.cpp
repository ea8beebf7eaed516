#include "os/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orv::os {
namespace {

std::string failure(const std::string& what, const std::string& path, int err) {
  return what + " \"" + path + "\": " + std::strerror(err);
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(failure("Cannot open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error(failure("Cannot write", path, err));
}

constexpr const char* kTempPrefix = ".orv5-new-";
// The file inside the private directory, and the companions a SQLite writer adds.
constexpr const char* kTempFile = "file";
constexpr const char* kTempSuffixes[] = {"", "-journal", "-wal", "-shm"};

void removeTempDir(const std::string& dir) {
  for (const char* suffix : kTempSuffixes) ::unlink((dir + "/" + kTempFile + suffix).c_str());
  ::rmdir(dir.c_str());
}

// What a killed server left behind: our own private directories, holding nothing but our
// temporary files (rmdir refuses anything else).
void removeLeftovers(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kTempPrefix, 0) != 0) continue;
    struct stat st {};
    std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
      found.push_back(path);
  }
  ::closedir(d);
  for (const std::string& path : found) removeTempDir(path);
}

}  // namespace

void createNewFile(const std::string& path, const std::function<void(const std::string&)>& fill) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    throw std::runtime_error("The file \"" + path + "\" already exists; name a new file.");
  const std::string dir = directoryOf(path);
  removeLeftovers(dir);
  // A directory of our own (0700) beside the target: the file and the journal SQLite puts
  // beside it can be nobody else's pre-created file, also in a shared sticky directory,
  // and its short name fits however long the target's name is.
  std::string pattern = dir + "/" + kTempPrefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data()))
    throw std::runtime_error(failure("Cannot create a file beside", path, errno));
  const std::string tempDir(name.data());
  const std::string temp = tempDir + "/" + kTempFile;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    removeTempDir(tempDir);
    throw std::runtime_error(failure("Cannot create a file beside", path, err));
  }
  ::close(fd);
  try {
    fill(temp);
    syncPath(temp, O_RDONLY);
    // link() fails on an existing name where rename() would replace it.
    if (::link(temp.c_str(), path.c_str()) != 0) {
      int err = errno;
      if (err == EEXIST)
        throw std::runtime_error("The file \"" + path + "\" already exists; name a new file.");
      throw std::runtime_error(failure("Cannot create", path, err));
    }
  } catch (...) {
    removeTempDir(tempDir);
    throw;
  }
  removeTempDir(tempDir);
  // The new name must survive a crash too, not only the content.
  try {
    syncPath(dir, O_RDONLY | O_DIRECTORY);
  } catch (...) {
  }
}

void writeNewFile(const std::string& path, const std::string& content) {
  createNewFile(path, [&](const std::string& temp) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error(failure("Cannot write", path, errno));
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error(failure("Cannot write", path, err));
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw std::runtime_error(failure("Cannot write", path, errno));
  });
}

}  // namespace orv::os
