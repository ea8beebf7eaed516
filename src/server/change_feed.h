// Config.WaitForChanges: the waiting calls and what wakes them. A waiter is a deferred
// answer and a timer on the io_context, nothing more: it holds no lock and no database
// work runs for it until a change may have come (a local commit, a notification from
// another server on the same PostgreSQL database). One check then answers every waiter
// that has something new. Runs on the serving thread only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rpc/function_group.h"
#include "server/config_store.h"
#include "server/life_token.h"

namespace orv::server {

class ChangeListener;

class ChangeFeed {
 public:
  // Hears the store's lock releases and commits from now on.
  ChangeFeed(boost::asio::io_context& io, ConfigStore& store);
  ~ChangeFeed();

  // Answers `reply` at once when there are changes above `since` (or the timeout is 0),
  // else when they come or the timeout ends (with no rows).
  void wait(uint64_t connection, int64_t since, std::chrono::milliseconds timeout,
            rpc::Reply reply);

  // The waiters of a closed connection are dropped unanswered.
  void connectionClosed(uint64_t connection);
  // PostgreSQL: notifications from every server on the database, through a connection of
  // their own (`conninfo`), held while there are waiters and for a while after the last.
  // While that connection cannot be had (the database is full, restarting), the store is
  // polled as pollStore() does, so that waiters still learn of every change.
  void listen(const std::string& conninfo);
  // No notifications to be had (a pooler in transaction mode cannot carry a LISTEN): while
  // there are waiters, the newest change number is read through the store: twice a second
  // while changes come, less often while nothing changes (at least once a second).
  void pollStore();
  // The database closes: every waiter is answered with this error, the listener stops.
  void close(int code, const std::string& message);

  // How waiters learn of other servers' changes now, for a status: empty when there are no
  // other servers (SQLite).
  std::string notificationState() const;

  // What is wrong with the store now, for a status: a call or a look at the store failed
  // (or it could not be opened) and none has succeeded since. `storeFailed` keeps the first
  // time of an outage and the latest error; `storeAnswered` ends it.
  void storeFailed(const std::string& why);
  void storeAnswered();
  // "<error> (failing since <local time>)", or empty while the store answers.
  std::string storeProblem() const;

 private:
  struct Waiter {
    uint64_t connection;
    int64_t since;
    rpc::Reply reply;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };

  void schedule();
  void check();
  // The listener serves waiters only: without any, every commit on the database would
  // still wake this server for nothing.
  void startListening();
  void listenerIdle();
  bool polling() const { return pooled_ || (listener_ && !listenFailure_.empty()); }
  void armPoll(bool soon);
  void poll();
  void failAll(const std::string& error);
  void answerAnythingChanged();

  boost::asio::io_context& io_;
  ConfigStore& store_;
  std::map<uint64_t, Waiter> waiters_;
  uint64_t nextWaiter_ = 1;
  bool checkScheduled_ = false;
  bool checkWhenUnlocked_ = false;
  bool starPending_ = false;  // the listener reconnected: "*" to every waiter
  std::string conninfo_;      // PostgreSQL only
  std::unique_ptr<ChangeListener> listener_;
  boost::asio::steady_timer listenerIdle_;
  std::string listenFailure_;  // why the listener has no connection; empty while it has one
  bool pooled_ = false;
  bool pollArmed_ = false;
  std::string pollFailure_;  // the failed read's error, logged once per outage
  boost::asio::steady_timer pollTimer_;
  std::chrono::milliseconds pollEvery_{0};
  std::optional<int64_t> polledNewest_;
  std::string storeError_;  // empty while the store answers
  std::string storeFailingSince_;
  LifeToken life_;
};

}  // namespace orv::server
