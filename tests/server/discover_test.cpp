// rpc.discover and the declarations it is generated from: the listed functions are the
// served ones, each dataset answer has the fields its function declares, the document is
// valid OpenRPC, and a handler cannot read what its registration does not declare.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <set>

#include "rpc/params.h"
#include "tests/support/configured_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace {

namespace json = boost::json;
using orv::test::Backend;
using orv::test::ConfiguredServer;
using orv::test::ServerProcess;
using orv::test::TempDir;

// The functions the protocol fixes, as registered.
const std::set<std::string> kServed = {
    "Config.SetConnection",
    "Config.StartTransaction",
    "Config.CommitTransaction",
    "Config.RollbackTransaction",
    "Config.GetConnectionInfo",
    "Config.Backup",
    "Config.Export",
    "Config.Import",
    "Config.GetChangeSequence",
    "Config.WaitForChanges",
    "EM.Servers.LoadServers",
    "EM.Servers.SaveServer",
    "EM.Servers.DeleteServer",
    "EM.Servers.SavePosition",
    "EM.Servers.SaveToFolder",
    "EM.Servers.SaveVisualState",
    "EM.Folders.LoadFolders",
    "EM.Folders.InsertFolder",
    "EM.Folders.RenameFolder",
    "EM.Folders.MoveFolder",
    "EM.Folders.DeleteFolder",
    "EM.Folders.SavePosition",
    "EM.Folders.SaveVisualState",
    "EM.Con.DBRegLoadItems",
    "EM.Con.ServerDBLoadItems",
    "EM.Con.TemplateLoadItems",
    "EM.Con.RegDBSave",
    "EM.Con.ServerDBSave",
    "EM.Con.TemplateSave",
    "EM.Con.DeleteItem",
    "EM.ConFolders.LoadFolders",
    "EM.ConFolders.Insert",
    "EM.ConFolders.RenameFolder",
    "EM.ConFolders.DeleteFolder",
    "EM.ConFolders.AddConnection",
    "EM.FavCon.LoadFolders",
    "EM.FavCon.LoadConnections",
    "EM.FavCon.SaveConnection",
    "EM.FavCon.DeleteConnection",
    "EM.FavCon.SaveFolder",
    "EM.FavCon.DeleteFolder",
    "EM.Backup.LoadItems",
    "EM.Backup.Save",
    "EM.Backup.Delete",
    "EM.Restore.LoadItems",
    "EM.Restore.Save",
    "EM.Restore.Delete",
    "NavProject.CreateNew",
    "NavProject.Load",
    "NavProject.Folders.LoadFolders",
    "NavProject.Folders.SaveFolder",
    "NavProject.Folders.MoveFolder",
    "NavProject.Folders.DeleteFolder",
    "NavProject.Folders.SavePosition",
    "NavProject.Objects.LoadObjects",
    "NavProject.Objects.SaveObject",
    "NavProject.Objects.SaveRenameObject",
    "NavProject.Objects.MoveObject",
    "NavProject.Objects.RemoveFromFolder",
    "NavProject.Objects.DeleteObject",
    "NavProject.Objects.SavePosition",
    "NavProject.Notes.LoadNotes",
    "NavProject.Notes.SaveNote",
    "NavProject.Notes.MoveNote",
    "NavProject.Notes.DeleteNote",
    "NavProject.Notes.SavePosition",
    "NavProject.Reports.LoadReports",
    "NavProject.Reports.SaveReport",
    "NavProject.Reports.MoveReport",
    "NavProject.Reports.DeleteReport",
    "NavProject.Reports.SavePosition",
    "NavProject.SQLHistory.Load",
    "NavProject.SQLHistory.SaveItem",
    "NavProject.SQLHistory.DeleteItem",
    "NavProject.Todo.LoadItems",
    "NavProject.Todo.SaveItem",
    "NavProject.Todo.DeleteItem",
    "Catalog.LoadItems",
    "Catalog.SaveGroup",
    "Catalog.SaveItem",
    "Catalog.DeleteItem",
    "CodeTemplate.Load",
    "CodeTemplate.Save",
    "rpc.discover",
};

json::object discover(orv::client::RpcClient& client) {
  return client.call("rPC.DiScOvEr").as_object();
}

