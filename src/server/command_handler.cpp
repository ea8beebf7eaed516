#include "server/command_handler.h"

#include <stdexcept>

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
  using FT = rpc::FieldType;
  if (rows.isNull(i)) return ds.pushNull();
  switch (type) {
    case FT::SmallInt:
    case FT::Integer:
    case FT::Word:
    case FT::AutoInc:
    case FT::LargeInt:
    case FT::LongWord:
    case FT::ShortInt:
    case FT::Byte:
      return ds.pushInt(rows.getInt(i));
    case FT::Boolean:
      return ds.pushBool(rows.getBool(i));
    case FT::Float:
    case FT::Currency:
    case FT::BCD:
    case FT::FMTBcd:
    case FT::Extended:
      return ds.pushDouble(rows.getDouble(i));
    case FT::WideMemo:
      return ds.pushWideMemo(rows.getText(i));
    case FT::Blob:
    case FT::Memo:
    case FT::Graphic:
    case FT::FmtMemo:
    case FT::ParadoxOle:
    case FT::DBaseOle:
    case FT::TypedBinary:
    case FT::OraBlob:
    case FT::OraClob:
      return ds.pushBytes(rows.getText(i));
    default:
      return ds.pushText(rows.getText(i));
  }
}

}  // namespace

TdmodCommandHandler::TdmodCommandHandler(TdmodServer& owner) : owner_(owner) {
  RegisterConfigFunctions(*this);
  RegisterEMServerFunctions(*this);
  RegisterEMConnectionFunctions(*this);
  RegisterEMConFolderFunctions(*this);
  RegisterEMFavouriteFunctions(*this);
  RegisterEMBackupRestoreFunctions(*this);
  RegisterNavProjectFunctions(*this);
  RegisterNavFolderObjectFunctions(*this);
  RegisterNavNoteReportFunctions(*this);
  RegisterNavHistoryTodoFunctions(*this);
  RegisterCatalogTemplateFunctions(*this);
  for (const rpc::Function& f : functions_)
    if (!f.onExecute) throw std::runtime_error("No OnExecute handler for \"" + f.component + "\".");
}

void TdmodCommandHandler::Add(std::string name, std::string component, rpc::Handler handler) {
  functions_.push_back({std::move(name), std::move(component), std::move(handler)});
}

void TdmodCommandHandler::JoinGroup(rpc::FunctionGroup& group) {
  for (rpc::Function& f : functions_) group.add(std::move(f));
  functions_.clear();
}

// --- lock ---

void TdmodCommandHandler::AcquireLock() {
  if (locked_) throw std::runtime_error("Cannot acquire a lock when there already is one.");
  locked_ = true;
  lockedDatabase_ = owner_.nxDatabase();
}

void TdmodCommandHandler::CheckLock() {
  if (!locked_) throw std::runtime_error("No database lock acquired.");
}

void TdmodCommandHandler::ReleaseLock() {
  if (!locked_) throw std::runtime_error("Cannot release a lock when there isn't one.");
  locked_ = false;
  lockedDatabase_ = nullptr;
  transactionOwner_.reset();
}

storage::Database& TdmodCommandHandler::db() {
  if (!lockedDatabase_)
    throw storage::StorageError(
        "The configuration database is not open; call Config.SetConnection first.");
  return *lockedDatabase_;
}

void TdmodCommandHandler::StartConfigTransaction() {
  AcquireLock();
  try {
    if (lockedDatabase_ && lockedDatabase_->inTransaction())
      assertionFailure("Database already in a transaction, can't start transaction.", 1185);
    db().begin();
  } catch (...) {
    // Without a transaction the lock would be held with nothing to end it.
    ReleaseLock();
    throw;
  }
}

void TdmodCommandHandler::CommitConfigTransaction() {
  CheckLock();
  if (!lockedDatabase_ || !lockedDatabase_->inTransaction())
    assertionFailure("Database not in a transaction, can't commit transaction.", 216);
  try {
    lockedDatabase_->commit();
  } catch (...) {
    RollbackQuietly();
    throw;
  }
  ReleaseLock();
}

void TdmodCommandHandler::RollbackConfigTransaction() {
  CheckLock();
  if (!lockedDatabase_ || !lockedDatabase_->inTransaction())
    assertionFailure("Database not in a transaction, can't rollback transaction.", 1177);
  try {
    lockedDatabase_->rollback();
  } catch (...) {
    ReleaseLock();
    throw;
  }
  ReleaseLock();
}

void TdmodCommandHandler::RollbackQuietly() {
  if (!locked_) return;
  try {
    if (lockedDatabase_ && lockedDatabase_->inTransaction()) lockedDatabase_->rollback();
  } catch (...) {
  }
  ReleaseLock();
}

void TdmodCommandHandler::AssertInTransaction() {
  if (!db().inTransaction()) throw std::runtime_error("Database not in a transaction.");
}

void TdmodCommandHandler::ClientDisconnected(uint64_t connection) {
  if (transactionOwner_ && *transactionOwner_ == connection) RollbackQuietly();
}

void TdmodCommandHandler::DatabaseClosing() {
  RollbackQuietly();
}

// --- statements ---

void TdmodCommandHandler::ExecuteStatement(std::string_view sql, const storage::Binds& binds,
                                           bool own) {
  if (own) StartConfigTransaction();
  try {
    CheckLock();
    db().execute(sql, binds);
    if (own) CommitConfigTransaction();
  } catch (...) {
    if (own) RollbackQuietly();
    throw;
  }
}

std::unique_ptr<storage::Rows> TdmodCommandHandler::OpenStatement(std::string_view sql,
                                                                  const storage::Binds& binds) {
  CheckLock();
  return db().query(sql, binds);
}

void TdmodCommandHandler::CopyQueryToResult(storage::Rows& rows,
                                            const std::vector<rpc::FieldDef>& fields,
                                            rpc::Value& result) {
  for (const auto& f : fields)
    if (static_cast<int>(f.type) > 51 || static_cast<int>(f.type) < 0)
      throw std::runtime_error("Unknown or unsupported Field Type");
  rpc::Dataset ds(fields);
  const int n = static_cast<int>(fields.size());
  while (rows.next())
    for (int i = 0; i < n; ++i) pushCell(ds, rows, i, fields[i].type);
  result = std::move(ds);
}

void TdmodCommandHandler::Read(rpc::Value& result, const Select& select,
                               const storage::Binds& binds) {
  AcquireLock();
  try {
    auto rows = OpenStatement(select.sql, binds);
    CopyQueryToResult(*rows, select.fields, result);
  } catch (...) {
    ReleaseLock();
    throw;
  }
  ReleaseLock();
}

}  // namespace orv::server
