// The one error type of the storage layer; its text is the engine's message.
#pragma once

#include <stdexcept>

namespace orv::storage {

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orv::storage
