// Long calls: Import, Export and Backup run their work on a worker thread while the serving
// thread goes on answering; the lock keeps the database the worker's alone meanwhile.
#include <boost/asio/post.hpp>
#include <chrono>
#include <thread>

#include "rpc/json_rpc.h"
#include "server/command_handler.h"

namespace orv::server {

struct CommandHandler::LongCall {
  std::thread worker;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::function<void()> interrupt;  // the database's, when the work runs on it
  rpc::Reply reply;                 // answered here only when shutdown stops the call

  explicit LongCall(rpc::Reply r) : reply(std::move(r)) {}
};

namespace {

// How long one statement of a long call may wait for the store: the work itself may take
// minutes, and a lock held elsewhere is worth waiting for longer than for a short call.
constexpr auto kLongCallStoreWait = std::chrono::minutes(10);

// How long shutdown waits for a long call's work to notice it should stop.
constexpr auto kStopWait = std::chrono::milliseconds(700);
constexpr auto kInterruptAgain = std::chrono::milliseconds(100);

void runWork(const CommandHandler::LongWork& work, CommandHandler::LongAccess access,
             storage::Database* db, const std::atomic<bool>& stop) {
  if (access == CommandHandler::LongAccess::None) return work(nullptr, stop);
  db->setWaitBound(kLongCallStoreWait);
  db->begin();
  if (access == CommandHandler::LongAccess::Snapshot &&
      db->dialect() == storage::Dialect::PostgreSQL)
    db->execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  work(db, stop);
}

}  // namespace

CommandHandler::~CommandHandler() {
  stopLongCall();
}

void CommandHandler::addLong(std::string name, rpc::About about, std::vector<rpc::ParamSpec> params,
                             rpc::ResultSpec result, LongAccess access,
                             std::function<LongJob(const rpc::Params&)> prepare) {
  auto registered = std::make_shared<const std::string>(name);
  addAsync(
      std::move(name), std::move(about), std::move(params), std::move(result),
      [this, access, registered, prepare = std::move(prepare)](
          const rpc::Caller&, const rpc::Params& p, const rpc::Reply& reply) {
        if (longCall_)
          throw std::runtime_error(
              "Another import, export or backup is running; try again when it has "
              "finished.");
        LongJob job = prepare(p);
        storage::Database* database = nullptr;
        if (access != LongAccess::None) {
          // Held until the work has ended; finishLongCall frees it.
          LockGuard lock(store_);
          database = &lock.db();
          lock.keep();
        }
        if (!useWorkers_) {
          std::atomic<bool> stop{false};
          std::exception_ptr error;
          std::string why;
          try {
            runWork(job.work, access, database, stop);
          } catch (const LongCallError& e) {
            error = std::current_exception();
            why = e.what();
          } catch (const std::exception& e) {
            error = std::current_exception();
            why = job.failure(e.what());
          }
          return finishLongCall(access, registered.get(), error, reply, why, job.failure);
        }
        auto call = std::make_shared<LongCall>(reply);
        if (database) call->interrupt = database->interrupter();
        call->worker = std::thread([this, call = call.get(), weak = std::weak_ptr(call),
                                    job = std::move(job), access, database, registered, reply] {
          std::exception_ptr error;
          std::string why;
          try {
            runWork(job.work, access, database, call->stop);
          } catch (const LongCallError& e) {
            error = std::current_exception();
            why = e.what();
          } catch (const std::exception& e) {
            error = std::current_exception();
            why = job.failure(call->stop ? "the server is shutting down" : e.what());
          } catch (...) {
            error = std::current_exception();
            why = job.failure("unexpected failure");
          }
          call->ended = true;
          boost::asio::post(
              io_, [this, weak, access, registered, reply, error, why, failure = job.failure] {
                // Dropped by shutdown meanwhile: nothing here is ours any more.
                auto mine = weak.lock();
                if (!mine || mine != longCall_) return;
                mine->worker.join();
                longCall_.reset();
                finishLongCall(access, registered.get(), error, reply, why, failure);
              });
        });
        longCall_ = std::move(call);
      });
}

void CommandHandler::finishLongCall(LongAccess access, const std::string* name,
                                    std::exception_ptr error, const rpc::Reply& reply,
                                    const std::string& failureText,
                                    const std::function<std::string(const std::string&)>& failure) {
  if (access != LongAccess::None)
    if (storage::Database* db = store_.database()) db->setWaitBound(storeWait_);
  if (!error && access == LongAccess::Change) {
    try {
      store_.recordChange(name);
      store_.commit();
    } catch (const std::exception& e) {
      // A failed commit is the work's failure, in the job's words ("Nothing was changed.").
      store_.abandon();
      return reply.fail(rpc::code::handlerError, failure ? failure(e.what()) : e.what());
    }
    return reply.succeed(rpc::Value());
  }
  if (access != LongAccess::None) store_.abandon();
  if (error) return reply.fail(rpc::code::handlerError, failureText);
  reply.succeed(rpc::Value());
}

void CommandHandler::stopLongCall() {
  std::shared_ptr<LongCall> call = std::move(longCall_);
  if (!call) return;
  call->stop = true;
  // The interrupt stops the running statement and every later one until the work rolls
  // back; it is sent again now and then only for work that began its transaction after it
  // (a begin clears it). A PostgreSQL interrupt costs a connection of its own.
  const auto start = std::chrono::steady_clock::now();
  auto nextInterrupt = start;
  for (auto now = start; !call->ended && now < start + kStopWait;
       now = std::chrono::steady_clock::now()) {
    if (call->interrupt && now >= nextInterrupt) {
      call->interrupt();
      nextInterrupt = now + kInterruptAgain;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  call->worker.join();
  call->reply.fail(rpc::code::shuttingDown, "The server is shutting down.");
}

}  // namespace orv::server
