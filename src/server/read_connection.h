// The reads' own connection to the configuration store, used on the server's read thread:
// a load goes on while a write waits for the store (SQLite readers beside a writer in WAL
// mode, a second PostgreSQL session). Opened at the first read, closed after an idle period
// on PostgreSQL, like the store's main connection. Read thread only; current() tells a
// handler whether it runs there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/database.h"

namespace orv::server {

class ReadConnection {
 public:
  using Opener = std::function<std::unique_ptr<storage::Database>()>;

  explicit ReadConnection(boost::asio::io_context& io) : io_(io) {}

  // From now on reads open their connection with `open` (on the read thread); `idle`
  // zero keeps it open.
  void setOpener(Opener open, std::chrono::milliseconds idle);
  // The connection, opened when need be (throws the store's error when it cannot be had).
  storage::Database& db();
  void close();
  // Stops what the connection runs now; any thread.
  void interrupt();

  // The read connection of the thread that runs now, or null off the read thread.
  static ReadConnection* current();
  // Makes this the calling thread's read connection.
  void install();

 private:
  void armIdle();

  Opener open_;
  std::unique_ptr<storage::Database> db_;
  std::chrono::milliseconds idle_{0};
  boost::asio::io_context& io_;
  // Made only for a store that closes when idle: a timer costs the loop its descriptors.
  std::optional<boost::asio::steady_timer> idleTimer_;
  std::chrono::steady_clock::time_point lastUse_;
  bool idleArmed_ = false;
  std::mutex interruptMutex_;
  std::function<void()> interrupt_;
};

}  // namespace orv::server
