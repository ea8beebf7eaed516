/*
 * Wraps a database so that a test can make chosen operations throw StorageError. Statements,
 * transaction calls and row fetches pass through maybeFail before they reach the inner database,
 * so a failed one has no effect there. The cursor and the database share one Faults object, which
 * the test also holds, so counts armed later apply to cursors already open.
 */
#include "tests/support/faulty_database.h"

namespace orv::test {
namespace {

// A cursor whose row fetches can fail like the statements.
class FaultyRows : public storage::Rows {
 public:
  FaultyRows(std::unique_ptr<storage::Rows> inner, std::shared_ptr<FaultyDatabase::Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  bool next() override {
    // The call that finds the end of the rows counts too: reading two rows to the end takes three
    // fetches.
    FaultyDatabase::maybeFail(*faults_, FaultyDatabase::Op::Fetch);
    return inner_->next();
  }
  int columnCount() const override { return inner_->columnCount(); }
  bool isNull(int i) const override { return inner_->isNull(i); }
  int64_t getInt(int i) const override { return inner_->getInt(i); }
  double getDouble(int i) const override { return inner_->getDouble(i); }
  std::string_view getText(int i) const override { return inner_->getText(i); }
  bool getBool(int i) const override { return inner_->getBool(i); }

 private:
  std::unique_ptr<storage::Rows> inner_;
  std::shared_ptr<FaultyDatabase::Faults> faults_;
};

}  // namespace

FaultyDatabase::FaultyDatabase(std::unique_ptr<storage::Database> inner)
    : inner_(std::move(inner)) {
  // A plain pointer, so vanish() may be used only while this object lives.
  faults_->inner = inner_.get();
}

void FaultyDatabase::maybeFail(Faults& faults, Op op) {
  // The order must follow the enumerators of Op, whose values index this array.
  static const char* const names[kOps] = {"statement", "row fetch", "begin", "commit", "rollback"};
  const std::string what = std::string("injected failure of the ") + names[static_cast<int>(op)];
  int& left = faults.countdown[static_cast<int>(op)];
  // A fault armed for one kind throws here, before the shared countdown moves, and leaves `fired`
  // and `lastFailed` alone.
  if (left > 0 && --left == 0) throw storage::StorageError(what);
  if (faults.anyCountdown > 0 && --faults.anyCountdown == 0) {
    // Re-arming at 1 makes the next operation fail as well: failAny(3, 2) lets two pass, then
    // fails the third, fourth and fifth, and `fired` ends at 3.
    if (faults.anyMore > 0) {
      faults.anyCountdown = 1;
      --faults.anyMore;
    }
    ++faults.fired;
    faults.lastFailed = op;
    throw storage::StorageError(what);
  }
}

void FaultyDatabase::runScript(std::string_view sql) {
  maybeFail(*faults_, Op::Statement);
  inner_->runScript(sql);
}

int64_t FaultyDatabase::execute(std::string_view sql, const storage::Binds& binds) {
  maybeFail(*faults_, Op::Statement);
  return inner_->execute(sql, binds);
}

std::unique_ptr<storage::Rows> FaultyDatabase::query(std::string_view sql,
                                                     const storage::Binds& binds) {
  maybeFail(*faults_, Op::Statement);
  return std::make_unique<FaultyRows>(inner_->query(sql, binds), faults_);
}

void FaultyDatabase::begin() {
  maybeFail(*faults_, Op::Begin);
  inner_->begin();
}

void FaultyDatabase::commit() {
  maybeFail(*faults_, Op::Commit);
  inner_->commit();
}

void FaultyDatabase::rollback() {
  maybeFail(*faults_, Op::Rollback);
  inner_->rollback();
}

}  // namespace orv::test
