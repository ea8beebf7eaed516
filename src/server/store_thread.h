// The store's own thread. Every remote function that touches the configuration store runs
// there, one call at a time and in the order the calls arrived, so that the configuration
// lock means what it always has; the serving thread meanwhile goes on with every other
// connection and never waits on the store. Answers travel back to the serving thread.
// Dispatching happens on the serving thread; the work and what it owns (the command
// handler, the store, the change feed and their timers) live on this thread only.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/function_group.h"

namespace orv::server {

// How long a call may wait for the store: ORV5_STORE_TIMEOUT_MS, else 5 s.
std::chrono::milliseconds storeTimeoutFromEnvironment();

class StoreThread {
 public:
  using FailureLog = std::function<void(std::string_view function, const std::exception&)>;

  // `serving` is the serving thread's loop; `bound` is how long a call may stay queued
  // behind others before it is answered that the store did not answer (it then never runs).
  StoreThread(boost::asio::io_context& serving, std::chrono::milliseconds bound, FailureLog log);
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // The store thread's loop: what runs there posts and arms timers on it.
  boost::asio::io_context& io() { return io_; }
  std::chrono::milliseconds bound() const { return bound_; }
  void start();

  // What to do when a call has not been answered within `within` of its arrival (read from
  // its parameters on the serving thread): `answer` it there without the store.
  struct Patience {
    std::function<std::chrono::milliseconds(const rpc::Params&)> within;
    std::function<void(const rpc::Params&, const rpc::Reply&)> answer;
  };
  // `f` as a function that runs on this thread. Without `patience`, a call still queued
  // after the bound fails with a message naming the store; one that has started is bounded
  // by the store's own waits (storage::Database::setWaitBound).
  rpc::Function dispatch(rpc::Function f, Patience patience = {});

  // Runs `work` on this thread after what is queued; false when it has not ended within
  // `within` (it may still run later).
  bool runAndWait(std::function<void()> work, std::chrono::milliseconds within);
  void post(std::function<void()> work);

  // The store's name for the messages of calls that never ran; set from the store thread.
  void setStoreName(std::string name);

  // Stops the loop and joins the thread, waiting at most `within`; false when the thread
  // is still busy (stuck in a store call that ignores its interrupt), and is left to the
  // process's exit.
  bool stop(std::chrono::milliseconds within);

 private:
  struct Call;
  std::string queuedTooLong() const;
  // Calls with the common patience, in arrival order (so by deadline): one timer for all
  // instead of one each, which would cost every call a timer of the serving loop.
  struct Pending {
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<Call> call;
    rpc::Reply reply;
  };
  void watch(std::shared_ptr<Call> call, const rpc::Reply& reply);
  void answered(Call& call);
  void sweep();

  boost::asio::io_context& serving_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::chrono::milliseconds bound_;
  FailureLog log_;
  std::thread thread_;
  std::deque<Pending> pending_;
  boost::asio::steady_timer sweepTimer_;
  bool sweepArmed_ = false;
  mutable std::mutex nameMutex_;
  std::string storeName_;
  bool stopped_ = false;
};

}  // namespace orv::server
