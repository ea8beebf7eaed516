// Catalog.* and CodeTemplate.*: the catalog of named texts (one global catalog and one
// per navigator project, each kept apart by content type) and the code templates of
// each server type.
#include "server/functions/handler.h"
#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {
namespace {

// Ordered by the parent's number, not by depth, so a folder can come before its own parent: folder
// 3 under parent 7 sorts ahead of folder 7 under parent 9. A reader building the tree has to
// collect the rows first. The field list follows the order of the selected columns and is also the
// result shape Catalog.LoadItems declares, so query and list change together.
const Select kLoadFolders{
    "SELECT cf.FolderID, cf.ParentFolder, cf.FolderName, cf.FolderPosition "
    "FROM V_CatalogFolders cf WHERE cf.ContentType = :ContentType "
    "ORDER BY cf.ParentFolder, cf.FolderPosition",
    {{"FolderID", FT::AutoInc},
     {"ParentFolder", FT::LongWord},
     {"FolderName", FT::WideString, 256},
     {"FolderPosition", FT::Word}}};

// ContentType still applies within the project: a folder of the same project but another content
// type is left out. ProjectID comes last, so the first four columns stand where kLoadFolders has
// them.
const Select kLoadProjectFolders{
    "SELECT cf.FolderID, cf.ParentFolder, cf.FolderName, cf.FolderPosition, cf.ProjectID "
    "FROM V_CatalogFoldersPerProject cf "
    "WHERE cf.ContentType = :ContentType AND cf.ProjectID = :ProjectID "
    "ORDER BY cf.ParentFolder, cf.FolderPosition",
    {{"FolderID", FT::AutoInc},
     {"ParentFolder", FT::LongWord},
     {"FolderName", FT::WideString, 256},
     {"FolderPosition", FT::Word},
     {"ProjectID", FT::LongWord}}};

// No ORDER BY here: FolderID and ItemPosition travel with each row, and whoever needs the items in
// order sorts by them.
const Select kLoadItems{
    "SELECT ItemID, ItemName, ItemText, FolderID, ItemPosition FROM V_CatalogItems "
    "WHERE ContentType = :ContentType",
    {{"ItemID", FT::AutoInc},
     {"ItemName", FT::WideString, 256},
     {"ItemText", FT::WideMemo},
     {"FolderID", FT::LongWord},
     {"ItemPosition", FT::Word}}};

// The first five columns match kLoadItems in place and kind; ProjectID is added at the end.
const Select kLoadProjectItems{
    "SELECT ItemID, ItemName, ItemText, FolderID, ItemPosition, ProjectID "
    "FROM V_CatalogItemsPerProject WHERE ContentType = :ContentType AND ProjectID = :ProjectID",
    {{"ItemID", FT::AutoInc},
     {"ItemName", FT::WideString, 256},
     {"ItemText", FT::WideMemo},
     {"FolderID", FT::LongWord},
     {"ItemPosition", FT::Word},
     {"ProjectID", FT::LongWord}}};

const Select kLoadTemplates{"SELECT Templates FROM CodeTemplates WHERE ServerType = :ServerType",
                            {{"Templates", FT::WideMemo}}};

// A project's catalog is meant whenever the call carries ProjectID, 0 included; an
// absent or null ProjectID means the global catalog.
std::optional<int64_t> projectOf(const Params& p) {
  // The test for presence has to come first, since a missing number reads as 0 and 0 counts as a
  // project here. Without it a call that carries no ProjectID would end up in the catalog of
  // project 0 instead of the global one.
  if (!p.has("ProjectID")) return std::nullopt;
  return p.integer("ProjectID");
}

// Shared by the load and both save functions, which all pass the value through projectOf(); the
// text here has to keep saying what projectOf() does.
constexpr rpc::ParamSpec kProjectId =
    integer("ProjectID",
            "present (0 included): the project's catalog; absent or "
            "null: the global one");
constexpr rpc::ParamSpec kContentType =
    integer("ContentType", "the kind of content; each kind is a catalog of its own");
constexpr rpc::ParamSpec kServerType = integer("ServerType", "the server type number");

}  // namespace

