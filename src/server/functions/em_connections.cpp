// EM.Con.*: the database connections of the registered servers (registered databases,
// server-side databases, connection templates), their loads, saves and deletes.
#include "server/functions/handler.h"
#include "server/sql/procedures/em_procedures.h"

namespace orv::server {
namespace {

// The fields follow the SELECT list in order. The first is declared as serverid in lower case,
// unlike the column, and the two lists below do the same.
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

// There is no DatabaseID or DisplayName here: ServerID and DatabaseName together identify a row,
// and the save and the delete of this kind use the same pair.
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

// A template names no database and carries no description, so those columns are left out;
// TemplateID is the number that EM.Con.TemplateSave answers and EM.Con.DeleteItem takes.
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

// This and the next two are shared by the three saves, so a change of wording or limit here shows
// in all of them. The limits stated match the field sizes in the loads above, 256 and 1024.
constexpr rpc::ParamSpec kUsername =
    text("Username", "the user name to log in with, at most 256 characters");
constexpr rpc::ParamSpec kPassword =
    text("Password", "the password to log in with, at most 1024 characters");
constexpr rpc::ParamSpec kRegOptions =
    text("RegOptions", "the connection's options, stored as sent");
// Used by the two database saves only, as templates have no description.
constexpr rpc::ParamSpec kDescription =
    text("DBDescription", "the database's description, stored as sent");
// Used only by EM.Con.DeleteItem. EM.Con.ServerDBSave takes the same name under another parameter,
// DatabaseName, so a client has to send a different key to save than to delete.
constexpr rpc::ParamSpec kDbName = text("DBName", "the server-side database's name; for SERVERDB");

}  // namespace

void registerEmConnectionFunctions(CommandHandler& h) {
  // The three loads take no parameters and need no handler: each hands over its Select, which
  // holds both the query and the fields. They cover every server, so a caller picks out one
  // server's rows by ServerID.
  h.addLoad("EM.Con.DBRegLoadItems",
            about("Lists the registered databases of every server with their options."),
            kLoadRegisteredDBs);
  h.addLoad("EM.Con.ServerDBLoadItems",
            about("Lists the saved options of server-side databases, of every server."),
            kLoadServerSideDBs);
  h.addLoad("EM.Con.TemplateLoadItems",
            about("Lists the connection templates of every server with their options."),
            kLoadTemplates);

  h.add("EM.Con.RegDBSave",
        about("Saves a registered database with its options and answers its DatabaseID.",
              "The database keeps its connection folder and navigator project."),
        {sqlLiteral("IDStr", "the DatabaseID to update; null: a new registered database"),
         kServerIdParam, kUsername, kPassword, kRegOptions,
         text("Database", "the database's name on the server, at most 256 characters"),
         text("DisplayName", "the name the tree shows, at most 256 characters"), kDescription},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          // An empty id means a new registered database, and the answer is then the DatabaseID it
          // was given.
          OptId id = sqlLiteralParam(p, "IDStr");
          std::string server = guidParam(p, "ServerID");
          // The lambda reads the remaining parameters through references to locals of the handler.
          // That is sound because ownTransaction runs it to the end before it returns.
          result = h.ownTransaction([&](storage::Database& db) {
            // Six strings follow the server in a fixed order: database, display name, user name,
            // password, options, description. The compiler cannot tell them apart, so check the
            // order when touching this call. The id comes last here, while the catalog and project
            // procedures take it right after db.
            return P_SaveDatabaseAndRegOptions(
                db, server, p.text("Database"), p.text("DisplayName"), p.text("Username"),
                p.text("Password"), p.text("RegOptions"), p.text("DBDescription"), id);
          });
        });

  h.add("EM.Con.ServerDBSave",
        about("Saves the options of a server-side database, inserting or updating them."),
        {kServerIdParam, kUsername, kPassword, kRegOptions,
         text("DatabaseName", "the server-side database's name, at most 256 characters"),
         kDescription},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          // There is no id to read: the server and the database name decide whether a row is
          // inserted or updated, which is also why nothing is answered.
          std::string server = guidParam(p, "ServerID");
          h.ownTransaction([&](storage::Database& db) {
            P_SaveRegOptionsForDB(db, server, p.text("DatabaseName"), p.text("Username"),
                                  p.text("Password"), p.text("RegOptions"),
                                  p.text("DBDescription"));
          });
        });

  h.add("EM.Con.TemplateSave",
        about("Saves a connection template with its options and answers its TemplateID.",
              "The template keeps its connection folder and navigator project."),
        {sqlLiteral("IDStr", "the TemplateID to update; null: a new template"), kServerIdParam,
         kUsername, kPassword, kRegOptions},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          // Works as in RegDBSave: an empty id creates the template, a number updates that one.
          OptId id = sqlLiteralParam(p, "IDStr");
          std::string server = guidParam(p, "ServerID");
          result = h.ownTransaction([&](storage::Database& db) {
            return P_SaveConnectionTemplateAndOptions(db, server, p.text("Username"),
                                                      p.text("Password"), p.text("RegOptions"), id);
          });
        });

  // The kind word must match exactly (case and length): the first match decides.
  h.add("EM.Con.DeleteItem",
        about("Deletes a connection of a server with its options and its favourite.",
              "ALL_DB_OPTIONS deletes every registered database of the server with its "
              "options."),
        {required(text("ITEM_TYPE", "TEMPLATE, REGDB, SERVERDB or ALL_DB_OPTIONS, exact case")),
         kServerIdParam, integer("ID", "the TemplateID or DatabaseID; for TEMPLATE and REGDB"),
         kDbName},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          // Each branch reads only the parameters its kind needs, so a call for SERVERDB may leave
          // out ID and one for REGDB may leave out DBName.
          const std::string kind = p.text("ITEM_TYPE");
          if (kind == "TEMPLATE") {
            std::string server = guidParam(p, "ServerID");
            // The number counts as a TemplateID here and as a DatabaseID in the REGDB branch, so
            // the same ID names different things depending on the kind.
            int64_t id = p.integer("ID");
            h.ownTransaction(
                [&](storage::Database& db) { P_DeleteConnectionTemplate(db, server, id); });
          } else if (kind == "REGDB") {
            std::string server = guidParam(p, "ServerID");
            int64_t id = p.integer("ID");
            h.ownTransaction([&](storage::Database& db) { P_DeleteRegisteredDB(db, server, id); });
          } else if (kind == "SERVERDB") {
            std::string server = guidParam(p, "ServerID");
            // The name takes the place of the number, since server-side databases have none.
            std::string name = p.text("DBName");
            h.ownTransaction(
                [&](storage::Database& db) { P_DeleteServerSideDBOptions(db, server, name); });
          } else if (kind == "ALL_DB_OPTIONS") {
            // Only the server is read: this kind works on all its registered databases, and an ID
            // or DBName sent along is ignored.
            std::string server = guidParam(p, "ServerID");
            h.ownTransaction(
                [&](storage::Database& db) { P_DeleteRegisteredDBsAndOptions(db, server); });
          } else {
            // Reached before any transaction is opened, so an unknown kind, including a known word
            // in another case such as "regdb", changes nothing.
            throw std::runtime_error("No ITEM_TYPE recognized in funcEMConDeleteExecute.");
          }
        });
}

}  // namespace orv::server
