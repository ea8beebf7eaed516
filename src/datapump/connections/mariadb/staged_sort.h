// The staging table of a MariaDB writer and the few statements that sort a refused batch out
// in it: the batch goes into the staging table, one query foresees which rows the table
// refuses and why, one INSERT ... SELECT takes the others, and an INSERT IGNORE of the refused
// ones has the server's own message for each (a warning per row, in row order), checked
// against what was foreseen. When the others are refused too (a CHECK), they go as the
// writer's INSERTs, the foreseen ones aside. Nothing when the staging table cannot follow the
// table or the server does not do what was foreseen: every row is then undone for halving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datapump/connections/refused_rows.h"
#include "storage/mariadb_client.h"

namespace orv::pump {

class MariaStagedSort {
 public:
  // What the writer lends, over the batch it writes (rows by their place in it).
  class Batch {
   public:
    virtual ~Batch() = default;
    // The rows still to go, each after its place: the staging table's file.
    virtual std::string stagedFile() const = 0;
    // Runs the LOAD DATA `sql` reading `file`; false when the server refused it.
    virtual bool load(const std::string& sql, const std::string& file) = 0;
    // Inserts the rows not marked bad as the writer does, naming refused ones to `sink`.
    virtual std::int64_t insertOthers(RowErrorSink& sink) = 0;
    virtual std::int64_t rowNo(std::size_t at) const = 0;
    virtual std::string keyText(std::size_t at) const = 0;
  };

  explicit MariaStagedSort(MYSQL* c) : c_(c) {}
  MariaStagedSort(const MariaStagedSort&) = delete;
  MariaStagedSort& operator=(const MariaStagedSort&) = delete;
  // Drops the staging table once it was made.
  ~MariaStagedSort();

  // The destination table's database (SQL), its name as the project gives it and in SQL, and
  // the staging table's name alone and in SQL.
  void setTable(std::string db, std::string name, std::string table, std::string stageName,
                std::string stage);
  // The written columns, their list in SQL, and the LOAD DATA into the staging table.
  void setColumns(const std::vector<std::string>& names, std::string columns, std::string loadSql);

  // Sorts the batch out; `bad` marks the rows refused already (and, for a while, those
  // foreseen); `first`: no load was tried, so a batch with no foreseen refusal goes in with
  // the INSERT ... SELECT all the same. Tells `search` whether the batch was mostly refused.
  std::optional<std::int64_t> sortOut(Batch& rows, std::vector<char>& bad, RowErrorSink& sink,
                                      bool first, RefusedRowSearch& search);

 private:
  std::optional<std::int64_t> undoSortOut();

  MYSQL* c_;
  std::string db_, name_, table_;
  std::string stageName_, stage_;
  std::vector<std::string> names_;
  std::string columns_, stageLoadSql_;
  std::optional<RefusalPlan> plan_;
  std::string refusalSql_;
  bool stageMade_ = false;
};

}  // namespace orv::pump
