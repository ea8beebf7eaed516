// The command-handler module: every remote function except Config.SetConnection, and the
// handler modes (read; own transaction; caller's transaction) that the function files build
// on, over the configuration store's lock. Runs on the server's one serving thread only.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/function_group.h"
#include "server/change_feed.h"
#include "server/config_store.h"
#include "server/history.h"
#include "server/read_connection.h"
#include "storage/database.h"

namespace orv::server {

// A select together with the fields its dataset carries, in select order.
struct Select {
  std::string_view sql;
  std::vector<rpc::FieldDef> fields;
};

class CommandHandler {
 public:
  // Creates the module's functions over `store`; `clientCount` tells the status functions
  // how many clients are connected.
  CommandHandler(boost::asio::io_context& io, ConfigStore& store, std::function<int()> clientCount);
  // Waits for a long call still under way (stopLongCall).
  ~CommandHandler();

  // Adds the module's functions to the server's group, each through `wrap` when given (the
  // server's store thread).
  void joinGroup(rpc::FunctionGroup& group,
                 const std::function<rpc::Function(rpc::Function)>& wrap = {});

  // Called for every closed connection: a configuration transaction opened on it and
  // still open is rolled back so that it cannot block the other clients.
  void onClientDisconnected(uint64_t connection);
  // The server is closing its database: drop any configuration transaction.
  void onDatabaseClosing();

  // The change log's waiters (Config.WaitForChanges) and, on PostgreSQL, its listener.
  ChangeFeed& changes() { return changes_; }

  // The configuration store (status functions read what is open there).
  ConfigStore& store() { return store_; }
  int clientCount() const { return clientCount_(); }

  // --- the configuration transaction that spans calls ---
  // Takes the lock and keeps it, with a transaction owned by `connection`.
  void startConfigTransaction(uint64_t connection);
  void commitConfigTransaction() { store_.commit(); }
  void rollbackConfigTransaction() { store_.rollback(); }
  // How long a call may wait for the store (storage::Database::setWaitBound); long calls
  // keep a longer bound of their own.
  void setStoreWait(std::chrono::milliseconds bound) { storeWait_ = bound; }
  std::chrono::milliseconds storeWait() const { return storeWait_; }

  // --- shared statement operations ---
  // Runs one statement in a transaction of its own, under the lock.
  void executeStatement(std::string_view sql, const storage::Binds& binds);
  std::unique_ptr<storage::Rows> openStatement(std::string_view sql,
                                               const storage::Binds& binds = {});
  static void copyQueryToResult(storage::Rows& rows, const std::vector<rpc::FieldDef>& fields,
                                rpc::Value& result);

  // --- handler modes ---
  // read: takes the lock, copies the select's rows into the result, frees the lock.
  void read(rpc::Value& result, const Select& select, const storage::Binds& binds = {});

  // own transaction (and its "new number" and "bound parameters" forms): runs `work`
  // on the database inside a transaction of its own, under the lock; commits, or rolls
  // back and passes the error on. Returns what `work` returns.
  template <class Work>
  auto ownTransaction(Work&& work) {
    LockGuard lock(store_);
    lock.begin();
    if constexpr (std::is_void_v<decltype(work(lock.db()))>) {
      work(lock.db());
      store_.recordChange(running_);
      lock.commit();
    } else {
      auto result = work(lock.db());
      store_.recordChange(running_);
      lock.commit();
      return result;
    }
  }

  // snapshot: runs `work` under the lock on one consistent, read-only view of the
  // database, in a transaction that is rolled back: a read, never a change.
  template <class Work>
  auto snapshot(Work&& work) {
    if (ReadConnection* reads = ReadConnection::current()) {
      storage::Database& db = beginReadSnapshot(*reads);
      try {
        auto result = work(db);
        db.rollback();
        return result;
      } catch (...) {
        try {
          db.rollback();
        } catch (...) {
        }
        throw;
      }
    }
    LockGuard lock(store_);
    lock.beginSnapshot();
    return work(lock.db());
  }

  // caller's transaction: runs `work` inside the open configuration transaction, which
  // stays open. A failing call leaves no trace in the transaction; where its undoing fails
  // too, the whole transaction is rolled back and the lock freed.
  template <class Work>
  void callersTransaction(Work&& work) {
    store_.checkLock();
    storage::Database& d = store_.db();
    if (!d.inTransaction()) throw std::runtime_error("Database not in a transaction.");
    if (!d.transactionAlive()) {
      store_.abandon();
      throw std::runtime_error(ConfigStore::lostTransactionText());
    }
    d.savepoint("orv5_call");
    int64_t rowMark = 0;
    try {
      work(d);
      // Where the call's history rows end, read while a failure still takes the call back.
      rowMark = history::rowMark(d);
      d.releaseSavepoint("orv5_call");
    } catch (...) {
      try {
        d.rollbackToSavepoint("orv5_call");
        d.releaseSavepoint("orv5_call");
      } catch (...) {
        // The failed call's work may still be in the transaction, and its commit would
        // keep part of a call that answered failure: the transaction goes whole.
        store_.abandon();
      }
      throw;
    }
    store_.recordChange(running_, rowMark);
  }

