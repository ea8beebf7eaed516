// Folder trees (a table with FolderID and ParentFolder): the check that keeps a folder
// from being filed under itself, which would cut it and its contents off the tree.
#pragma once

#include <cstdint>

#include "storage/database.h"

namespace orv::server {

enum class FolderTable { EMFolders, NavFolders, CatalogFolders };

// Whether `candidate` is `folder` itself or lies anywhere below it.
bool isInSubtree(storage::Database& db, FolderTable table, int64_t folder, int64_t candidate);

// Files every folder below `folder` directly under it, so that deleting `folder` takes its
// whole subtree along in one step of the foreign keys' cascade. Followed level by level,
// the cascade would go as deep as the tree (SQLite stops it at 1000 levels).
void flattenSubtree(storage::Database& db, FolderTable table, int64_t folder);

}  // namespace orv::server
