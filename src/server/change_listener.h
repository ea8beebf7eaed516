// PostgreSQL notifications of committed changes: LISTEN on a connection of its own whose
// socket the io_context watches, so that no thread polls and nothing waits on a timer while
// the connection is up. Connecting never blocks the serving thread (libpq's non-blocking
// connect). A lost connection is reconnected with growing pauses; changes committed while
// it was away are unknown, which `onReconnected` reports. A connection that stops answering
// (a dead TCP path, a backend that hangs) would look like one on which nothing happens: TCP
// keepalives find a dead path, and a check every few seconds (an empty query that must be
// answered within a bound) finds the rest; either is a lost connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "server/life_token.h"
#include "storage/libpq.h"

namespace orv::server {

class ChangeListener {
 public:
  struct Events {
    std::function<void()> notified;  // a change was committed somewhere on the database
    // LISTEN is in place; `again` after a lost connection (changes meanwhile are unknown).
    std::function<void(bool again)> listening;
    // No connection to listen on, once per outage, with PostgreSQL's reason.
    std::function<void(const std::string& why)> lost;
  };

  ChangeListener(boost::asio::io_context& io, std::string conninfo, Events events);
  ~ChangeListener();

 private:
  void connect();
  void connectStep(PostgresPollingStatusType status);
  void listening();
  void readNotifications();
  void armCheck();
  void sendCheck();
  bool readCheckAnswer();           // false when the connection broke
  void drop(std::string why = {});  // `why` when libpq's message would not say it
  bool watch(int fd);               // points socket_ at libpq's current descriptor

  boost::asio::posix::stream_descriptor socket_;  // libpq's descriptor, never closed here
  boost::asio::steady_timer retry_;
  boost::asio::steady_timer check_;  // the next check, or the bound of the one sent
  bool checkSent_ = false;
  std::string conninfo_;
  Events events_;
  storage::pg::Connection conn_;
  std::chrono::milliseconds pause_;
  bool everConnected_ = false;
  bool down_ = false;  // a lost connection was logged and not yet made again
  LifeToken life_;
};

}  // namespace orv::server
