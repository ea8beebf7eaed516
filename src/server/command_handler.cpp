#include "server/command_handler.h"

#include <stdexcept>

#include "rpc/json_rpc.h"
#include "server/change_log.h"
#include "server/server.h"

namespace orv::server {
namespace {

constexpr const char* kSource = "EmbeddedServer\\dmCommandHandler";

[[noreturn]] void assertionFailure(const char* message, int line) {
  throw std::runtime_error(std::string(message) + " (" + kSource + ", line " +
                           std::to_string(line) + ")");
}

// Copies one column of the current row into the dataset, as its field type travels.
void pushCell(rpc::Dataset& ds, const storage::Rows& rows, int i, rpc::FieldType type) {
  if (rows.isNull(i)) return ds.pushNull();
  switch (rpc::cellKind(type)) {
    case rpc::CellKind::Integer:
      return ds.pushInt(rows.getInt(i));
    case rpc::CellKind::Boolean:
      return ds.pushBool(rows.getBool(i));
    case rpc::CellKind::Number:
      return ds.pushDouble(rows.getDouble(i));
    case rpc::CellKind::WideMemo:
      return ds.pushWideMemo(rows.getText(i));
    case rpc::CellKind::Bytes:
      return ds.pushBytes(rows.getText(i));
    case rpc::CellKind::Text:
      return ds.pushText(rows.getText(i));
  }
}

}  // namespace

CommandHandler::CommandHandler(Server& owner) : owner_(owner), changes_(owner.io(), *this) {
  registerConfigFunctions(*this);
  registerConfigAdminFunctions(*this);
  registerConfigChangeFunctions(*this);
  registerEmServerFunctions(*this);
  registerEmConnectionFunctions(*this);
  registerEmConFolderFunctions(*this);
  registerEmFavouriteFunctions(*this);
  registerEmBackupRestoreFunctions(*this);
  registerNavProjectFunctions(*this);
  registerNavFolderObjectFunctions(*this);
  registerNavNoteReportFunctions(*this);
  registerNavHistoryTodoFunctions(*this);
  registerCatalogTemplateFunctions(*this);
}

void CommandHandler::add(std::string name, std::vector<rpc::ParamSpec> params,
                         rpc::ResultSpec result, rpc::Handler handler) {
  // The handler runs knowing its own name: a change it makes is logged under it.
  auto registered = std::make_shared<const std::string>(name);
  functions_.push_back(
      {std::move(name),
       {std::move(params), std::move(result)},
       [this, registered, handler = std::move(handler)](const rpc::Caller& caller,
                                                        const rpc::Params& p, rpc::Value& r) {
         running_ = registered.get();
         try {
           handler(caller, p, r);
         } catch (...) {
           running_ = nullptr;
           throw;
         }
         running_ = nullptr;
       }});
}

void CommandHandler::addAsync(std::string name, std::vector<rpc::ParamSpec> params,
                              rpc::ResultSpec result, rpc::AsyncHandler handler) {
  functions_.push_back(
      {std::move(name), {std::move(params), std::move(result)}, nullptr, std::move(handler)});
}

void CommandHandler::addLoad(std::string name, const Select& select) {
  add(std::move(name), {}, rpc::declare::returnsDataset(select.fields),
      [this, &select](const rpc::Caller&, const rpc::Params&, rpc::Value& result) {
        read(result, select);
      });
}

void CommandHandler::joinGroup(rpc::FunctionGroup& group) {
  for (rpc::Function& f : functions_) group.add(std::move(f));
  functions_.clear();
}

// --- lock ---

void CommandHandler::acquireLock() {
  if (locked_) throw std::runtime_error("Cannot acquire a lock when there already is one.");
  locked_ = true;
  lockedDatabase_ = owner_.database();
}

void CommandHandler::checkLock() {
  if (!locked_) throw std::runtime_error("No database lock acquired.");
}

void CommandHandler::releaseLock() {
  if (!locked_) throw std::runtime_error("Cannot release a lock when there isn't one.");
  locked_ = false;
  lockedDatabase_ = nullptr;
  transactionOwner_.reset();
  pendingChanges_.clear();
  changes_.lockReleased();
}

storage::Database& CommandHandler::db() {
  if (!lockedDatabase_)
    throw storage::StorageError(
        "The configuration database is not open; call Config.SetConnection first.");
  return *lockedDatabase_;
}

void CommandHandler::startConfigTransaction() {
  acquireLock();
  try {
    if (lockedDatabase_ && lockedDatabase_->inTransaction())
      assertionFailure("Database already in a transaction, can't start transaction.", 1185);
    db().begin();
  } catch (...) {
    // Without a transaction the lock would be held with nothing to end it.
    releaseLock();
    throw;
  }
}

void CommandHandler::commitConfigTransaction() {
  checkLock();
  if (!lockedDatabase_ || !lockedDatabase_->inTransaction()) {
    // The transaction is gone under the lock: its connection was lost, or the database
    // rolled it back by itself (SQLite may, on a full disk or an I/O error). The lock goes
    // with it, or it would keep every other client out until its owner disconnects.
    releaseLock();
    assertionFailure("Database not in a transaction, can't commit transaction.", 216);
  }
  const bool changed = !pendingChanges_.empty();
  try {
    changes::append(*lockedDatabase_, pendingChanges_);
    lockedDatabase_->commit();
  } catch (...) {
    rollbackQuietly();
    throw;
  }
  releaseLock();
  if (changed) changes_.committed();
}

void CommandHandler::rollbackConfigTransaction() {
  checkLock();
  if (!lockedDatabase_ || !lockedDatabase_->inTransaction()) {
    releaseLock();  // as for a commit: the transaction is gone
    assertionFailure("Database not in a transaction, can't rollback transaction.", 1177);
  }
  try {
    lockedDatabase_->rollback();
  } catch (...) {
    releaseLock();
    throw;
  }
  releaseLock();
}

void CommandHandler::rollbackQuietly() {
  if (!locked_) return;
  try {
    if (lockedDatabase_ && lockedDatabase_->inTransaction()) lockedDatabase_->rollback();
  } catch (...) {
  }
  releaseLock();
}

void CommandHandler::assertInTransaction() {
  if (!db().inTransaction()) throw std::runtime_error("Database not in a transaction.");
}

void CommandHandler::onClientDisconnected(uint64_t connection) {
  changes_.connectionClosed(connection);
  if (transactionOwner_ && *transactionOwner_ == connection) rollbackQuietly();
}

void CommandHandler::onDatabaseClosing() {
  stopLongCall();
  rollbackQuietly();
  changes_.close(rpc::code::shuttingDown, "The server is shutting down.");
}

// --- statements ---

void CommandHandler::executeStatement(std::string_view sql, const storage::Binds& binds) {
  startConfigTransaction();
  try {
    db().execute(sql, binds);
    recordChange();
    commitConfigTransaction();
  } catch (...) {
    rollbackQuietly();
    throw;
  }
}

std::unique_ptr<storage::Rows> CommandHandler::openStatement(std::string_view sql,
                                                             const storage::Binds& binds) {
  checkLock();
  return db().query(sql, binds);
}

void CommandHandler::copyQueryToResult(storage::Rows& rows,
                                       const std::vector<rpc::FieldDef>& fields,
                                       rpc::Value& result) {
  rpc::Dataset ds(fields);
  const int n = static_cast<int>(fields.size());
  while (rows.next())
    for (int i = 0; i < n; ++i) pushCell(ds, rows, i, fields[i].type);
  result = std::move(ds);
}

void CommandHandler::read(rpc::Value& result, const Select& select, const storage::Binds& binds) {
  acquireLock();
  try {
    auto rows = openStatement(select.sql, binds);
    copyQueryToResult(*rows, select.fields, result);
  } catch (...) {
    releaseLock();
    throw;
  }
  releaseLock();
}

}  // namespace orv::server
