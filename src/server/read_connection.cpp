/*
 * Opens the connection lazily and tracks its last use for a single idle timer; only the
 * interrupter, which other threads may call, is kept under the mutex.
 */
#include "server/read_connection.h"

namespace orv::server {

namespace {
thread_local ReadConnection* currentRead = nullptr;
}

ReadConnection* ReadConnection::current() {
  return currentRead;
}

void ReadConnection::install() {
  currentRead = this;
}

void ReadConnection::setOpener(Opener open, std::chrono::milliseconds idle) {
  // Drops the old connection, so the next db() opens through the new opener.
  close();
  open_ = std::move(open);
  idle_ = idle;
}

storage::Database& ReadConnection::db() {
  if (!db_) {
    if (!open_)
      throw storage::StorageError(
          "The configuration database is not open; call Config.SetConnection first.");
    db_ = open_();
    std::lock_guard<std::mutex> hold(interruptMutex_);
    interrupt_ = db_->interrupter();
  }
  if (idle_.count() > 0) {
    lastUse_ = std::chrono::steady_clock::now();
    if (!idleArmed_) armIdle();
  }
  return *db_;
}

void ReadConnection::armIdle() {
  idleArmed_ = true;
  if (!idleTimer_) idleTimer_.emplace(io_);
  idleTimer_->expires_at(lastUse_ + idle_);
  idleTimer_->async_wait([this](boost::system::error_code ec) {
    idleArmed_ = false;
    if (ec || !db_) return;
    // A use moves lastUse_ but not the running timer: with 10 s idle and uses at 0 and 7 s, it
    // fires at 10 and is armed again for 17.
    if (std::chrono::steady_clock::now() < lastUse_ + idle_) return armIdle();
    db_->closeConnection();
  });
}

void ReadConnection::close() {
  if (idleTimer_) idleTimer_->cancel();
  {
    std::lock_guard<std::mutex> hold(interruptMutex_);
    interrupt_ = nullptr;
  }
  db_.reset();
}

void ReadConnection::interrupt() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> hold(interruptMutex_);
    // Copied so that the call runs unlocked and cannot hold up db() or close().
    f = interrupt_;
  }
  if (f) f();
}

}  // namespace orv::server