TEST(Discover, ListsEveryServedFunctionAndNothingElse) {
  // Config.SetConnection is called bare below: it must find no PostgreSQL to open.
  ServerProcess server({{"-orvchild"},
                        {{"ORV5_CONFIG_DSN", ""},
                         {"PGSERVICEFILE", "/nonexistent"},
                         {"PGSYSCONFDIR", "/nonexistent"}},
                        {},
                        true});
  auto client = server.connect();
  json::object doc = discover(*client);
  EXPECT_EQ(doc.at("openrpc"), "1.2.6");

  std::set<std::string> listed;
  json::array batch;
  for (const json::value& m : doc.at("methods").as_array()) {
    std::string name(m.at("name").as_string());
    EXPECT_TRUE(listed.insert(name).second) << name << " is listed twice";
    batch.push_back({{"jsonrpc", "2.0"}, {"id", batch.size()}, {"method", name}});
  }
  EXPECT_EQ(listed, kServed);

  // Every listed name is served (called bare, most fail for want of a database; none
  // may be unknown), and names the server does not know are not listed.
  for (const char* unknown : {"EM.Servers.LoadServer", "Config.Connect", "rpc.describe"})
    batch.push_back({{"jsonrpc", "2.0"}, {"id", unknown}, {"method", unknown}});
  auto reply = client->send("POST", "/ORVConfig", json::serialize(batch));
  json::array answers = json::parse(reply.body).as_array();
  ASSERT_EQ(answers.size(), batch.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    const json::object& a = answers[i].as_object();
    const json::value& method = batch[i].at("method");
    bool notFound = a.contains("error") && a.at("error").at("code") == -32601;
    EXPECT_EQ(notFound, !listed.count(std::string(method.as_string()))) << method << ": " << a;
  }
}

// Sample values of a parameter's declared kind: integers, GUID and SQL-literal texts that
// parse, and for a text the first word of its note (the value that picks an alternative).
json::value sample(const json::object& param) {
  const json::object& schema = param.at("schema").as_object();
  if (schema.contains("pattern"))
    return schema.at("description").as_string().starts_with("GUID")
               ? json::value("{00000000-0000-0000-0000-000000000000}")
               : json::value("null");
  if (schema.at("type") == "integer") return 1;
  if (schema.at("type") == "boolean") return false;
  std::string word;
  if (auto d = param.if_contains("description"))
    for (char c : d->as_string()) {
      if (c < 'A' || c > 'Z') break;
      word += c;
    }
  return json::value(word.empty() ? "x" : word);
}

// Every function called with sample values of its declared parameters: what it answers
// is what it declares (null, an integer, or the fields of one of its datasets).
TEST(Discover, EveryAnswerIsTheDeclaredResult) {
  ConfiguredServer server(Backend::SQLite);
  json::object doc = discover(server.client());
  int datasets = 0, others = 0;
  for (const json::value& m : doc.at("methods").as_array()) {
    const std::string name(m.at("name").as_string());
    // Transactions and connections would change what the calls after them can do.
    if (name.starts_with("Config.") || name == "rpc.discover") continue;
    const json::object& result = m.at("result").at("schema").as_object();
    std::vector<json::value> declared;
    if (auto alternatives = result.if_contains("oneOf"))
      for (const json::value& ds : alternatives->as_array())
        declared.push_back(ds.at("properties").at("fields").at("const"));
    else if (result.contains("properties"))
      declared.push_back(result.at("properties").at("fields").at("const"));

    // Each parameter absent or set; for a dataset in every combination, which reaches
    // every alternative, otherwise all absent and all set.
    const json::array& params = m.at("params").as_array();
    const bool dataset = !declared.empty();
    ASSERT_LE(params.size(), dataset ? 4u : 16u) << name;
    const unsigned all = (1u << params.size()) - 1;
    std::set<size_t> seen;
    for (unsigned mask = 0; mask <= all; mask = dataset || mask == all ? mask + 1 : all) {
      json::object args;
      for (size_t i = 0; i < params.size(); ++i)
        if (mask & (1u << i))
          args[params[i].at("name").as_string()] = sample(params[i].as_object());
      json::value answer;
      try {
        answer = server.call(name, args);
      } catch (const orv::client::RpcError& e) {
        // Sample values may name rows that do not exist; a declaration fault may not hide.
        EXPECT_FALSE(std::string(e.what()).starts_with("Internal error"))
            << name << ": " << e.what();
        ASSERT_TRUE(!dataset) << name << " " << args << " failed: " << e.what();
        continue;
      }
      if (dataset) {
        auto it = std::find(declared.begin(), declared.end(), answer.at("fields"));
        ASSERT_NE(it, declared.end()) << name << " " << args << " answered " << answer;
        seen.insert(it - declared.begin());
      } else {
        ++others;
        EXPECT_EQ(answer.is_null(), result.at("type") == "null") << name << ": " << answer;
        EXPECT_EQ(answer.is_number(), result.at("type") == "integer") << name << ": " << answer;
      }
    }
    if (dataset) {
      ++datasets;
      EXPECT_EQ(seen.size(), declared.size()) << name << ": an alternative never answered";
    }
  }
  // Fewer would mean the document was misread or the samples stopped working.
  EXPECT_GE(datasets, 19);
  EXPECT_GE(others, 40);
}

