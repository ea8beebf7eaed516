// The configuration database interface on both drivers: named parameters, binds of every
// kind, nested savepoints and the one-cursor-at-a-time rule, on a real SQLite file and a
// database of its own on the test PostgreSQL cluster.
#include "storage/database.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/named_params.h"
#include "tests/support/files.h"
#include "tests/support/pg.h"
#include "tests/support/require.h"

namespace {

using orv::storage::Binds;
using orv::storage::Database;
using orv::storage::Dialect;

TEST(NamedParams, RewrittenOutsideQuotesCommentsAndCasts) {
  struct Case {
    const char* sql;
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"SELECT :a, :B, :a", "SELECT $1, $2, $1", {"a", "b"}},  // case folded, repeats reuse
      {"WHERE x = :Id_2+1", "WHERE x = $1+1", {"id_2"}},
      {"SELECT ':a', \"col:a\", 'it''s :a'", "SELECT ':a', \"col:a\", 'it''s :a'", {}},
      {"SELECT 1 -- :a\n, :b", "SELECT 1 -- :a\n, $1", {"b"}},
      {"SELECT x::int, :v::text", "SELECT x::int, $1::text", {"v"}},
      {"SELECT ':a", "SELECT ':a", {}},  // an unterminated quote runs to the end
      {"SELECT 1 :", "SELECT 1 :", {}},
      {"SET x := 1", "SET x := 1", {}},
      {"SELECT /* :a */ :b", "SELECT /* :a */ $1", {"b"}},
      {"SELECT 1 /* :a", "SELECT 1 /* :a", {}},  // an unterminated comment runs to the end
  };
  for (const Case& c : cases) {
    orv::storage::ParsedStatement p = orv::storage::rewriteNamedParams(c.sql);
    EXPECT_EQ(p.text, c.text) << c.sql;
    EXPECT_EQ(p.names, c.names) << c.sql;
  }
}

class Storage : public testing::TestWithParam<Dialect> {
 protected:
  Storage() {
    if (GetParam() == Dialect::PostgreSQL) REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  }
  void SetUp() override {
    if (GetParam() == Dialect::SQLite) {
      db_ = orv::storage::openSQLite(dir_ / "config.db");
    } else {
      pg_ = std::make_unique<orv::test::TempPgDatabase>();
      db_ = orv::storage::openPostgres(pg_->conninfo());
    }
    ASSERT_EQ(db_->dialect(), GetParam());
    db_->runScript("CREATE TABLE t (id BIGINT PRIMARY KEY, label TEXT, amount DOUBLE PRECISION)");
  }
  std::vector<int64_t> ids() {
    std::vector<int64_t> out;
    auto rows = db_->query("SELECT id FROM t ORDER BY id");
    while (rows->next()) out.push_back(rows->getInt(0));
    return out;
  }
  void insert(int64_t id) { db_->execute("INSERT INTO t (id) VALUES (:id)", {{"id", id}}); }

  orv::test::TempDir dir_;
  std::unique_ptr<orv::test::TempPgDatabase> pg_;
  std::unique_ptr<Database> db_;
};

TEST_P(Storage, BindsOfEveryKindRoundTrip) {
  const std::string text = "it's \"quoted\" \xc3\xa9 ;--";
  EXPECT_EQ(db_->execute("INSERT INTO t (id, label, amount) VALUES (:ID, :Label, :amount)",
                         {{"id", INT64_MAX}, {"LABEL", text}, {"Amount", -0.5}}),
            1);
  db_->execute("INSERT INTO t (id, label, amount) VALUES (:id, :label, :amount)",
               {{"id", INT64_MIN}, {"label", std::monostate{}}, {"amount", 1e300}});
  auto rows = db_->query("SELECT id, label, amount FROM t WHERE id = :x OR id = :x ORDER BY id",
                         {{"x", INT64_MIN}});
  ASSERT_TRUE(rows->next());
  EXPECT_EQ(rows->getInt(0), INT64_MIN);
  EXPECT_TRUE(rows->isNull(1));
  EXPECT_EQ(rows->getDouble(2), 1e300);
  EXPECT_FALSE(rows->next());
  rows.reset();
  rows = db_->query("SELECT label, amount FROM t WHERE id = :id", {{"id", INT64_MAX}});
  ASSERT_TRUE(rows->next());
  EXPECT_EQ(rows->getText(0), text);
  EXPECT_EQ(rows->getDouble(1), -0.5);
  rows.reset();
  // The count of changed rows, and a statement's text never carries a bound value.
  EXPECT_EQ(db_->execute("UPDATE t SET label = :l", {{"l", "x' OR '1'='1"}}), 2);
  EXPECT_EQ(db_->queryInt("SELECT COUNT(*) FROM t WHERE label = 'x'' OR ''1''=''1'"), 2);
  EXPECT_EQ(db_->queryInt("SELECT label FROM t WHERE id = 0"), std::nullopt);
}