  // Registers one function of this module with what it reads and answers (the words are
  // in rpc::declare). The handler can read only the declared parameters, each only as
  // its declared kind.
  void add(std::string name, rpc::About about, std::vector<rpc::ParamSpec> params,
           rpc::ResultSpec result, rpc::Handler handler);
  // The same for a function that only reads (its handler uses read() or snapshot() and
  // nothing else of the store): the server may run it on its read connection, beside a
  // write that waits for the store.
  void addRead(std::string name, rpc::About about, std::vector<rpc::ParamSpec> params,
               rpc::ResultSpec result, rpc::Handler handler);
  bool isRead(const std::string& name) const { return reads_.count(name) != 0; }
  // --- long calls (Import, Export, Backup) ---
  // What a long call needs of the database while its work runs on a worker thread.
  enum class LongAccess {
    Change,    // a transaction of its own, committed (one change) on the serving thread
    Snapshot,  // a consistent read-only view, rolled back afterwards
    None,      // no part of the configuration database (a copy on a connection of its own)
  };
  // The work of a long call, on the worker: the locked database (nullptr for None) and a
  // flag that is set when the server wants it to stop.
  using LongWork = std::function<void(storage::Database* db, const std::atomic<bool>& stop)>;
  // A failure of a long call's work whose message is the answer as it stands (the job's
  // `failure` does not word it again).
  class LongCallError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  struct LongJob {
    LongWork work;
    // The answer's words for a failure of the work, given the reason.
    std::function<std::string(const std::string& why)> failure;
  };
  // Registers a function whose work may take seconds. `prepare` checks the parameters on
  // the serving thread and returns the work, which then runs on a worker so that the
  // serving thread goes on answering. With Change and Snapshot the lock is taken first
  // (another client's lock refuses the call at once) and held until the work has ended:
  // meanwhile other clients get the lock message, never a frozen connection, and the
  // database is the worker's alone. One long call runs at a time. A failure is answered
  // as the job's `failure` words it. Without a serving loop (in-process drivers) the work
  // runs at once on the caller's thread.
  void addLong(std::string name, rpc::About about, std::vector<rpc::ParamSpec> params,
               rpc::ResultSpec result, LongAccess access,
               std::function<LongJob(const rpc::Params&)> prepare);
  // The server serves from its own loop from now on: long work goes to workers.
  void useWorkers() { useWorkers_ = true; }
  // Shutdown: the long call under way is asked to stop, its statement interrupted, and
  // waited for (a second or so). Its transaction is left to onDatabaseClosing's rollback.
  void stopLongCall();

  // Registers one that answers later (rpc::AsyncHandler).
  void addAsync(std::string name, rpc::About about, std::vector<rpc::ParamSpec> params,
                rpc::ResultSpec result, rpc::AsyncHandler handler);
  // A function without parameters that answers the select's rows (mode read).
  void addLoad(std::string name, rpc::About about, const Select& select);

 private:
  struct LongCall;
  // On the read connection: a consistent read-only view, refused like the lock is.
  storage::Database& beginReadSnapshot(ReadConnection& reads);
  void finishLongCall(LongAccess access, const std::string* name, std::exception_ptr error,
                      const rpc::Reply& reply, const std::string& failureText,
                      const std::function<std::string(const std::string&)>& failure);

  boost::asio::io_context& io_;
  ConfigStore& store_;
  std::function<int()> clientCount_;
  std::vector<rpc::Function> functions_;
  // The registered name of the function running now: a change it makes is logged under it
  // (names outlive the transaction: they belong to the registrations).
  const std::string* running_ = nullptr;
  ChangeFeed changes_;
  bool useWorkers_ = false;
  std::chrono::milliseconds storeWait_{5000};
  std::set<std::string> reads_;
  // The long call under way, if any; shared with its completion on the serving thread,
  // which does nothing once this handler has dropped it.
  std::shared_ptr<LongCall> longCall_;
};

// Config.GetConnectionInfo's one row from its parts; also answered without the store
// (no sequence) when the store thread is busy. `storeError`: what is wrong with the store
// now (ChangeFeed::storeProblem()).
void describeConnection(const std::optional<ConnectionInfo>& info, int clients,
                        std::optional<int64_t> sequence, const std::string& notifications,
                        rpc::Value& result, const std::string& storeError = {});

// One function per area; each adds that area's functions to the module.
void registerConfigFunctions(CommandHandler& h);
void registerConfigAdminFunctions(CommandHandler& h);
void registerConfigChangeFunctions(CommandHandler& h);
void registerConfigHistoryFunctions(CommandHandler& h);
void registerEmServerFunctions(CommandHandler& h);
void registerEmConnectionFunctions(CommandHandler& h);
void registerEmConFolderFunctions(CommandHandler& h);
void registerEmFavouriteFunctions(CommandHandler& h);
void registerEmBackupRestoreFunctions(CommandHandler& h);
void registerNavProjectFunctions(CommandHandler& h);
void registerNavFolderObjectFunctions(CommandHandler& h);
void registerNavNoteReportFunctions(CommandHandler& h);
void registerNavHistoryTodoFunctions(CommandHandler& h);
void registerCatalogTemplateFunctions(CommandHandler& h);

}  // namespace orv::server
