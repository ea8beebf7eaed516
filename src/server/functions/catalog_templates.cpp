// Catalog.* and CodeTemplate.*: the catalog of named texts (one global catalog and one
// per navigator project, each kept apart by content type) and the code templates of
// each server type.
#include "server/functions/handler.h"
#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {
namespace {

const Select kLoadFolders{
    "SELECT cf.FolderID, cf.ParentFolder, cf.FolderName, cf.FolderPosition "
    "FROM V_CatalogFolders cf WHERE cf.ContentType = :ContentType "
    "ORDER BY cf.ParentFolder, cf.FolderPosition",
    {{"FolderID", FT::AutoInc},
     {"ParentFolder", FT::LongWord},
     {"FolderName", FT::WideString, 256},
     {"FolderPosition", FT::Word}}};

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

const Select kLoadItems{
    "SELECT ItemID, ItemName, ItemText, FolderID, ItemPosition FROM V_CatalogItems "
    "WHERE ContentType = :ContentType",
    {{"ItemID", FT::AutoInc},
     {"ItemName", FT::WideString, 256},
     {"ItemText", FT::WideMemo},
     {"FolderID", FT::LongWord},
     {"ItemPosition", FT::Word}}};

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
  if (!p.has("ProjectID")) return std::nullopt;
  return p.integer("ProjectID");
}

constexpr rpc::ParamSpec kProjectId =
    withNote(integer("ProjectID"),
             "present (0 included): the project's catalog; absent or "
             "null: the global one");

}  // namespace

void registerCatalogTemplateFunctions(CommandHandler& h) {
  h.add("Catalog.LoadItems",
        {withNote(text("ITEM_TYPE"), "FOLDER: the folders; anything else: the items"),
         integer("ContentType"), kProjectId},
        returnsDataset({{kLoadFolders.fields, "ITEM_TYPE is FOLDER, no ProjectID"},
                        {kLoadItems.fields, "ITEM_TYPE is not FOLDER, no ProjectID"},
                        {kLoadProjectFolders.fields, "ITEM_TYPE is FOLDER, with ProjectID"},
                        {kLoadProjectItems.fields, "ITEM_TYPE is not FOLDER, with ProjectID"}}),
        [&h](const Caller&, const Params& p, Value& result) {
          const bool folders = p.text("ITEM_TYPE") == "FOLDER";
          const int64_t contentType = p.integer("ContentType");
          const std::optional<int64_t> project = projectOf(p);
          if (!project) {
            h.read(result, folders ? kLoadFolders : kLoadItems, {{"ContentType", contentType}});
          } else {
            h.read(result, folders ? kLoadProjectFolders : kLoadProjectItems,
                   {{"ContentType", contentType}, {"ProjectID", *project}});
          }
        });

  h.add("Catalog.SaveGroup",
        {integer("FolderID"), kProjectId, integer("ParentFolder"), integer("FolderPosition"),
         integer("ContentType"), text("FolderName")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          const int64_t id = p.integer("FolderID");
          const std::optional<int64_t> project = projectOf(p);
          const int64_t parent = p.integer("ParentFolder");
          const int64_t position = p.integer("FolderPosition");
          const int64_t contentType = p.integer("ContentType");
          const std::string name = p.text("FolderName");
          result = h.ownTransaction([&](storage::Database& db) {
            if (project)
              return P_SaveProjectCatalogFolder(db, id, *project, parent, position, contentType,
                                                name);
            return P_SaveCatalogFolder(db, id, parent, position, contentType, name);
          });
        });

  h.add("Catalog.SaveItem",
        {integer("ItemID"), kProjectId, integer("FolderID"), integer("ItemPosition"),
         integer("ContentType"), text("ItemText"), text("ItemName")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          const int64_t id = p.integer("ItemID");
          const std::optional<int64_t> project = projectOf(p);
          const int64_t folder = p.integer("FolderID");
          const int64_t position = p.integer("ItemPosition");
          const int64_t contentType = p.integer("ContentType");
          const std::string text = p.text("ItemText");
          const std::string name = p.text("ItemName");
          result = h.ownTransaction([&](storage::Database& db) {
            if (project)
              return P_SaveProjectCatalogItem(db, id, *project, folder, position, contentType, text,
                                              name);
            return P_SaveCatalogItem(db, id, folder, position, contentType, text, name);
          });
        });

  h.add("Catalog.DeleteItem",
        {withNote(text("ITEM_TYPE"), "FOLDER: a folder; anything else: an item"), integer("ID")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          const bool folder = p.text("ITEM_TYPE") == "FOLDER";
          const int64_t id = p.integer("ID");
          h.ownTransaction([&](storage::Database& db) {
            if (folder)
              P_DeleteCatalogFolder(db, id);
            else
              P_DeleteCatalogItem(db, id);
          });
        });

  h.add("CodeTemplate.Load", {integer("ServerType")}, returnsDataset(kLoadTemplates.fields),
        [&h](const Caller&, const Params& p, Value& result) {
          h.read(result, kLoadTemplates, {{"ServerType", p.integer("ServerType")}});
        });

  h.add("CodeTemplate.Save", {integer("ServerType"), text("CodeTemplates")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          const int64_t serverType = p.integer("ServerType");
          const std::string templates = p.text("CodeTemplates");
          h.ownTransaction(
              [&](storage::Database& db) { P_SaveCodeTemplate(db, serverType, templates); });
        });
}

}  // namespace orv::server
