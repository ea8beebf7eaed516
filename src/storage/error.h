// Raised for every failure of the storage layer; the text is the engine's message.
#pragma once

#include <stdexcept>

namespace orv::storage {

class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store did not answer within the wait it is given (Database::setWaitBound): a lock
// held elsewhere, a busy file, a server that does not answer. The text names the store.
class StoreTimeout : public StorageError {
 public:
  using StorageError::StorageError;
};

}  // namespace orv::storage
