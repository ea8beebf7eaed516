// The configuration database's state, owned in one place: the open database, the lock that
// hands it to one call at a time, the connection whose configuration transaction holds the
// lock, and the changes that transaction will log when it commits. Everything above (the
// command handler, the change feed, long calls, status functions) works through it.
// Serving thread only, except that a long call's worker uses the database while the lock
// is held for it; the lock needs no mutex.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/life_token.h"
#include "storage/database.h"

namespace orv::server {

// The configuration database that Config.SetConnection opened. Never holds a password.
struct ConnectionInfo {
  std::string configType;    // EMBEDDED or POSTGRESQL
  std::string location;      // the database file, or host, port and database name
  std::string databaseFile;  // the SQLite file; empty on PostgreSQL
  int64_t schemaVersion = 0;
  bool pooled = false;  // PostgreSQL through a pooler in transaction mode (ORV5_CONFIG_POOLED)
};

// Error texts that end with a file and line that clients have always been shown: clients
// may match them, so they stay word for word (docs/protocol.md lists them). The numbers
// belong to no file of this tree.
inline constexpr int kLineStartInTransaction = 1185;
inline constexpr int kLineCommitWithout = 216;
inline constexpr int kLineRollbackWithout = 1177;

class ConfigStore {
 public:
  ConfigStore() = default;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The database from now on (none while `db` is null).
  void open(std::unique_ptr<storage::Database> db, std::optional<ConnectionInfo> info = {});
  // Drops any configuration transaction and closes the database.
  void close();
  storage::Database* database() const { return database_.get(); }
  // From now on the database's connection is closed once the lock has stayed free for
  // `idle`, and the next call opens it again (a PostgreSQL store costs the database no
  // connection while it has no work). Never while the lock is held: a call runs, a
  // configuration transaction is open, or a long call works.
  void closeWhenIdle(boost::asio::io_context& io, std::chrono::milliseconds idle);
  const std::optional<ConnectionInfo>& connectionInfo() const { return info_; }

  // What the change feed hears: the lock came free; a commit logged changes.
  void onLockReleased(std::function<void()> f) { lockReleased_ = std::move(f); }
  void onChangesCommitted(std::function<void()> f) { changesCommitted_ = std::move(f); }

  // --- the lock ---
  bool locked() const { return locked_; }
  // Any thread: fails as acquire() would while the lock is held past one call (a
  // configuration transaction, a long call's worker). For reads beside the store's thread.
  void refuseIfHeld() const;
  void acquire();
  void checkLock() const;
  // Frees the lock; the transaction owner and the pending changes go with it.
  void release();
  // The locked database; a storage error when none is open.
  storage::Database& db();
  // Rolls back whatever transaction is open under the lock, ignoring failures, and frees
  // the lock. Nothing when the lock is free.
  void abandon();

  // --- the configuration transaction ---
  void setTransactionOwner(uint64_t connection) { transactionOwner_ = connection; }
  bool ownsTransaction(uint64_t connection) const {
    return transactionOwner_ && *transactionOwner_ == connection;
  }
  // The owner of a configuration transaction the store lost (its connection dropped, the
  // backend was ended) learns it at its next call, which fails; the lock was freed for the
  // others as soon as one of them asked for it.
  void refuseIfLost(uint64_t connection);
  static std::string lostTransactionText();
  // The lock stays held past the call that took it (LockGuard::keep()).
  void holdAcrossCalls() { heldAcrossCalls_ = true; }
  void forgetLost(uint64_t connection) {
    if (lostOwner_ == connection) lostOwner_.reset();
  }
  // The function `name` (a registered name, which outlives the transaction) is one change
  // of the open transaction.
  void recordChange(const std::string* name) {
    if (name) pending_.push_back(name);
  }
  // A call of a configuration transaction, with where its history rows end
  // (history::rowMark), which tells its rows from the next call's.
  void recordChange(const std::string* name, int64_t rowMark) {
    if (!name) return;
    pending_.push_back(name);
    pendingMarks_.push_back(rowMark);
  }
  // The last change recorded puts change `sequence` back (Config.Undo).
  void recordUndo(int64_t sequence) { pendingUndo_ = sequence; }
  // The number the last commit gave its last change (0 when it logged none).
  int64_t lastCommitted() const { return lastCommitted_; }
  // Under the lock: logs the pending changes and commits, then frees the lock. A failed
  // commit is rolled back and frees it too; so does a transaction that is gone.
  void commit();
  // Under the lock: rolls back and frees the lock, also when the rollback fails.
  void rollback();

 private:
  std::unique_ptr<storage::Database> database_;
  std::optional<ConnectionInfo> info_;
  // Held exactly while `locked_` is set; `lockedDatabase_` is the database at the time the
  // lock was taken (none while the storage is closed).
  bool locked_ = false;
  storage::Database* lockedDatabase_ = nullptr;
  std::optional<uint64_t> transactionOwner_;
  std::optional<uint64_t> lostOwner_;
  std::atomic<bool> heldAcrossCalls_ = false;
  std::vector<const std::string*> pending_;
  std::vector<int64_t> pendingMarks_;
  std::optional<int64_t> pendingUndo_;
  int64_t lastCommitted_ = 0;
  std::function<void()> lockReleased_;
  std::function<void()> changesCommitted_;
  // closeWhenIdle(): armed at most once; a release meanwhile only moves lastUse_, and the
  // timer, when it fires early, waits for the rest.
  void armIdle(std::chrono::steady_clock::duration after);
  std::unique_ptr<boost::asio::steady_timer> idleTimer_;
  std::chrono::milliseconds idle_{0};
  std::chrono::steady_clock::time_point lastUse_;
  bool idleArmed_ = false;
  LifeToken life_;
};

// Holds the lock for one call: on scope exit a transaction begun through it is rolled
// back and the lock freed, unless it was committed, rolled back or kept.
class LockGuard {
 public:
  explicit LockGuard(ConfigStore& store) : store_(store) { store_.acquire(); }
  ~LockGuard();
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  storage::Database& db() { return store_.db(); }
  // A configuration transaction; refused when the database is in one already.
  void begin();
  // A consistent, read-only view (rolled back on exit).
  void beginSnapshot();
  void commit();
  void rollback();
  // The lock stays held past the scope: a transaction that spans calls, or a long call's
  // worker, ends it through the store.
  void keep() {
    held_ = false;
    store_.holdAcrossCalls();
  }

 private:
  ConfigStore& store_;
  bool held_ = true;
  bool began_ = false;
};

}  // namespace orv::server
