// Test support: scratch directories and whole-file reads and writes, for every test.
#pragma once

#include <string>
#include <string_view>

namespace orv::test {

// A private (0700) temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view text);

// `text` as one single-quoted word for /bin/sh.
std::string shellQuote(std::string_view text);

}  // namespace orv::test
