// A real database with faults on demand, for the failure paths a healthy database never
// takes: the Nth statement, begin, commit or rollback from now on fails (and does not run),
// and a transaction can vanish as if its connection had been lost. Tests only.
#pragma once

#include <memory>

#include "storage/database.h"

namespace orv::test {

class FaultyDatabase : public storage::Database {
 public:
  enum class Op { Statement, Begin, Commit, Rollback };
  // What a test keeps after handing the database over.
  struct Faults {
    // The nth call of `op` from now on fails (1: the next one).
    void fail(Op op, int nth = 1) { countdown[static_cast<int>(op)] = nth; }
    // The open transaction is rolled back behind its owner's back.
    void vanish() { inner->rollback(); }
    int countdown[4] = {0, 0, 0, 0};
    storage::Database* inner = nullptr;
  };

  explicit FaultyDatabase(std::unique_ptr<storage::Database> inner);
  std::shared_ptr<Faults> faults() const { return faults_; }

  storage::Dialect dialect() const override { return inner_->dialect(); }
  void runScript(std::string_view sql) override;
  int64_t execute(std::string_view sql, const storage::Binds& binds = {}) override;
  std::unique_ptr<storage::Rows> query(std::string_view sql,
                                       const storage::Binds& binds = {}) override;
  void begin() override;
  void commit() override;
  void rollback() override;
  bool inTransaction() const override { return inner_->inTransaction(); }

 private:
  void maybeFail(Op op);
  std::unique_ptr<storage::Database> inner_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
};

}  // namespace orv::test
