// Folder trees (a table with FolderID and ParentFolder): the check that keeps a folder
// from being filed under itself, which would cut it and its contents off the tree.
#pragma once

#include <cstdint>

#include "storage/database.h"

namespace orv::server {

enum class FolderTable { EMFolders, NavFolders, CatalogFolders };

// Whether `candidate` is `folder` itself or lies anywhere below it.
bool isInSubtree(storage::Database& db, FolderTable table, int64_t folder, int64_t candidate);

}  // namespace orv::server
