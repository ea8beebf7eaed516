// The search for the rows a destination refused, written once for every engine that loads
// rows in pieces (PostgreSQL's COPY, MariaDB's LOAD DATA and multi-row INSERTs).
//
// Contract. When a piece of rows is refused as a whole, the engine hands it to search() with
// two primitives of its own: send a smaller piece again (which comes back here when it is
// refused), and sort a piece out in its staging table, where one statement per reason names
// the rows the destination would refuse for a key, a reference or a check (RefusalPlan). The
// search prefers the staging table where a key or a reference was refused and the piece is
// worth it, and halves otherwise, down to the lone refused row, which the engine names. It
// also remembers whether the rows sorted out last were mostly refused (a rerun): the engine
// then sends its next rows to the staging table first, instead of a load it would undo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datapump/connections/row_stream.h"

namespace orv::pump {

// What the destination checks a new row against, as far as the refused rows of a load can
// be told apart by queries over the staging table: NOT NULL and CHECK first, then the unique
// keys, then the foreign keys, the order in which the destination refuses a row.
struct RefusalPlan {
  // False when the destination refuses rows in ways the queries cannot follow (triggers,
  // rules, row security, exclusion constraints, partial or expression unique keys, a key over
  // part of a column, a foreign key to the table itself, ...): the refused rows are then
  // found by halving alone.
  bool usable = false;
  struct UniqueKey {
    std::string name;  // of the index: the destination names it in its message
    std::vector<std::string> columns;
    bool nullsEqual = false;  // NULLS NOT DISTINCT (PostgreSQL)
  };
  std::vector<UniqueKey> uniques;  // in the order the destination checks them
  struct Reference {
    std::string name;  // of the constraint
    std::vector<std::string> columns, refColumns;
    std::string refTable;    // SQL text
    bool refUnique = false;  // a unique key of refTable lies within refColumns (MariaDB)
  };
  std::vector<Reference> references;  // in the order the destination checks them
  std::vector<std::string> checks;    // CHECK conditions over the loaded columns (PostgreSQL)
  std::vector<std::string> notNull;   // loaded columns that are NOT NULL (PostgreSQL)

  // The columns of the unique keys and then of the references, each once, in that order:
  // all that the staging statements carry of a row.
  std::vector<std::string> keyColumns() const;
};

class RefusedRowSearch {
 public:
  // An engine's primitives, over the rows it keeps of the refused piece, by place.
  class Pieces {
   public:
    virtual ~Pieces() = default;
    // Sends rows [a, b) again as one piece; the rows the destination took. A refused piece
    // comes back to search(); a lone refused row is named to the sink there.
    virtual std::int64_t resend(std::size_t a, std::size_t b, RowErrorSink& sink) = 0;
    // Sorts rows [a, b) out in the staging table, naming each refused row to the sink; the
    // rows taken, or nothing (with every row undone) when the statements cannot follow the
    // table or the destination did not do what they foresaw.
    virtual std::optional<std::int64_t> sortOut(std::size_t a, std::size_t b,
                                                RowErrorSink& sink) = 0;
  };

  // Fewer rows than this are found by halving as quickly as in the staging table.
  static constexpr std::size_t kSortOutRows = 8;

  // `piece`: the most rows sorted out at once (their refusals and messages are held at once).
  explicit RefusedRowSearch(std::size_t piece) : piece_(piece) {}

  // Rows [a, b) (more than one) were refused as a whole; `byKey` when by a key, a reference
  // or a check the staging table can tell. The rows the destination took.
  std::int64_t search(Pieces& pieces, std::size_t a, std::size_t b, bool byKey, RowErrorSink& sink);
  // Rows [a, b), the first of them refused for a key or a reference, a piece at a time: each
  // goes in again, sorted out when refused; while the pieces are mostly refused, the next is
  // sorted out at once, without a load that would be undone.
  std::int64_t inPieces(Pieces& pieces, std::size_t a, std::size_t b, RowErrorSink& sink);

  // Whether the rows just sorted out or sent again were mostly refused (stageFirst()).
  void noteTaken(std::size_t taken, std::size_t rows) { stageFirst_ = taken * 2 < rows; }
  bool stageFirst() const { return stageFirst_; }
  void setStageFirst(bool on) { stageFirst_ = on; }

 private:
  std::size_t piece_;
  bool stageFirst_ = false;
};

}  // namespace orv::pump
