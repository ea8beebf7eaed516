// A connection that serves and takes rows from memory, for driving the pump's engine
// in-process, and that can be told to fail at the Nth call of any kind it counts (connect,
// list, open, read, write, flush, finish, commit, rollback, foreign keys), counted across
// every connection, reader and writer sharing one FaultPlan.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "datapump/connections/connection.h"

namespace orv::test {

// Counts the calls; the call numbered `failAt` (from 1; 0 never) throws, and with
// `persistent` every call after it too (a server gone for good).
struct FaultPlan {
  int failAt = 0;
  bool persistent = false;
  std::atomic<int> calls{0};
  std::atomic<bool> fired{false};
  std::mutex mutex;
  std::string firedAt;              // the kind of call that failed
  std::atomic<int> liveObjects{0};  // readers and writers not yet destroyed

  void step(const char* kind) {
    const int n = ++calls;
    if (failAt == 0 || n < failAt || (n > failAt && !persistent)) return;
    if (n == failAt) {
      std::lock_guard lock(mutex);
      firedAt = kind;
      fired = true;
    }
    throw std::runtime_error(std::string("injected fault at call ") + std::to_string(n) + " (" +
                             kind + ")");
  }
};

// A table: an integer key (its first column, in ascending order) and text columns; a row is
// its values as texts (nullopt for NULL).
struct FakeTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// The data of one database, shared by a connection and the copies newLike() makes.
struct FakeDatabase {
  std::mutex mutex;
  std::map<std::string, FakeTable> tables;                      // what is committed
  std::vector<std::pair<std::string, std::string>> references;  // table, table it points to
  std::vector<std::string> foreignKeysAdded;
};

class FakeConnection : public pump::Connection {
 public:
  // With `keys`, the destination looks its highest keys up (RESUME).
  FakeConnection(std::shared_ptr<FakeDatabase> db, FaultPlan& faults, std::string name,
                 bool keys = false)
      : Connection(pump::Capabilities{.highestKey = keys}),
        db_(std::move(db)),
        faults_(faults),
        name_(name),
        keys_(keys) {}

  std::string description() const override { return "fake database \"" + name_ + "\""; }
  void connect() override {
    faults_.step("connect");
    open_ = true;
  }
  void disconnect() override { open_ = false; }
  bool connected() const override { return open_; }
  std::unique_ptr<Connection> newLike() const override {
    return std::make_unique<FakeConnection>(db_, faults_, name_, keys_);
  }
  std::vector<std::string> addForeignKeys() override;
  std::vector<pump::TableRef> listTables(const std::string& schema) override;
  bool highestKey(const std::string& tableName, const std::vector<std::string>& columns,
                  std::vector<std::int64_t>& key) override;
  std::unique_ptr<pump::RowReader> openReader(const std::string& sourceName,
                                              const pump::ReadOptions& options) override;
  std::unique_ptr<pump::RowWriter> openWriter(const std::string& tableName,
                                              const std::vector<pump::Column>& sourceColumns,
                                              const pump::WriteOptions& options) override;

  // A value the destination refuses: its row is a rejected row.
  static constexpr const char* kRefused = "refused";

 private:
  std::shared_ptr<FakeDatabase> db_;
  FaultPlan& faults_;
  std::string name_;
  bool keys_ = false;
  bool open_ = false;
  std::vector<std::string> createdTables_;
};

}  // namespace orv::test
