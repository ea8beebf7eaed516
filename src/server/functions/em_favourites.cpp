// EM.FavCon.*: favourite folders and favourite connections.
#include <strings.h>

#include "server/functions/handler.h"
#include "server/sql/procedures/em_procedures.h"

namespace orv::server {
namespace {

// The root (no parent) comes first on both engines; SQLite and PostgreSQL disagree on
// where NULL sorts unless told.
const Select kLoadFolders{
    "SELECT FolderID, FolderName, ParentFolder, Pos, TreeAttributes FROM FavFolders "
    "ORDER BY ParentFolder NULLS FIRST, FolderID, Pos",
    {{"FolderID", FT::AutoInc},
     {"FolderName", FT::WideString, 100},
     {"ParentFolder", FT::LongWord},
     {"Pos", FT::Word},
     {"TreeAttributes", FT::WideMemo}}};

// The query has no ORDER BY, so rows may arrive in a different order from one call to the next.
// Pos counts within one folder, so a reader has to group by FolderID and then sort by Pos to
// rebuild the list.
const Select kLoadConnections{
    "SELECT ServerID, ItemName, FolderID, ItemID, ItemType, Pos FROM V_FavAvailableConnections",
    {{"ServerID", FT::Guid, 38},
     {"ItemName", FT::WideString, 256},
     {"FolderID", FT::LongWord},
     {"ItemID", FT::Integer},
     {"ItemType", FT::String, 11},
     {"Pos", FT::Word}}};

// "ItemType" ignores case; anything that is neither of the two words, the empty text
// included, means a server-side database.
enum class FavKind { Template, RegisteredDB, ServerSideDB };

// The comparison covers the whole word: "regdb" gives RegisteredDB, while "REGDB " with a trailing
// blank falls through to ServerSideDB. No value raises an error here, so a misspelt type surfaces
// only through its effect: ItemID is then read as a text name and the server-side database path is
// taken.
FavKind favKind(const Params& p) {
  const std::string t = p.text("ItemType");
  if (strcasecmp(t.c_str(), "CONTEMPLATE") == 0) return FavKind::Template;
  if (strcasecmp(t.c_str(), "REGDB") == 0) return FavKind::RegisteredDB;
  return FavKind::ServerSideDB;
}

// Shared by SaveConnection and DeleteConnection, which both pass it through favKind, so a
// connection is found again under the same kind it was saved with.
constexpr rpc::ParamSpec kItemType = text(
    "ItemType", "CONTEMPLATE, REGDB, or anything else for a server-side database; any letter case");
// Declared as integer or text because its type depends on ItemType. A handler therefore works out
// the kind first and only then reads ItemID with p.integer or p.text.
constexpr rpc::ParamSpec kItemId = integerOrText(
    "ItemID", "the template or database number; for a server-side database its name (text)");

}  // namespace

// The handlers capture h by reference and run long after this function has returned, so the
// CommandHandler has to outlive the functions registered on it.
void registerEmFavouriteFunctions(CommandHandler& h) {
  h.addLoad("EM.FavCon.LoadFolders",
            about("Lists the favourites folders: the root first, then by parent and number."),
            kLoadFolders);
  h.addLoad("EM.FavCon.LoadConnections",
            about("Lists the favourite connections, in no particular order.",
                  "A server-side database has its name in ItemName and ItemID 0; the others "
                  "have an empty ItemName."),
            kLoadConnections);

  // Runs on its own transaction, or with "IN_BATCH" inside the caller's configuration
  // transaction so that a whole set of favourites is saved at once.
  h.add("EM.FavCon.SaveConnection",
        about("Makes a connection a favourite, or moves its favourite, in a favourites folder.",
              "A connection is a favourite at most once: saving it again moves it."),
        {kItemType, kServerIdParam, kItemId, integer("FolderID", "the favourites folder"),
         integer("Pos", "the position in its folder"),
         boolean("IN_BATCH", "true: inside the open configuration transaction")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          // The kind comes first because it decides how ItemID is read two lines further down.
          FavKind kind = favKind(p);
          std::string server = guidParam(p, "ServerID");
          // Both branches are wrapped in storage::Arg because a string and an integer have no
          // common type for the conditional operator. The type stored here has to agree with the
          // std::get in the switch below: text for ServerSideDB, int64_t for the other two. A new
          // kind needs both places changed, since std::get throws on the wrong alternative.
          storage::Arg key = kind == FavKind::ServerSideDB ? storage::Arg(p.text("ItemID"))
                                                           : storage::Arg(p.integer("ItemID"));
          int64_t folder = p.integer("FolderID");
          int64_t pos = p.integer("Pos");
          // One lambda serves both transaction modes, so they cannot drift apart in what they
          // write. It captures the locals by reference and must therefore run before the handler
          // returns.
          auto save = [&](storage::Database& db) {
            switch (kind) {
              case FavKind::Template:
                P_SaveFavConnectionTemplate(db, server, std::get<int64_t>(key), folder, pos);
                break;
              case FavKind::RegisteredDB:
                P_SaveFavRegisteredDB(db, server, std::get<int64_t>(key), folder, pos);
                break;
              case FavKind::ServerSideDB:
                P_SaveFavServerSideDB(db, server, std::get<std::string>(key), folder, pos);
                break;
            }
          };
          if (p.boolean("IN_BATCH"))
            h.callersTransaction(save);
          else
            h.ownTransaction(save);
        });

  h.add("EM.FavCon.DeleteConnection", about("Removes a connection from the favourites."),
        {kItemType, kServerIdParam, kItemId}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          // ItemID is read inside each case, since only there is its type known. A single DELETE
          // does the work, so no transaction is opened by hand.
          FavKind kind = favKind(p);
          std::string server = guidParam(p, "ServerID");
          switch (kind) {
            // Each kind has a table of its own, and the numbers overlap between them: template 7
            // and registered database 7 of one server are two separate favourites. The right
            // ItemType is what keeps the call from removing the other one.
            case FavKind::Template:
              h.executeStatement(
                  "DELETE FROM FavConnectionTemplates WHERE ServerID = :server AND "
                  "TemplateID = :key",
                  {{"server", server}, {"key", p.integer("ItemID")}});
              break;
            case FavKind::RegisteredDB:
              h.executeStatement(
                  "DELETE FROM FavRegisteredDatabases WHERE ServerID = :server AND "
                  "DatabaseID = :key",
                  {{"server", server}, {"key", p.integer("ItemID")}});
              break;
            case FavKind::ServerSideDB:
              h.executeStatement(
                  "DELETE FROM FavServerSideDatabases WHERE ServerID = :server AND "
                  "DatabaseName = :key",
                  {{"server", server}, {"key", p.text("ItemID")}});
              break;
          }
        });

