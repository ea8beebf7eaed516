// The whole configuration as one portable JSON document (docs/operations.md, "The export
// document"): written from either engine, read into either, so a configuration moves
// between the embedded and the shared store. Keys, texts and numbers arrive exactly as they
// left.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace orv::server {

// What the header of an exported document names as its origin.
struct DocumentOrigin {
  std::string configType;     // EMBEDDED or POSTGRESQL
  std::string serverVersion;  // of the server that wrote it
};

// The tables the document carries, in its order (parents before the tables that point at
// them), each with its columns, whether each is read as an integer, and its primary key.
// For the test that holds this list against the schema the steps create.
struct DocumentColumn {
  std::string_view name;
  bool integer;
};
struct DocumentTable {
  std::string_view name;
  std::vector<DocumentColumn> columns;
  std::vector<std::string_view> key;
};
std::vector<DocumentTable> documentTables();

// Every row of every configuration table, in one document, handed to `write` a piece at a
// time (the pieces in order make the document). `db` must be inside a transaction that
// gives one consistent view. Throws when the database holds a table or column the format
// does not know, so that nothing is ever left out silently.
void exportConfiguration(storage::Database& db, const DocumentOrigin& origin,
                         const std::function<void(std::string_view)>& write);

// A document checked completely, before anything in a database changes. It keeps where
// each row is in `text` (which must outlive it), not the rows: they are read again as
// they are loaded, so that an import holds little more than the document itself.
class ConfigurationDocument {
 public:
  // Throws std::runtime_error with a message for the user when `text` is not an export
  // of this schema version (a newer one, a broken or mismatching document) or holds a
  // value `db`'s schema would not take (the first one is named). Only reads `db`.
  ConfigurationDocument(std::string_view text, int schemaVersion, storage::Database& db);
  ~ConfigurationDocument();
  ConfigurationDocument(ConfigurationDocument&&) noexcept;

  // Replaces every row of every configuration table with the document's, inside the
  // caller's transaction, and moves the key generators past the imported keys.
  // Every row of the document but those of the Config table, which stay the database's
  // own (the schema version above all).
  // On PostgreSQL, other servers' writes to these tables wait until the caller's
  // transaction ends.
  void replaceConfiguration(storage::Database& db) const;

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

}  // namespace orv::server
