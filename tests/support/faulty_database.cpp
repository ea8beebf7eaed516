/*
 * Forwards database calls to a real database, after a countdown that can make one of them throw
 * instead. Tests set the countdowns through the shared Faults object.
 */
#include "tests/support/faulty_database.h"

namespace orv::test {

FaultyDatabase::FaultyDatabase(std::unique_ptr<storage::Database> inner)
    : inner_(std::move(inner)) {
  // A plain pointer: Faults may outlive this object, but vanish() needs the inner database alive.
  faults_->inner = inner_.get();
}

void FaultyDatabase::maybeFail(Op op) {
  static const char* const names[] = {"statement", "begin", "commit", "rollback"};
  int& left = faults_->countdown[static_cast<int>(op)];
  // With fail(op, 2) the first call takes 2 to 1 and runs, the second reaches 0 and throws; at 0
  // the fault is spent.
  if (left > 0 && --left == 0)
    throw storage::StorageError(std::string("injected failure of the ") +
                                names[static_cast<int>(op)]);
}

void FaultyDatabase::runScript(std::string_view sql) {
  maybeFail(Op::Statement);
  inner_->runScript(sql);
}

int64_t FaultyDatabase::execute(std::string_view sql, const storage::Binds& binds) {
  maybeFail(Op::Statement);
  return inner_->execute(sql, binds);
}

std::unique_ptr<storage::Rows> FaultyDatabase::query(std::string_view sql,
                                                     const storage::Binds& binds) {
  maybeFail(Op::Statement);
  return inner_->query(sql, binds);
}

void FaultyDatabase::begin() {
  maybeFail(Op::Begin);
  inner_->begin();
}

void FaultyDatabase::commit() {
  maybeFail(Op::Commit);
  inner_->commit();
}

void FaultyDatabase::rollback() {
  maybeFail(Op::Rollback);
  inner_->rollback();
}

}  // namespace orv::test