  // No tree-attributes parameter: an update always stores the empty text there.
  h.add("EM.FavCon.SaveFolder",
        about("Creates or updates a favourites folder and answers its number.",
              "A new folder gets name and parent only (position 0); an update sets name, parent "
              "and position and empties its tree state."),
        {sqlLiteral("IDStr", "the folder to update; null: a new folder"),
         sqlLiteral("ParentFolderIDStr", "the parent favourites folder; null: none"),
         integer("Position", "the position in its folder; a new folder gets 0"),
         text("NewFolderName", "the folder's name, at most 100 characters")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          // An empty OptId stands for null: for IDStr it asks for a new folder, for
          // ParentFolderIDStr it means no parent. All parameters are read before the transaction
          // starts, so a value that cannot be read fails without opening one.
          OptId id = sqlLiteralParam(p, "IDStr");
          OptId parent = sqlLiteralParam(p, "ParentFolderIDStr");
          int64_t pos = p.integer("Position");
          std::string name = p.text("NewFolderName");
          // ownTransaction hands back what the lambda returns, so the folder number from
          // P_SaveFavFolder becomes the answer for a new folder as well as an updated one. The
          // empty string at the end is the tree state.
          result = h.ownTransaction([&](storage::Database& db) {
            return P_SaveFavFolder(db, id, name, parent, pos, std::string());
          });
        });

  // The favourites in the folder go with it; a folder with subfolders stays.
  h.add("EM.FavCon.DeleteFolder",
        about("Deletes a favourites folder that holds no subfolders, with its favourites."),
        {integer("ID", "the favourites folder's number")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          int64_t id = p.integer("ID");
          h.ownTransaction([&](storage::Database& db) {
            // The check and the DELETE share one transaction, and the exception leaves the lambda
            // before anything is written. If folder 8 has ParentFolder 5, deleting 5 throws, while
            // deleting 8 goes through. A number that does not exist passes the check and the
            // DELETE then matches no row, which is not reported.
            if (db.exists("SELECT 1 FROM FavFolders WHERE ParentFolder = :id", {{"id", id}}))
              throw std::runtime_error("Cannot delete favourites folder " + std::to_string(id) +
                                       ": it still holds subfolders.");
            db.execute("DELETE FROM FavFolders WHERE FolderID = :id", {{"id", id}});
          });
        });
}

}  // namespace orv::server
