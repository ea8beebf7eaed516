// The whole configuration as one portable JSON document (docs/operations.md, "The export
// document"): written from either engine, read into either, so a configuration moves
// between the embedded and the shared store. Keys, texts and numbers arrive exactly as they
// left.
#pragma once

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

// Every row of every configuration table, in one document. `db` must be inside a
// transaction that gives one consistent view. Throws when the database holds a table or
// column the format does not know, so that nothing is ever left out silently.
std::string exportConfiguration(storage::Database& db, const DocumentOrigin& origin);

// A document read and checked completely, before anything in a database changes.
class ConfigurationDocument {
 public:
  // Throws std::runtime_error with a message for the user when `text` is not an export
  // of this schema version (a newer one, a broken or mismatching document).
  ConfigurationDocument(std::string_view text, int schemaVersion);
  ~ConfigurationDocument();
  ConfigurationDocument(ConfigurationDocument&&) noexcept;

  // Replaces every row of every configuration table with the document's, inside the
  // caller's transaction, and moves the key generators past the imported keys.
  // Every row of the document but those of the Config table, which stay the database's
  // own (the schema version above all). Refuses the whole document, before anything
  // changes, for a value the functions would never store.
  void replaceConfiguration(storage::Database& db) const;

 private:
  void checkLengths(storage::Database& db) const;
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

}  // namespace orv::server
