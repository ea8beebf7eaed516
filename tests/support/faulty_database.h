// A real database with faults on demand, for the failure paths a healthy database never
// takes: the Nth statement, row fetch, begin, commit or rollback from now on fails (and
// does not run), or the Nth operation of any kind (a fault sweep arms 1, 2, 3, ... until
// one no longer fires), and a transaction can vanish as if its connection had been lost.
// Tests only.
#pragma once

#include <memory>
#include <optional>

#include "storage/database.h"

namespace orv::test {

class FaultyDatabase : public storage::Database {
 public:
  enum class Op { Statement, Fetch, Begin, Commit, Rollback };
  static constexpr int kOps = 5;
  // What a test keeps after handing the database over.
  struct Faults {
    // The nth call of `op` from now on fails (1: the next one).
    void fail(Op op, int nth = 1) { countdown[static_cast<int>(op)] = nth; }
    // The nth operation of any kind from now on fails, and so do the `more` after it.
    void failAny(int nth, int more = 0) {
      anyCountdown = nth;
      anyMore = more;
      fired = 0;
      lastFailed.reset();
    }
    // No fault armed any more.
    void clear() {
      for (int& c : countdown) c = 0;
      anyCountdown = anyMore = 0;
    }
    // The open transaction is rolled back behind its owner's back.
    void vanish() { inner->rollback(); }
    int countdown[kOps] = {};
    int anyCountdown = 0;
    int anyMore = 0;
    int fired = 0;  // how many operations failed since failAny
    std::optional<Op> lastFailed;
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
  std::function<void()> interrupter() override { return inner_->interrupter(); }
  void setWaitBound(std::chrono::milliseconds bound) override { inner_->setWaitBound(bound); }
  bool transactionAlive() override { return inner_->transactionAlive(); }
  void closeConnection() override { inner_->closeConnection(); }

  // Throws the injected failure when `op` is the one armed (the rows' cursor calls it).
  static void maybeFail(Faults& faults, Op op);

 private:
  std::unique_ptr<storage::Database> inner_;
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
};

}  // namespace orv::test
