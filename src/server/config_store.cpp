#include "server/config_store.h"

#include <stdexcept>

#include "common/log.h"
#include "server/change_log.h"

namespace orv::server {
namespace {

constexpr const char* kSource = "EmbeddedServer\\dmCommandHandler";

[[noreturn]] void assertionFailure(const char* message, int line) {
  throw std::runtime_error(std::string(message) + " (" + kSource + ", line " +
                           std::to_string(line) + ")");
}

}  // namespace

void ConfigStore::open(std::unique_ptr<storage::Database> db, std::optional<ConnectionInfo> info) {
  database_ = std::move(db);
  info_ = std::move(info);
}

void ConfigStore::close() {
  abandon();
  idleTimer_.reset();
  idleArmed_ = false;
  database_.reset();
}

void ConfigStore::closeWhenIdle(boost::asio::io_context& io, std::chrono::milliseconds idle) {
  idleTimer_ = std::make_unique<boost::asio::steady_timer>(io);
  idle_ = idle;
  lastUse_ = std::chrono::steady_clock::now();
  armIdle(idle_);
}

void ConfigStore::armIdle(std::chrono::steady_clock::duration after) {
  idleArmed_ = true;
  idleTimer_->expires_after(after);
  idleTimer_->async_wait(life_.guard([this](boost::system::error_code ec) {
    if (ec) return;
    idleArmed_ = false;
    // Held: the release that ends it arms the timer again.
    if (locked_ || !database_) return;
    auto left = lastUse_ + idle_ - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) return armIdle(left);
    database_->closeConnection();
  }));
}

void ConfigStore::acquire() {
  if (locked_ && transactionOwner_ && lockedDatabase_ && !lockedDatabase_->transactionAlive()) {
    // The configuration transaction is gone with its connection: keeping the lock would
    // refuse everyone for as long as its owner stays idle.
    const uint64_t owner = *transactionOwner_;
    common::log::line("the configuration transaction of client " + std::to_string(owner) +
                      " was lost with its connection to the store; the lock is free again");
    abandon();
    lostOwner_ = owner;
  }
  if (locked_) throw std::runtime_error("Cannot acquire a lock when there already is one.");
  locked_ = true;
  lockedDatabase_ = database_.get();
}

void ConfigStore::refuseIfLost(uint64_t connection) {
  if (lostOwner_ != connection) return;
  lostOwner_.reset();
  throw std::runtime_error(lostTransactionText());
}

std::string ConfigStore::lostTransactionText() {
  return "The configuration transaction was lost: the connection to the configuration store "
         "dropped and the store rolled it back. Nothing of it was kept; start a new one.";
}

void ConfigStore::refuseIfHeld() const {
  if (heldAcrossCalls_)
    throw std::runtime_error("Cannot acquire a lock when there already is one.");
}

void ConfigStore::checkLock() const {
  if (!locked_) throw std::runtime_error("No database lock acquired.");
}

void ConfigStore::release() {
  if (!locked_) throw std::runtime_error("Cannot release a lock when there isn't one.");
  locked_ = false;
  heldAcrossCalls_ = false;
  lockedDatabase_ = nullptr;
  transactionOwner_.reset();
  pending_.clear();
  pendingMarks_.clear();
  pendingUndo_.reset();
  if (idleTimer_) {
    lastUse_ = std::chrono::steady_clock::now();
    if (!idleArmed_) armIdle(idle_);
  }
  if (lockReleased_) lockReleased_();
}

storage::Database& ConfigStore::db() {
  if (!lockedDatabase_)
    throw storage::StorageError(
        "The configuration database is not open; call Config.SetConnection first.");
  return *lockedDatabase_;
}

void ConfigStore::abandon() {
  if (!locked_) return;
  // A rollback may fail once (SQLite's busy while a statement is still active; a passing
  // error) and succeed when tried again; a transaction left open with the lock free would
  // refuse every later call.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (lockedDatabase_ && lockedDatabase_->inTransaction()) lockedDatabase_->rollback();
      break;
    } catch (...) {
    }
  }
  release();
}

void ConfigStore::commit() {
  checkLock();
  if (!lockedDatabase_ || !lockedDatabase_->inTransaction()) {
    // The transaction is gone under the lock: its connection was lost, or the database
    // rolled it back by itself (SQLite may, on a full disk or an I/O error). The lock goes
    // with it, or it would keep every other client out until its owner disconnects.
    release();
    assertionFailure("Database not in a transaction, can't commit transaction.",
                     kLineCommitWithout);
  }
  const bool changed = !pending_.empty();
  lastCommitted_ = 0;
  try {
    const int64_t last = changes::append(*lockedDatabase_, pending_, pendingMarks_, pendingUndo_);
    lockedDatabase_->commit();
    lastCommitted_ = last;
  } catch (...) {
    abandon();
    throw;
  }
  release();
  if (changed && changesCommitted_) changesCommitted_();
}

void ConfigStore::rollback() {
  checkLock();
  if (!lockedDatabase_ || !lockedDatabase_->inTransaction()) {
    release();  // as for a commit: the transaction is gone
    assertionFailure("Database not in a transaction, can't rollback transaction.",
                     kLineRollbackWithout);
  }
  try {
    lockedDatabase_->rollback();
  } catch (...) {
    abandon();  // tries once more: a transaction left open would meet the next client
    throw;
  }
  release();
}

LockGuard::~LockGuard() {
  if (!held_) return;
  if (began_)
    store_.abandon();
  else if (store_.locked())
    store_.release();
}

void LockGuard::begin() {
  storage::Database& d = db();
  // The lock is ours, so an open transaction is one that a failed rollback left behind
  // (abandon() tried twice): it belongs to nobody, and keeping it would refuse every call.
  if (d.inTransaction()) {
    try {
      d.rollback();
    } catch (...) {
    }
  }
  if (d.inTransaction())
    assertionFailure("Database already in a transaction, can't start transaction.",
                     kLineStartInTransaction);
  d.begin();
  began_ = true;
}

void LockGuard::beginSnapshot() {
  began_ = true;
  storage::Database& d = db();
  d.begin();
  if (d.dialect() == storage::Dialect::PostgreSQL)
    d.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
}

void LockGuard::commit() {
  held_ = false;
  store_.commit();
}

void LockGuard::rollback() {
  held_ = false;
  store_.rollback();
}

}  // namespace orv::server