TEST_P(Storage, SavepointsNestAndRollBackToTheirOwnPoint) {
  db_->begin();
  EXPECT_TRUE(db_->inTransaction());
  insert(1);
  db_->savepoint("outer_sp");
  insert(2);
  db_->savepoint("inner_sp");
  insert(3);
  db_->rollbackToSavepoint("inner_sp");
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 2}));
  insert(4);  // the savepoint stays usable after its rollback
  db_->releaseSavepoint("inner_sp");
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 2, 4}));
  db_->rollbackToSavepoint("outer_sp");  // takes the released inner work with it
  EXPECT_EQ(ids(), (std::vector<int64_t>{1}));
  // A failing statement inside a savepoint: rolling back to it saves the transaction
  // (PostgreSQL refuses every statement after an error until then).
  db_->savepoint("failing_sp");
  EXPECT_THROW(insert(1), std::exception);
  db_->rollbackToSavepoint("failing_sp");
  insert(5);
  db_->commit();
  EXPECT_FALSE(db_->inTransaction());
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 5}));

  db_->begin();
  db_->savepoint("sp");
  insert(6);
  db_->releaseSavepoint("sp");
  db_->rollback();  // a released savepoint's work still goes with its transaction
  EXPECT_EQ(ids(), (std::vector<int64_t>{1, 5}));
}

TEST_P(Storage, ACursorDroppedHalfWayLeavesTheConnectionFree) {
  for (int64_t id = 1; id <= 50; ++id) insert(id);
  db_->begin();
  {
    auto rows = db_->query("SELECT id FROM t ORDER BY id");
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->getInt(0), 1);
    EXPECT_EQ(rows->columnCount(), 1);
  }  // dropped with 49 rows unread
  insert(51);
  EXPECT_TRUE(db_->exists("SELECT 1 FROM t WHERE id = :id", {{"id", 51}}));
  EXPECT_FALSE(db_->exists("SELECT 1 FROM t WHERE id = :id", {{"id", 52}}));
  db_->commit();
  EXPECT_EQ(db_->queryInt("SELECT COUNT(*) FROM t"), 51);
  // An empty result, read to its end, and a failing statement leave it free as well.
  auto none = db_->query("SELECT id FROM t WHERE id < 0");
  EXPECT_FALSE(none->next());
  none.reset();
  EXPECT_THROW(db_->query("SELECT nothing FROM nowhere"), std::exception);
  EXPECT_EQ(db_->queryInt("SELECT MAX(id) FROM t"), 51);
}

// Behind a pooler in transaction mode the next transaction may run in another server
// session: the pooled driver leaves nothing in one (a named statement would be missing
// there, or clash with another client's of the same name), and the encoding still holds.
TEST(PooledStorage, NothingOutlivesATransaction) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  REQUIRE_SERVER(orv::test::TestServer::Pgbouncer);
  orv::test::TempPgDatabase pg;
  auto pooled =
      orv::storage::openPostgres(orv::test::pgbouncerConninfo() + " dbname=" + pg.name(), {true});
  auto direct = orv::storage::openPostgres(pg.conninfo());
  const std::string text = "\xc3\xa9t\xc3\xa9";
  const char* kNamed = "SELECT COUNT(*) FROM pg_prepared_statements";
  for (Database* db : {pooled.get(), direct.get()}) {
    const bool isPooled = db == pooled.get();
    db->runScript("CREATE TABLE IF NOT EXISTS t (id BIGINT PRIMARY KEY, label TEXT)");
    // One transaction: one server session, also through the pooler.
    db->begin();
    for (int64_t id : {isPooled ? 1 : 3, isPooled ? 2 : 4})
      db->execute("INSERT INTO t (id, label) VALUES (:id, :label)", {{"id", id}, {"label", text}});
    EXPECT_EQ(db->queryInt(kNamed), isPooled ? 0 : 2);
    auto rows = db->query("SELECT current_setting('client_encoding'), label FROM t WHERE id = :id",
                          {{"id", isPooled ? 2 : 4}});
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->getText(0), "UTF8");
    EXPECT_EQ(rows->getText(1), text);
    rows.reset();
    db->commit();
  }
  EXPECT_EQ(pooled->queryInt("SELECT COUNT(*) FROM t"), 4);
}

INSTANTIATE_TEST_SUITE_P(Both, Storage, testing::Values(Dialect::SQLite, Dialect::PostgreSQL),
                         [](const testing::TestParamInfo<Dialect>& info) {
                           return info.param == Dialect::SQLite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
