// The refused rows of a PostgreSQL COPY sorted out in the staging table: the rows, refused by
// a key, a reference, NOT NULL or a CHECK somewhere, go into the staging table; one statement
// inserts the rows the table takes and names the others with the reason PostgreSQL would give
// first (NOT NULL or CHECK, a unique key in index order, a foreign key in trigger order). Each
// reason's message comes from one real failing insert of its first row; the other rows get it
// with their own key values, shown as PostgreSQL shows them. Nothing when the queries cannot
// follow the table or what they foresaw does not happen: the rows are then undone for halving.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "datapump/connections/refused_rows.h"
#include "storage/libpq.h"

namespace orv::pump {

class PgStagedSort {
 public:
  // What the writer lends, over the rows it keeps of the open COPY (by their place).
  class Batch {
   public:
    virtual ~Batch() = default;
    // Ends the COPY into the staging table; false when the server refused it.
    virtual bool endStagedCopy() = 0;
    virtual std::int64_t rowNo(std::size_t i) const = 0;
    virtual std::string keyText(std::size_t i) const = 0;
  };

  explicit PgStagedSort(PGconn* c) : c_(c) {}
  // The destination table (its SQL name) and the columns the COPY loads.
  void setTable(std::string tableSql, std::vector<std::string> columns);
  // Whether the queries can follow the table (asked of the catalogs once).
  bool usable();
  // Rows [a, b), sent in the open COPY into the staging table, sorted out; tells `search`
  // whether they were mostly refused.
  std::optional<std::int64_t> sortOutSent(Batch& batch, std::size_t a, std::size_t b,
                                          RowErrorSink& sink, RefusedRowSearch& search);

 private:
  std::optional<std::int64_t> undoSortOut();
  // Inserts the staged row at `tid` on its own, expecting a refusal with one of `states` (and
  // by `constraint`, when given); its message, or nothing when that is not what happened.
  std::optional<std::string> probe(const std::string& tid,
                                   std::initializer_list<const char*> states,
                                   const std::string* constraint);

  PGconn* c_;
  std::string tableSql_;
  std::vector<std::string> colNames_;
  std::optional<RefusalPlan> plan_;
  std::string refusalSql_;
};

}  // namespace orv::pump
