#include "os/new_file.h"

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

}  // namespace

void createNewFile(const std::string& path, const std::function<void(const std::string&)>& fill) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0)
    throw std::runtime_error("The file \"" + path + "\" already exists; name a new file.");
  std::string pattern = path + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp creates the file 0600 and exclusively, whatever the umask.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(failure("Cannot create a file beside", path, errno));
  ::close(fd);
  const std::string temp(name.data());
  auto removeTemp = [&temp] {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((temp + suffix).c_str());
  };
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
    removeTemp();
    throw;
  }
  removeTemp();
  // The new name must survive a crash too, not only the content.
  try {
    syncPath(directoryOf(path), O_RDONLY | O_DIRECTORY);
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
