// NavProject.CreateNew and NavProject.Load: a navigator project is created for one
// connection (template, registered database or server-side database) and read back.
#include <stdexcept>

#include "server/functions/handler.h"
#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {
namespace {

const Select kLoadProject{
    "SELECT ProjectID, ProjectDescription, FALSE AS InVCS FROM NavProjects "
    "WHERE ProjectID = :ID",
    {{"ProjectID", FT::AutoInc},
     {"ProjectDescription", FT::WideString, 256},
     {"InVCS", FT::Boolean}}};

}  // namespace

void registerNavProjectFunctions(CommandHandler& h) {
  h.add("NavProject.CreateNew",
        about("Creates the navigator project of a connection and answers its ProjectID.",
              "Refused when the connection does not exist or already has a project."),
        {required(text("ITEM_TYPE", "TEMPLATE, REGDB or SERVERDB, exact case")), kServerIdParam,
         integer("TemplateID", "the connection template; for TEMPLATE"),
         integer("RegDBID", "the registered database's DatabaseID; for REGDB"),
         text("DBName", "the server-side database's name; for SERVERDB")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          // The kind is compared exactly, case included, before anything is touched.
          const std::string kind = p.text("ITEM_TYPE");
          if (kind != "TEMPLATE" && kind != "REGDB" && kind != "SERVERDB")
            throw std::runtime_error("No ITEM_TYPE recognized in funcNavProjectCreateNewExecute.");
          const std::string server = guidParam(p, "ServerID");
          // Only the key of the chosen kind is read.
          const int64_t number = kind == "TEMPLATE" ? p.integer("TemplateID")
                                 : kind == "REGDB"  ? p.integer("RegDBID")
                                                    : 0;
          const std::string dbName = kind == "SERVERDB" ? p.text("DBName") : std::string();
          result = h.ownTransaction([&](storage::Database& db) -> int64_t {
            // The procedures take 0 as "make a new project". The database name is bound,
            // so any name, quotes included, reaches the procedure as sent.
            if (kind == "TEMPLATE")
              return P_SaveNavProjectForConnectionTemplate(db, server, number, 0);
            if (kind == "REGDB") return P_SaveNavProjectForRegisteredDB(db, server, number, 0);
            return P_SaveNavProjectForServerSideDB(db, server, dbName, 0);
          });
        });

  h.addRead(
      "NavProject.Load",
      about("Reads a navigator project; no row for an unknown number.", "InVCS is always false."),
      {integer("ID", "the project's ProjectID")}, returnsDataset(kLoadProject.fields),
      [&h](const Caller&, const Params& p, Value& result) {
        h.read(result, kLoadProject, {{"ID", p.integer("ID")}});
      });
}

}  // namespace orv::server
