#include "server/store_thread.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <optional>

#include "rpc/json_rpc.h"
#include "storage/database.h"

namespace orv::server {

namespace {
constexpr unsigned long kDefaultStoreTimeoutMs = 5000;
}

std::chrono::milliseconds storeTimeoutFromEnvironment() {
  const char* v = std::getenv("ORV5_STORE_TIMEOUT_MS");
  char* end = nullptr;
  unsigned long ms = v && *v ? std::strtoul(v, &end, 10) : 0;
  return std::chrono::milliseconds(ms > 0 && *end == 0 ? ms : kDefaultStoreTimeoutMs);
}

// One dispatched call: whether it has started on the store thread or was given up on the
// serving thread (whichever comes first decides), and the timer of its patience.
struct StoreThread::Call {
  enum State { Queued, Started, GivenUp };
  std::atomic<int> state{Queued};
  std::optional<boost::asio::steady_timer> timer;  // a patience of its own
  bool answered = false;                           // serving thread only
};

StoreThread::StoreThread(boost::asio::io_context& serving, std::chrono::milliseconds bound,
                         FailureLog log)
    : serving_(serving),
      work_(io_.get_executor()),
      bound_(bound),
      log_(std::move(log)),
      sweepTimer_(serving) {}

StoreThread::~StoreThread() {
  stop(std::chrono::seconds(2));
}

void StoreThread::start() {
  thread_ = std::thread([this] { io_.run(); });
}

void StoreThread::post(std::function<void()> work) {
  boost::asio::post(io_, std::move(work));
}

bool StoreThread::runAndWait(std::function<void()> work, std::chrono::milliseconds within) {
  if (!thread_.joinable()) {
    work();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  boost::asio::post(io_, [work = std::move(work), done] {
    try {
      work();
    } catch (...) {
    }
    done->set_value();
  });
  return ended.wait_for(within) == std::future_status::ready;
}

bool StoreThread::stop(std::chrono::milliseconds within) {
  if (stopped_) return true;
  stopped_ = true;
  if (!thread_.joinable()) return true;
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> f = ended->get_future();
  // Posted while the loop still has work: without it, run() may return before the stop is
  // seen, and the wait below would last its whole bound.
  boost::asio::post(io_, [this, ended] {
    io_.stop();
    ended->set_value();
  });
  work_.reset();
  if (f.wait_for(within) != std::future_status::ready) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

void StoreThread::setStoreName(std::string name) {
  std::lock_guard<std::mutex> hold(nameMutex_);
  storeName_ = std::move(name);
}

void StoreThread::watch(std::shared_ptr<Call> call, const rpc::Reply& reply) {
  pending_.push_back({std::chrono::steady_clock::now() + bound_, std::move(call), reply});
  if (!sweepArmed_) {
    sweepArmed_ = true;
    sweepTimer_.expires_at(pending_.front().deadline);
    sweepTimer_.async_wait([this](boost::system::error_code ec) {
      sweepArmed_ = false;
      if (!ec) sweep();
    });
  }
}

void StoreThread::answered(Call& call) {
  call.answered = true;
  if (call.timer) call.timer->cancel();
  // Calls are mostly answered in the order they came: the answered front goes at once.
  while (!pending_.empty() && pending_.front().call->answered) pending_.pop_front();
}

void StoreThread::sweep() {
  const auto now = std::chrono::steady_clock::now();
  while (!pending_.empty() && pending_.front().deadline <= now) {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    int queued = Call::Queued;
    if (!p.call->answered && p.call->state.compare_exchange_strong(queued, Call::GivenUp))
      p.reply.fail(rpc::code::handlerError, queuedTooLong());
  }
  while (!pending_.empty() && pending_.front().call->answered) pending_.pop_front();
  if (pending_.empty()) return;
  sweepArmed_ = true;
  sweepTimer_.expires_at(pending_.front().deadline);
  sweepTimer_.async_wait([this](boost::system::error_code ec) {
    sweepArmed_ = false;
    if (!ec) sweep();
  });
}

std::string StoreThread::queuedTooLong() const {
  std::string name;
  {
    std::lock_guard<std::mutex> hold(nameMutex_);
    name = storeName_;
  }
  return "The configuration store" + (name.empty() ? std::string() : " (" + name + ")") +
         " did not answer within " + storage::waitText(bound_) +
         ": an earlier call is still waiting for it. This call did not run.";
}

rpc::Function StoreThread::dispatch(rpc::Function f, Patience patience) {
  auto inner = std::make_shared<rpc::Function>(f);
  f.onExecute = nullptr;
  f.onStart = [this, inner, patience](const rpc::Caller& caller, const rpc::Params& params,
                                      const rpc::Reply& reply) {
    // The parameters stay readable until the call is answered: they belong to the
    // request, which its answer keeps.
    auto call = std::make_shared<Call>();
    if (patience.within) {
      call->timer.emplace(serving_, patience.within(params));
      call->timer->async_wait([call, reply, params, patience](boost::system::error_code ec) {
        if (!ec) patience.answer(params, reply);
      });
    } else {
      watch(call, reply);
    }
    // Taken back while still queued, it never runs (its caller answers it).
    reply.onWithdraw([this, call] {
      int queued = Call::Queued;
      if (!call->state.compare_exchange_strong(queued, Call::GivenUp)) return false;
      answered(*call);  // its patience or its place in the sweep ends here
      return true;
    });
    // Answers hop back to the serving thread, where the first one counts.
    rpc::Reply back([this, reply, call](rpc::Value* result, int code, const std::string& error) {
      std::optional<rpc::Value> value;
      if (result) value.emplace(std::move(*result));
      boost::asio::post(serving_,
                        [this, reply, call, value = std::move(value), code, error]() mutable {
                          answered(*call);
                          if (value)
                            reply.succeed(std::move(*value));
                          else
                            reply.fail(code, error);
                        });
    });
    boost::asio::post(io_, [this, inner, call, caller, params, back] {
      int queued = Call::Queued;
      if (!call->state.compare_exchange_strong(queued, Call::Started)) return;
      try {
        if (inner->onStart) return inner->onStart(caller, params, back);
        rpc::Value result;
        inner->onExecute(caller, params, result);
        back.succeed(std::move(result));
      } catch (const rpc::ParamError& e) {
        back.fail(rpc::code::invalidParams, e.what());
      } catch (const std::bad_alloc&) {
        back.fail(rpc::code::handlerError, "Out of memory while answering this call.");
      } catch (const std::exception& e) {
        if (log_) log_(inner->name, e);
        back.fail(rpc::code::handlerError, e.what());
      }
    });
  };
  return f;
}

}  // namespace orv::server
