// The engine in-process against fake connections that fail at the Nth counted call: the same
// small whole-database move is run with a fault at call 1, 2, 3, ... until a run passes
// without one. After each, the run has ended (nothing hangs), as documented: with a fatal
// error that names the side, or whole with the fault in the log; the destination holds
// exactly the rows the engine says it committed, in source order, and no reader or writer is
// left behind.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datapump/engine/pump_engine.h"
#include "tests/datapump/fake_connection.h"
#include "tests/support/wait.h"

namespace {

using namespace orv::pump;
using orv::test::FakeConnection;
using orv::test::FakeDatabase;
using orv::test::FakeTable;
using orv::test::FaultPlan;

FakeTable table(std::vector<std::string> columns, int rows, int refusedRow = -1) {
  FakeTable t{std::move(columns), {}};
  for (int r = 1; r <= rows; ++r) {
    std::vector<std::optional<std::string>> row;
    row.emplace_back(std::to_string(r));
    for (std::size_t c = 1; c < t.columns.size(); ++c)
      row.emplace_back(r == refusedRow && c == 1
                           ? std::optional<std::string>(FakeConnection::kRefused)
                       : r % 4 == 0 ? std::nullopt
                                    : std::optional<std::string>("v" + std::to_string(r)));
    t.rows.push_back(std::move(row));
  }
  return t;
}

std::shared_ptr<FakeDatabase> sourceDatabase() {
  auto db = std::make_shared<FakeDatabase>();
  db->tables["parent"] = table({"id", "name"}, 9);
  db->tables["child"] = table({"id", "parent_id", "note"}, 13, 6);
  db->tables["other"] = table({"id", "v"}, 6);
  db->references = {{"child", "parent"}};
  return db;
}

// The source rows the destination takes, in order.
std::vector<std::vector<std::optional<std::string>>> accepted(const FakeTable& t) {
  std::vector<std::vector<std::optional<std::string>>> out;
  for (const auto& row : t.rows)
    if (std::find(row.begin(), row.end(), std::optional<std::string>(FakeConnection::kRefused)) ==
        row.end())
      out.push_back(row);
  return out;
}

struct Outcome {
  bool fired = false;
  std::string firedAt, error;
  std::vector<std::string> log;
};

// One run of the move with a fault at call `failAt` (0: none).
// The move's variants: transfers at once, a fault that stays, and a resumed run into a
// destination that holds the first rows of one table already.
struct Variant {
  int parallel = 1;
  bool persistent = false;
  bool resume = false;
};

Outcome runWithFault(int failAt, Variant v) {
  FaultPlan faults;
  auto source = sourceDatabase();
  auto destination = std::make_shared<FakeDatabase>();
  std::map<std::string, std::size_t> initial;  // rows each table holds before the run
  if (v.resume) {
    FakeTable& parent = destination->tables["parent"] = source->tables.at("parent");
    parent.rows.resize(4);
    initial["parent"] = 4;
  }
  Outcome out;
  {
    FakeConnection s(source, faults, "source"), d(destination, faults, "destination", v.resume);
    s.connect();
    d.connect();
    faults.calls = 0;
    faults.failAt = failAt;
    faults.persistent = v.persistent;
    PumpProject project;
    project.transfers.push_back(std::make_unique<PumpTransfer>());
    project.transfers.back()->sourceName = project.transfers.back()->destinationName = "*";
    NameValueList options;
    options.add("CREATE_TABLES=1");
    options.add("PARALLEL=" + std::to_string(v.parallel));
    if (v.resume) options.add("RESUME=1");
    std::vector<std::int64_t> committed;
    {
      PumpEngine engine;
      engine.setOptions(options);
      engine.setCommitInterval(5);
      std::mutex logMutex;
      engine.runProject(s, d, project, nullptr, [&](const std::string& line) {
        std::lock_guard lock(logMutex);
        out.log.push_back(line);
      });
      EXPECT_TRUE(engine.waitUntilEnded(orv::test::kEventBound))
          << "fault " << failAt << ": the run did not end";
      try {
        engine.waitFor();
      } catch (const std::exception& e) {
        out.error = e.what();
      }
      committed = engine.committedRows();
    }
    out.fired = faults.fired;
    out.firedAt = faults.firedAt;
    EXPECT_EQ(faults.liveObjects, 0) << "fault " << failAt << ": a reader or writer was left";
    // The destination holds exactly what was committed, in source order.
    for (std::size_t i = 0; i < committed.size() && i < project.transfers.size(); ++i) {
      const std::string& name = project.transfers[i]->destinationName;
      const auto want = accepted(source->tables.at(name));
      const auto& got =
          destination->tables.count(name) ? destination->tables.at(name).rows : decltype(want){};
      EXPECT_EQ(static_cast<std::int64_t>(got.size() - initial[name]), committed[i])
          << "fault " << failAt << " (" << out.firedAt << "), table " << name;
      EXPECT_TRUE(got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin()))
          << "fault " << failAt << ", table " << name;
    }
    if (!out.fired) {
      EXPECT_EQ(out.error, "");
      if (v.resume) {
        bool resumed = false;
        for (const auto& t : project.transfers)
          for (const auto& m : t->messages) resumed = resumed || m == "Resumed after key (4)";
        EXPECT_TRUE(resumed);
      }
      for (const auto& [name, t] : source->tables)
        EXPECT_EQ(destination->tables[name].rows, accepted(t)) << name;
    }
  }
  return out;
}

void sweep(Variant v) {
  int faults = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 2000) << "the sweep does not end";
    Outcome o = runWithFault(n, v);
    if (!o.fired) break;
    ++faults;
    const std::string at = "fault " + std::to_string(n) + " (" + o.firedAt + "): ";
    if (!o.error.empty()) {
      // The run's error is the failure, not one that followed from it; with every call
      // failing, either side's may come first.
      EXPECT_NE(o.error.find(v.persistent ? "injected fault at call "
                                          : "injected fault at call " + std::to_string(n) + " "),
                std::string::npos)
          << at << o.error;
      EXPECT_TRUE(o.error.find("(source: fake database") != std::string::npos ||
                  o.error.find("(destination: fake database") != std::string::npos)
          << at << "the error names no side: " << o.error;
    } else {
      bool logged = false;
      for (const auto& line : o.log)
        logged = logged || line.find("injected fault") != std::string::npos;
      EXPECT_TRUE(logged) << at << "the run ended well and the fault is nowhere";
    }
  }
  EXPECT_GT(faults, 20);
}

TEST(EngineFaultSweep, OneTransferAtATime) {
  sweep({});
}

TEST(EngineFaultSweep, TwoTransfersAtOnce) {
  sweep({.parallel = 2});
}

// Every call from the Nth on fails: the clean-up after a failure fails as well.
TEST(EngineFaultSweep, ADatabaseGoneForGood) {
  sweep({.persistent = true});
}

TEST(EngineFaultSweep, ADatabaseGoneForGoodWithTwoTransfersAtOnce) {
  sweep({.parallel = 2, .persistent = true});
}

// RESUME: the highest key looked up and the source read after it.
TEST(EngineFaultSweep, AResumedRun) {
  sweep({.resume = true});
}

}  // namespace
