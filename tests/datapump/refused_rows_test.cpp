// The refused-row search against pieces of rows held in memory: whatever way it takes (the
// staging table, pieces, halves), it names exactly the refused rows, once each and in row
// order, and counts every other row as taken.
#include "datapump/connections/refused_rows.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using orv::pump::RefusedRowSearch;
using orv::pump::RowErrorSink;

struct Named : RowErrorSink {
  std::vector<std::int64_t> rows;
  void rowRejected(std::int64_t row, std::string_view, std::string_view) override {
    rows.push_back(row);
  }
};

// Rows 0..n-1 of which `refused` are refused; each call counts as one statement.
struct MemoryPieces : RefusedRowSearch::Pieces {
  RefusedRowSearch& search;
  std::set<std::size_t> refused;
  bool staging = true;  // the staging table can follow the table
  bool byKey = true;
  int statements = 0;

  MemoryPieces(RefusedRowSearch& s, std::set<std::size_t> r) : search(s), refused(std::move(r)) {}

  std::size_t refusedIn(std::size_t a, std::size_t b) const {
    return static_cast<std::size_t>(std::distance(refused.lower_bound(a), refused.lower_bound(b)));
  }
  std::int64_t resend(std::size_t a, std::size_t b, RowErrorSink& sink) override {
    ++statements;
    if (refusedIn(a, b) == 0) return static_cast<std::int64_t>(b - a);
    if (b - a == 1) {
      sink.rowRejected(static_cast<std::int64_t>(a), {}, {});
      return 0;
    }
    return search.search(*this, a, b, byKey, sink);
  }
  std::optional<std::int64_t> sortOut(std::size_t a, std::size_t b, RowErrorSink& sink) override {
    ++statements;
    if (!staging) return std::nullopt;
    for (auto it = refused.lower_bound(a); it != refused.lower_bound(b); ++it)
      sink.rowRejected(static_cast<std::int64_t>(*it), {}, {});
    const std::size_t bad = refusedIn(a, b);
    search.noteTaken(b - a - bad, b - a);
    return static_cast<std::int64_t>(b - a - bad);
  }
};

TEST(RefusedRowSearch, NamesExactlyTheRefusedRowsWhicheverWayItTakes) {
  struct Case {
    const char* what;
    std::size_t rows, piece;
    std::set<std::size_t> refused;
    bool staging, byKey;
  };
  std::set<std::size_t> every;
  for (std::size_t i = 0; i < 100; ++i) every.insert(i);
  const Case cases[] = {
      {"one refused row, halved", 100, 16, {37}, true, false},
      {"first and last, halved", 100, 16, {0, 99}, true, false},
      {"by key, in the staging table", 100, 128, {3, 4, 50, 98}, true, true},
      {"by key, in pieces", 100, 16, {3, 4, 50, 98}, true, true},
      {"by key, every row (a rerun)", 100, 16, every, true, true},
      {"by key, staging cannot follow", 100, 16, {5, 6, 7, 60}, false, true},
      {"a small piece is only halved", 7, 16, {2, 3}, true, true},
  };
  for (const Case& c : cases) {
    RefusedRowSearch search(c.piece);
    MemoryPieces pieces(search, c.refused);
    pieces.staging = c.staging;
    pieces.byKey = c.byKey;
    Named named;
    const std::int64_t taken = search.search(pieces, 0, c.rows, c.byKey, named);
    EXPECT_EQ(taken, static_cast<std::int64_t>(c.rows - c.refused.size())) << c.what;
    EXPECT_EQ(named.rows, std::vector<std::int64_t>(c.refused.begin(), c.refused.end())) << c.what;
  }
}

TEST(RefusedRowSearch, TheStagingTableSparesTheHalving) {
  std::set<std::size_t> refused;
  for (std::size_t i = 0; i < 1000; i += 10) refused.insert(i);
  RefusedRowSearch staged(16384), halved(16384);
  MemoryPieces withStaging(staged, refused), without(halved, refused);
  without.staging = false;
  Named a, b;
  staged.search(withStaging, 0, 1000, true, a);
  halved.search(without, 0, 1000, true, b);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(withStaging.statements, 1);
  EXPECT_GT(without.statements, 100);
  // A piece mostly refused makes the next go to the staging table first.
  EXPECT_FALSE(staged.stageFirst());
  staged.noteTaken(10, 100);
  EXPECT_TRUE(staged.stageFirst());
}

}  // namespace