TEST(Discover, DocumentIsValidOpenRpc) {
  ServerProcess server;
  std::string doc = json::serialize(discover(*server.connect()));
  TempDir dir;
  orv::test::writeFile(dir / "openrpc.json", doc);
  // A document the validator must refuse, so that a validator that accepts anything
  // cannot pass the test.
  json::value broken = json::parse(doc);
  broken.at("methods").as_array()[0].as_object()["paramStructure"] = "by-guess";
  orv::test::writeFile(dir / "broken.json", json::serialize(broken));

  auto install = orv::test::run("npm install --prefix " + orv::test::shellQuote(dir.path()) +
                                " --no-audit --no-fund --loglevel=error "
                                "@open-rpc/schema-utils-js@2 2>&1");
  ASSERT_EQ(install.status, 0) << "npm could not install @open-rpc/schema-utils-js (is the npm "
                                  "registry reachable?):\n"
                               << install.out;
  const char* script =
      "const u = require('@open-rpc/schema-utils-js');"
      "for (const f of process.argv.slice(1)) {"
      "  const r = u.validateOpenRPCDocument(require(f));"
      "  console.log(f.replace(/.*\\//, '') + ': ' + (r === true ? 'valid' : 'invalid ' + "
      "r.message));"
      "}";
  auto check = orv::test::run("cd " + orv::test::shellQuote(dir.path()) + " && node -e " +
                              orv::test::shellQuote(script) + " " + dir / "openrpc.json" + " " +
                              dir / "broken.json" + " 2>&1");
  ASSERT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("openrpc.json: valid\n"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("broken.json: invalid"), std::string::npos) << check.out;
}

// The declaration is what a handler may read: another name, another kind or another text
// form is a programming error, raised before any value is looked at.
TEST(DeclaredParams, ReadsOutsideTheDeclarationFail) {
  using namespace orv::rpc::declare;
  using orv::rpc::Params;
  using orv::rpc::TextForm;
  const orv::rpc::Signature sig{{integer("ID"), guid("ServerID"), text("Name"), boolean("Flag"),
                                 integerOrText("ItemID", "number or name")},
                                returnsNothing()};
  json::object values{{"ID", "7"}, {"ServerID", "x"}, {"Name", 5}, {"ItemID", 3}, {"Other", 1}};
  Params p(&values, sig, "Test.Function");

  EXPECT_EQ(p.integer("ID"), 7);
  EXPECT_EQ(p.text("ServerID", TextForm::Guid), "x");
  EXPECT_EQ(p.text("Name"), "5");
  EXPECT_FALSE(p.boolean("Flag"));
  EXPECT_EQ(p.integer("ItemID"), 3);
  EXPECT_EQ(p.text("ItemID"), "3");
  EXPECT_FALSE(p.has("Flag"));

  struct Case {
    const char* what;
    std::function<void()> read;
  } cases[] = {
      {"undeclared name", [&] { p.integer("Other"); }},
      {"undeclared has", [&] { p.has("Other"); }},
      {"name in another case", [&] { p.integer("id"); }},
      {"integer read as text", [&] { p.text("ID"); }},
      {"text read as boolean", [&] { p.boolean("Name"); }},
      {"GUID read as plain text", [&] { p.text("ServerID"); }},
      {"plain text read as GUID", [&] { p.text("Name", TextForm::Guid); }},
      {"GUID read as SQL literal", [&] { p.text("ServerID", TextForm::SqlLiteral); }},
      {"integer-or-text read as boolean", [&] { p.boolean("ItemID"); }},
  };
  for (const Case& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const orv::rpc::UndeclaredParam& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Internal error: Test.Function "))
          << c.what << ": " << e.what();
    }
  }

  // Without a signature (the conversion tests) any read goes.
  EXPECT_EQ(Params(&values).integer("Other"), 1);
}

}  // namespace
