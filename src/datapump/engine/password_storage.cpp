/*
 * Resolves a stored password: env: names an environment variable, file: a file whose first line is
 * taken, and text with neither prefix is returned unchanged.
 */
#include "datapump/engine/password_storage.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace orv::pump {

std::string passwordStorageDecode(const std::string& stored) {
  if (stored.rfind("env:", 0) == 0) {
    std::string name = stored.substr(4);
    const char* value = std::getenv(name.c_str());
    if (!value)
      throw std::runtime_error("The password's environment variable \"" + name + "\" is not set");
    return value;
  }
  if (stored.rfind("file:", 0) == 0) {
    std::string path = stored.substr(5);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("The password file \"" + path + "\" cannot be read");
    std::string line;
    std::getline(in, line);
    // getline stops at the line feed, so a file with CRLF endings would leave a carriage return in
    // the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  return stored;
}

}  // namespace orv::pump
