// Reading a whole regular file into memory with a bound, for documents a client names.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace orv::os {

// The file holds more than the bound allowed.
class FileTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The content of the regular file `path`, at most `maxBytes` of it: opened without
// blocking (a FIFO would stop the caller), refused by its size before a byte is read, and
// never read past the bound even when it grows meanwhile (FileTooLarge then). Other
// failures throw std::runtime_error naming the file.
std::string readRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace orv::os
