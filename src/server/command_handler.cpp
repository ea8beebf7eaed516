/*
 * Builds the table of remote functions and carries out the statements behind them. The constructor
 * fills the table through add and its variants, and joinGroup then moves it into the server's
 * group, so registration has to be finished before that call. A synchronous call passes through
 * the wrapper made in add, which notes the running function's name for the change log. Reads go
 * either to the read connection, when the current thread has one, or to the store under its lock.
 */
#include "server/command_handler.h"

#include <stdexcept>

#include "rpc/json_rpc.h"

namespace orv::server {
namespace {

// Copies one column of the current row into the dataset, as its field type travels.
void pushCell(rpc::Dataset& ds, const storage::Rows& rows, int i, rpc::FieldType type) {
  // Null is tested before the type, so a null cell stays null instead of becoming the zero or
  // empty text a getter might give.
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

CommandHandler::CommandHandler(boost::asio::io_context& io, ConfigStore& store,
                               std::function<int()> clientCount)
    : io_(io), store_(store), clientCount_(std::move(clientCount)), changes_(io, store) {
  registerConfigFunctions(*this);
  registerConfigAdminFunctions(*this);
  registerConfigChangeFunctions(*this);
  registerConfigHistoryFunctions(*this);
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

// The name is copied into shared storage before it is moved into the table. The wrapper owns that
// copy, so the pointer kept in running_ stays valid after joinGroup has moved the entry away.
void CommandHandler::add(std::string name, rpc::About about, std::vector<rpc::ParamSpec> params,
                         rpc::ResultSpec result, rpc::Handler handler) {
  // The handler runs knowing its own name: a change it makes is logged under it.
  auto registered = std::make_shared<const std::string>(name);
  functions_.push_back({std::move(name),
                        {std::move(about), std::move(params), std::move(result)},
                        [this, registered, handler = std::move(handler)](
                            const rpc::Caller& caller, const rpc::Params& p, rpc::Value& r) {
                          // A read on the read thread changes nothing and logs nothing.
                          if (ReadConnection::current()) return handler(caller, p, r);
                          store_.refuseIfLost(caller.connectionId);
                          // ownTransaction and callersTransaction pass this pointer to
                          // recordChange. It is a plain member without a lock, which works because
                          // calls on the read connection have already returned above and never
                          // touch it.
                          running_ = registered.get();
                          try {
                            handler(caller, p, r);
                          } catch (...) {
                            // Cleared on failure as well, so that no later work is logged under
                            // the name of a call that has ended.
                            running_ = nullptr;
                            throw;
                          }
                          running_ = nullptr;
                        }});
}

void CommandHandler::addRead(std::string name, rpc::About about, std::vector<rpc::ParamSpec> params,
                             rpc::ResultSpec result, rpc::Handler handler) {
  // Must come before the call to add, which moves the name away.
  reads_.insert(name);
  add(std::move(name), std::move(about), std::move(params), std::move(result), std::move(handler));
}

// The synchronous slot stays null and the handler is stored unwrapped: running_ is not set for it
// and refuseIfLost is not called.
void CommandHandler::addAsync(std::string name, rpc::About about,
                              std::vector<rpc::ParamSpec> params, rpc::ResultSpec result,
                              rpc::AsyncHandler handler) {
  functions_.push_back({std::move(name),
                        {std::move(about), std::move(params), std::move(result)},
                        nullptr,
                        std::move(handler)});
}

// The handler keeps a reference to the select, not a copy, so the select must live as long as the
// registration; a temporary would dangle.
void CommandHandler::addLoad(std::string name, rpc::About about, const Select& select) {
  addRead(std::move(name), std::move(about), {}, rpc::declare::returnsDataset(select.fields),
          [this, &select](const rpc::Caller&, const rpc::Params&, rpc::Value& result) {
            read(result, select);
          });
}

void CommandHandler::joinGroup(rpc::FunctionGroup& group,
                               const std::function<rpc::Function(rpc::Function)>& wrap) {
  for (rpc::Function& f : functions_) group.add(wrap ? wrap(std::move(f)) : std::move(f));
  // The entries have been moved from, so they are dropped; a second call adds nothing. reads_ is
  // kept, and isRead goes on answering.
  functions_.clear();
}

void CommandHandler::startConfigTransaction(uint64_t connection) {
  LockGuard lock(store_);
  // Begin comes before keep: if it throws, the lock has not yet been marked to outlast this guard,
  // and no owner is recorded.
  lock.begin();
  lock.keep();
  store_.setTransactionOwner(connection);
}

void CommandHandler::onClientDisconnected(uint64_t connection) {
  changes_.connectionClosed(connection);
  if (store_.ownsTransaction(connection)) store_.abandon();
  store_.forgetLost(connection);
}

void CommandHandler::onDatabaseClosing() {
  // The long call's worker has the database to itself, so it is stopped before abandon touches the
  // transaction.
  stopLongCall();
  store_.abandon();
  changes_.close(rpc::code::shuttingDown, "The server is shutting down.");
}

// --- statements ---

void CommandHandler::executeStatement(std::string_view sql, const storage::Binds& binds) {
  // Going through ownTransaction also records a change, even when the statement matches no row.
  ownTransaction([&](storage::Database& db) { db.execute(sql, binds); });
}

std::unique_ptr<storage::Rows> CommandHandler::openStatement(std::string_view sql,
                                                             const storage::Binds& binds) {
  // Checks the lock but does not take it: the caller must already hold it, and keep it while
  // reading the rows.
  store_.checkLock();
  return store_.db().query(sql, binds);
}

void CommandHandler::copyQueryToResult(storage::Rows& rows,
                                       const std::vector<rpc::FieldDef>& fields,
                                       rpc::Value& result) {
  rpc::Dataset ds(fields);
  // Columns are matched to fields by position alone: with three fields, columns 0 to 2 are read
  // and a fourth would be ignored.
  const int n = static_cast<int>(fields.size());
  while (rows.next())
    for (int i = 0; i < n; ++i) pushCell(ds, rows, i, fields[i].type);
  // Assigned only after the last row, so an error while reading leaves the result as it was. No
  // rows give an empty dataset that still has its fields.
  result = std::move(ds);
}

storage::Database& CommandHandler::beginReadSnapshot(ReadConnection& reads) {
  store_.refuseIfHeld();
  storage::Database& db = reads.db();
  db.begin();
  // PostgreSQL accepts an isolation level only before the transaction's first query. Repeatable
  // read then gives every query in it the same view, where the default level would let a second
  // query see commits made after the first.
  if (db.dialect() == storage::Dialect::PostgreSQL)
    db.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  return db;
}

void CommandHandler::read(rpc::Value& result, const Select& select, const storage::Binds& binds) {
  if (ReadConnection* reads = ReadConnection::current()) {
    // What the lock would refuse is refused here too: a configuration transaction, or a
    // long call, holds the store across calls.
    store_.refuseIfHeld();
    auto rows = reads->db().query(select.sql, binds);
    return copyQueryToResult(*rows, select.fields, result);
  }
  LockGuard lock(store_);
  // Declared after the guard and therefore destroyed before it: the statement is closed while the
  // lock is still held.
  auto rows = openStatement(select.sql, binds);
  copyQueryToResult(*rows, select.fields, result);
}

}  // namespace orv::server
