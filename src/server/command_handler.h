// The command-handler module: every remote function except Config.SetConnection, the
// database lock that hands the one database to one handler at a time, and the handler
// modes (read; own transaction; caller's transaction) that the function files build on.
// Runs on the server's one serving thread only; the lock needs no mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/function_group.h"
#include "storage/database.h"

namespace orv::server {

class TdmodServer;

// A select together with the fields its dataset carries, in select order.
struct Select {
  std::string_view sql;
  std::vector<rpc::FieldDef> fields;
};

class TdmodCommandHandler {
 public:
  // Creates the module's functions and runs the creation check ("No OnExecute
  // handler for ..."); throws on failure.
  explicit TdmodCommandHandler(TdmodServer& owner);

  // Adds the module's functions to the server's group.
  void JoinGroup(rpc::FunctionGroup& group);

  // Called for every closed connection: a configuration transaction opened on it and
  // still open is rolled back so that it cannot block the other clients.
  void ClientDisconnected(uint64_t connection);
  // The server is closing its database: drop any configuration transaction.
  void DatabaseClosing();
  // Records which connection opened the configuration transaction now open.
  void SetTransactionOwner(uint64_t connection) { transactionOwner_ = connection; }

  // --- database lock ---
  void AcquireLock();
  void CheckLock();
  void ReleaseLock();
  void StartConfigTransaction();
  void CommitConfigTransaction();
  void RollbackConfigTransaction();

  // --- shared statement operations ---
  void ExecuteStatement(std::string_view sql, const storage::Binds& binds, bool own);
  std::unique_ptr<storage::Rows> OpenStatement(std::string_view sql,
                                               const storage::Binds& binds = {});
  static void CopyQueryToResult(storage::Rows& rows, const std::vector<rpc::FieldDef>& fields,
                                rpc::Value& result);

  // --- handler modes ---
  // read: takes the lock, copies the select's rows into the result, frees the lock.
  void Read(rpc::Value& result, const Select& select, const storage::Binds& binds = {});

  // own transaction (and its "new number" and "bound parameters" forms): runs `work`
  // on the database inside a transaction of its own, under the lock; commits, or rolls
  // back and passes the error on. Returns what `work` returns.
  template <class Work>
  auto OwnTransaction(Work&& work) {
    StartConfigTransaction();
    try {
      if constexpr (std::is_void_v<decltype(work(db()))>) {
        work(db());
        CommitConfigTransaction();
      } else {
        auto result = work(db());
        CommitConfigTransaction();
        return result;
      }
    } catch (...) {
      RollbackQuietly();
      throw;
    }
  }

  // caller's transaction: runs `work` inside the open configuration transaction, which
  // stays open. A failing call leaves no trace in the transaction.
  template <class Work>
  void CallersTransaction(Work&& work) {
    CheckLock();
    storage::Database& d = db();
    AssertInTransaction();
    d.savepoint("orv5_call");
    try {
      work(d);
    } catch (...) {
      try {
        d.rollbackToSavepoint("orv5_call");
        d.releaseSavepoint("orv5_call");
      } catch (...) {
      }
      throw;
    }
    d.releaseSavepoint("orv5_call");
  }

  // Registers one function of this module. A null handler fails the creation check.
  void Add(std::string name, std::string component, rpc::Handler handler);

 private:
  storage::Database& db();  // the locked database; a storage error when none is open
  void AssertInTransaction();
  void RollbackQuietly();

  TdmodServer& owner_;
  std::vector<rpc::Function> functions_;
  // The lock: held exactly while `locked_` is set; `lockedDatabase_` is the server's
  // database at the time the lock was taken (none while the storage is closed).
  bool locked_ = false;
  storage::Database* lockedDatabase_ = nullptr;
  // The connection that opened the current configuration transaction, if any.
  std::optional<uint64_t> transactionOwner_;
};

// One function per area; each adds that area's functions to the module.
void RegisterConfigFunctions(TdmodCommandHandler& h);
void RegisterEMServerFunctions(TdmodCommandHandler& h);
void RegisterEMConnectionFunctions(TdmodCommandHandler& h);
void RegisterEMConFolderFunctions(TdmodCommandHandler& h);
void RegisterEMFavouriteFunctions(TdmodCommandHandler& h);
void RegisterEMBackupRestoreFunctions(TdmodCommandHandler& h);
void RegisterNavProjectFunctions(TdmodCommandHandler& h);
void RegisterNavFolderObjectFunctions(TdmodCommandHandler& h);
void RegisterNavNoteReportFunctions(TdmodCommandHandler& h);
void RegisterNavHistoryTodoFunctions(TdmodCommandHandler& h);
void RegisterCatalogTemplateFunctions(TdmodCommandHandler& h);

}  // namespace orv::server
