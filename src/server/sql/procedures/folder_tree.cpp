/*
 * Runs recursive SQL over a folder table, either to test whether one folder lies in another's
 * subtree or to move all deeper descendants directly under one folder. The table name is pasted
 * into the text at compile time, since a bind cannot stand for an identifier; only ids are bound.
 * Each operation is a single statement, and the caller decides the transaction.
 */
#include "server/sql/procedures/folder_tree.h"

namespace orv::server {
namespace {

// One fixed text per table; UNION (not UNION ALL) ends the walk on an existing cycle.
#define ORV5_SUBTREE(table)                                                                   \
  "WITH RECURSIVE Subtree (FolderID) AS (SELECT FolderID FROM " table                         \
  " WHERE FolderID = :folder UNION SELECT f.FolderID FROM " table                             \
  " f JOIN Subtree s ON f.ParentFolder = s.FolderID) SELECT 1 FROM Subtree WHERE FolderID = " \
  ":candidate"

const char* subtreeQuery(FolderTable table) {
  switch (table) {
    case FolderTable::EMFolders:
      return ORV5_SUBTREE("EMFolders");
    case FolderTable::NavFolders:
      return ORV5_SUBTREE("NavFolders");
    case FolderTable::CatalogFolders:
      return ORV5_SUBTREE("CatalogFolders");
  }
  return nullptr;
}

// With the chain 1 > 2 > 3 > 4 and :folder = 1, rows 3 and 4 get parent 1, while 2 already has it
// and is skipped. The FolderID test keeps 1 from becoming its own parent if a cycle leads back to
// it.
#define ORV5_FLATTEN(table)                                                                \
  "WITH RECURSIVE Subtree (FolderID) AS (SELECT FolderID FROM " table                      \
  " WHERE FolderID = :folder UNION SELECT f.FolderID FROM " table                          \
  " f JOIN Subtree s ON f.ParentFolder = s.FolderID) UPDATE " table                        \
  " SET ParentFolder = :folder WHERE ParentFolder <> :folder AND FolderID <> :folder AND " \
  "FolderID IN (SELECT FolderID FROM Subtree)"

const char* flattenStatement(FolderTable table) {
  switch (table) {
    case FolderTable::EMFolders:
      return ORV5_FLATTEN("EMFolders");
    case FolderTable::NavFolders:
      return ORV5_FLATTEN("NavFolders");
    case FolderTable::CatalogFolders:
      return ORV5_FLATTEN("CatalogFolders");
  }
  return nullptr;
}

#undef ORV5_SUBTREE
#undef ORV5_FLATTEN

}  // namespace

// The walk starts from the row of `folder`, so an id without a row yields false even when both ids
// are equal.
bool isInSubtree(storage::Database& db, FolderTable table, int64_t folder, int64_t candidate) {
  return db.exists(subtreeQuery(table), {{"folder", folder}, {"candidate", candidate}});
}

void flattenSubtree(storage::Database& db, FolderTable table, int64_t folder) {
  db.execute(flattenStatement(table), {{"folder", folder}});
}

}  // namespace orv::server
