// Raised for every failure of the storage layer; the text is the engine's message.
#pragma once

#include <stdexcept>

namespace orv::storage {

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orv::storage
