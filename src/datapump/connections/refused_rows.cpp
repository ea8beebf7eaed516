/*
 * Narrows a refused piece down to its refused rows by sending parts of it through Pieces, whose
 * resend() comes back to search() while a part is refused. Long keyed pieces are first cut to
 * piece_ rows, with stageFirst_ choosing how each cut starts.
 */
#include "datapump/connections/refused_rows.h"

#include <algorithm>

namespace orv::pump {

std::vector<std::string> RefusalPlan::keyColumns() const {
  std::vector<std::string> out;
  auto add = [&out](const std::string& col) {
    if (std::find(out.begin(), out.end(), col) == out.end()) out.push_back(col);
  };
  for (const auto& u : uniques)
    for (const auto& col : u.columns) add(col);
  for (const auto& f : references)
    for (const auto& col : f.columns) add(col);
  return out;
}

std::int64_t RefusedRowSearch::search(Pieces& pieces, std::size_t a, std::size_t b, bool byKey,
                                      RowErrorSink& sink) {
  if (byKey && b - a > piece_) return inPieces(pieces, a, b, sink);
  if (byKey && b - a >= kSortOutRows)
    if (std::optional<std::int64_t> taken = pieces.sortOut(a, b, sink)) return *taken;
  // Two rows or more leave both halves non-empty, so the recursion ends: [3, 8) splits into [3, 5)
  // and [5, 8).
  const std::size_t mid = a + (b - a) / 2;
  return pieces.resend(a, mid, sink) + pieces.resend(mid, b, sink);
}

std::int64_t RefusedRowSearch::inPieces(Pieces& pieces, std::size_t a, std::size_t b,
                                        RowErrorSink& sink) {
  std::int64_t taken = 0;
  stageFirst_ = true;  // the first piece holds a refused row
  for (std::size_t from = a; from < b; from += piece_) {
    const std::size_t to = std::min(b, from + piece_);
    std::optional<std::int64_t> got;
    if (stageFirst_) got = pieces.sortOut(from, to, sink);
    // An empty sortOut() result means its rows were undone, so sending the same range loads none
    // twice.
    if (!got) {
      got = pieces.resend(from, to, sink);
      noteTaken(static_cast<std::size_t>(*got), to - from);
    }
    taken += *got;
  }
  return taken;
}

}  // namespace orv::pump