// The handlers keep a reference to h, so h has to stay at the same address for as long as they can
// be called. Functions that only select go in through addRead and h.read; those that write go in
// through add and do their work inside h.ownTransaction.
void registerCatalogTemplateFunctions(CommandHandler& h) {
  h.addRead("Catalog.LoadItems",
            about("Lists the folders or the items of the global catalog or of a project's.",
                  "Folders come ordered by parent, then position; items in no defined order."),
            {text("ITEM_TYPE", "FOLDER (exact case): the folders; anything else: the items"),
             kContentType, kProjectId},
            returnsDataset({{kLoadFolders.fields, "ITEM_TYPE is FOLDER, no ProjectID"},
                            {kLoadItems.fields, "ITEM_TYPE is not FOLDER, no ProjectID"},
                            {kLoadProjectFolders.fields, "ITEM_TYPE is FOLDER, with ProjectID"},
                            {kLoadProjectItems.fields, "ITEM_TYPE is not FOLDER, with ProjectID"}}),
            [&h](const Caller&, const Params& p, Value& result) {
              // The two choices, folders or items and project or global, pick one of four queries,
              // and each has its own entry in the declared result shapes above. A new query or
              // column needs both places. The comparison is exact, so "folder" lists items.
              const bool folders = p.text("ITEM_TYPE") == "FOLDER";
              const int64_t contentType = p.integer("ContentType");
              const std::optional<int64_t> project = projectOf(p);
              if (!project) {
                h.read(result, folders ? kLoadFolders : kLoadItems, {{"ContentType", contentType}});
              } else {
                // The values are bound by name, so these names must match the :ContentType and
                // :ProjectID placeholders in the SQL. The global queries have no :ProjectID and
                // are given none.
                h.read(result, folders ? kLoadProjectFolders : kLoadProjectItems,
                       {{"ContentType", contentType}, {"ProjectID", *project}});
              }
            });

  h.add("Catalog.SaveGroup", about("Creates or updates a catalog folder and answers its number."),
        {integer("FolderID", "the folder to update; 0 or absent: a new folder"), kProjectId,
         integer("ParentFolder", "the parent folder (0: the top level)"),
         integer("FolderPosition", "the position in its folder"), kContentType,
         text("FolderName", "the folder's name, at most 256 characters")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          // An absent FolderID arrives as 0, which asks for a new folder.
          const int64_t id = p.integer("FolderID");
          const std::optional<int64_t> project = projectOf(p);
          const int64_t parent = p.integer("ParentFolder");
          const int64_t position = p.integer("FolderPosition");
          const int64_t contentType = p.integer("ContentType");
          const std::string name = p.text("FolderName");
          // Every parameter has been read by now, so a failure to read one comes before the
          // transaction starts. The number the procedure returns passes through ownTransaction
          // into the result; when the block throws, the result is not assigned.
          result = h.ownTransaction([&](storage::Database& db) {
            // This asks whether a project was given, not whether its number is nonzero: ProjectID
            // 0 yields an optional holding 0, which is true here, and the folder goes to project
            // 0.
            if (project)
              return P_SaveProjectCatalogFolder(db, id, *project, parent, position, contentType,
                                                name);
            return P_SaveCatalogFolder(db, id, parent, position, contentType, name);
          });
        });

  h.add("Catalog.SaveItem", about("Creates or updates a catalog item and answers its number."),
        {integer("ItemID", "the item to update; 0 or absent: a new item"), kProjectId,
         integer("FolderID", "the folder to file it in (0: the top level)"),
         integer("ItemPosition", "the position in its folder"), kContentType,
         text("ItemText", "the item's text, stored as sent"),
         text("ItemName", "the item's name, at most 256 characters")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          const int64_t id = p.integer("ItemID");
          const std::optional<int64_t> project = projectOf(p);
          const int64_t folder = p.integer("FolderID");
          const int64_t position = p.integer("ItemPosition");
          const int64_t contentType = p.integer("ContentType");
          const std::string text = p.text("ItemText");
          const std::string name = p.text("ItemName");
          result = h.ownTransaction([&](storage::Database& db) {
            // The numbers are all int64_t and the text and name are both strings, so two swapped
            // arguments would still compile. The project variant takes the project number right
            // after the id; the rest keep the same order in both calls.
            if (project)
              return P_SaveProjectCatalogItem(db, id, *project, folder, position, contentType, text,
                                              name);
            return P_SaveCatalogItem(db, id, folder, position, contentType, text, name);
          });
        });

  h.add("Catalog.DeleteItem",
        about("Deletes a catalog folder with its subfolders and items, or a catalog item.",
              "Global and project entries share one numbering: the number names one entry."),
        {text("ITEM_TYPE", "FOLDER (exact case): a folder; anything else: an item"),
         integer("ID", "the folder's or item's number")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          // Folders and items are told apart by this word alone: ID 12 with "FOLDER" means folder
          // 12, while ID 12 with "folder" or an empty type means item 12. No ProjectID is needed,
          // as the number already settles which catalog the entry belongs to.
          const bool folder = p.text("ITEM_TYPE") == "FOLDER";
          const int64_t id = p.integer("ID");
          h.ownTransaction([&](storage::Database& db) {
            if (folder)
              P_DeleteCatalogFolder(db, id);
            else
              P_DeleteCatalogItem(db, id);
          });
        });

  h.addRead("CodeTemplate.Load",
            about("Reads the code templates of a server type; no row when none were saved."),
            {kServerType}, returnsDataset(kLoadTemplates.fields),
            [&h](const Caller&, const Params& p, Value& result) {
              // A server type without saved templates gives an empty dataset, not an error and not
              // a row with empty text.
              h.read(result, kLoadTemplates, {{"ServerType", p.integer("ServerType")}});
            });

  h.add("CodeTemplate.Save", about("Replaces the code templates of a server type."),
        {kServerType, text("CodeTemplates", "the templates' text, stored as sent")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          const int64_t serverType = p.integer("ServerType");
          const std::string templates = p.text("CodeTemplates");
          // The text is saved as one whole, not merged with what was there, so a caller that
          // changes one template has to send the others along.
          h.ownTransaction(
              [&](storage::Database& db) { P_SaveCodeTemplate(db, serverType, templates); });
        });
}

}  // namespace orv::server
