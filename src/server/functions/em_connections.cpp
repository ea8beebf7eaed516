// EM.Con.*: the database connections of the registered servers (registered databases,
// server-side databases, connection templates), their loads, saves and deletes.
#include "server/functions/handler.h"
#include "server/sql/procedures/em_procedures.h"

namespace orv::server {
namespace {

const Select kLoadRegisteredDBs{
    "SELECT ServerID, ServerType, DisplayName, DatabaseName, DatabaseID, DBPassword, DBUsername, "
    "RegOptions, NavProjectID, DBDescription, DatabaseFolderID "
    "FROM V_RegisteredDatabasesAndOptions",
    {{"serverid", FT::Guid, 38},
     {"ServerType", FT::Word},
     {"DisplayName", FT::WideString, 256},
     {"DatabaseName", FT::WideString, 256},
     {"DatabaseID", FT::Integer},
     {"DBPassword", FT::WideString, 1024},
     {"DBUsername", FT::WideString, 256},
     {"RegOptions", FT::WideMemo},
     {"NavProjectID", FT::LongWord},
     {"DBDescription", FT::WideMemo},
     {"DatabaseFolderID", FT::LongWord}}};

const Select kLoadServerSideDBs{
    "SELECT ServerID, ServerType, DatabaseName, DBPassword, DBUsername, RegOptions, "
    "NavProjectID, DBDescription, DatabaseFolderID FROM V_ServerSideDatabaseOptions",
    {{"serverid", FT::Guid, 38},
     {"ServerType", FT::Word},
     {"DatabaseName", FT::WideString, 256},
     {"DBPassword", FT::WideString, 1024},
     {"DBUsername", FT::WideString, 256},
     {"RegOptions", FT::WideMemo},
     {"NavProjectID", FT::LongWord},
     {"DBDescription", FT::WideMemo},
     {"DatabaseFolderID", FT::LongWord}}};

const Select kLoadTemplates{
    "SELECT ServerID, ServerType, TemplateID, DBPassword, DBUsername, RegOptions, NavProjectID, "
    "DatabaseFolderID FROM V_ConnectionTemplatesAndOptions",
    {{"serverid", FT::Guid, 38},
     {"ServerType", FT::Word},
     {"TemplateID", FT::Integer},
     {"DBPassword", FT::WideString, 1024},
     {"DBUsername", FT::WideString, 256},
     {"RegOptions", FT::WideMemo},
     {"NavProjectID", FT::LongWord},
     {"DatabaseFolderID", FT::LongWord}}};

}  // namespace

void registerEmConnectionFunctions(CommandHandler& h) {
  h.addLoad("EM.Con.DBRegLoadItems", kLoadRegisteredDBs);
  h.addLoad("EM.Con.ServerDBLoadItems", kLoadServerSideDBs);
  h.addLoad("EM.Con.TemplateLoadItems", kLoadTemplates);

  h.add("EM.Con.RegDBSave",
        {sqlLiteral("IDStr"), guid("ServerID"), text("Username"), text("Password"),
         text("RegOptions"), text("Database"), text("DisplayName"), text("DBDescription")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          OptId id = sqlLiteralParam(p, "IDStr");
          std::string server = guidParam(p, "ServerID");
          result = h.ownTransaction([&](storage::Database& db) {
            return P_SaveDatabaseAndRegOptions(
                db, server, p.text("Database"), p.text("DisplayName"), p.text("Username"),
                p.text("Password"), p.text("RegOptions"), p.text("DBDescription"), id);
          });
        });

  h.add("EM.Con.ServerDBSave",
        {guid("ServerID"), text("Username"), text("Password"), text("RegOptions"),
         text("DatabaseName"), text("DBDescription")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          std::string server = guidParam(p, "ServerID");
          h.ownTransaction([&](storage::Database& db) {
            P_SaveRegOptionsForDB(db, server, p.text("DatabaseName"), p.text("Username"),
                                  p.text("Password"), p.text("RegOptions"),
                                  p.text("DBDescription"));
          });
        });

  h.add("EM.Con.TemplateSave",
        {sqlLiteral("IDStr"), guid("ServerID"), text("Username"), text("Password"),
         text("RegOptions")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          OptId id = sqlLiteralParam(p, "IDStr");
          std::string server = guidParam(p, "ServerID");
          result = h.ownTransaction([&](storage::Database& db) {
            return P_SaveConnectionTemplateAndOptions(db, server, p.text("Username"),
                                                      p.text("Password"), p.text("RegOptions"), id);
          });
        });

  // The kind word must match exactly (case and length): the first match decides.
  h.add("EM.Con.DeleteItem",
        {withNote(required(text("ITEM_TYPE")), "TEMPLATE, REGDB, SERVERDB or ALL_DB_OPTIONS"),
         guid("ServerID"), withNote(integer("ID"), "for TEMPLATE and REGDB"),
         withNote(text("DBName"), "for SERVERDB")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          const std::string kind = p.text("ITEM_TYPE");
          if (kind == "TEMPLATE") {
            std::string server = guidParam(p, "ServerID");
            int64_t id = p.integer("ID");
            h.ownTransaction(
                [&](storage::Database& db) { P_DeleteConnectionTemplate(db, server, id); });
          } else if (kind == "REGDB") {
            std::string server = guidParam(p, "ServerID");
            int64_t id = p.integer("ID");
            h.ownTransaction([&](storage::Database& db) { P_DeleteRegisteredDB(db, server, id); });
          } else if (kind == "SERVERDB") {
            std::string server = guidParam(p, "ServerID");
            std::string name = p.text("DBName");
            h.ownTransaction(
                [&](storage::Database& db) { P_DeleteServerSideDBOptions(db, server, name); });
          } else if (kind == "ALL_DB_OPTIONS") {
            std::string server = guidParam(p, "ServerID");
            h.ownTransaction(
                [&](storage::Database& db) { P_DeleteRegisteredDBsAndOptions(db, server); });
          } else {
            throw std::runtime_error("No ITEM_TYPE recognized in funcEMConDeleteExecute.");
          }
        });
}

}  // namespace orv::server
