// rpc.discover and the declarations it is generated from: the listed functions are the
// served ones, each dataset answer has the fields its function declares, every function
// and parameter is described, the document is valid OpenRPC, a generated TypeScript
// client compiles and calls the server, and a handler cannot read what its registration
// does not declare.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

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
    "Config.GetHistory",
    "Config.GetChangeRows",
    "Config.Undo",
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

// The fields of a dataset schema as a dataset answer lists them: each field is declared
// as an object of constants.
json::array declaredFields(const json::value& dataset) {
  json::array fields;
  for (const json::value& item : dataset.at("properties").at("fields").at("items").as_array()) {
    json::object field;
    for (const auto& [key, schema] : item.at("properties").as_object())
      field[key] = schema.at("const");
    fields.push_back(std::move(field));
  }
  return fields;
}

// The branch of a oneOf schema that has this JSON type, or null.
const json::object* branch(const json::object& schema, std::string_view type) {
  if (auto alternatives = schema.if_contains("oneOf"))
    for (const json::value& s : alternatives->as_array())
      if (s.at("type").as_string() == type) return &s.as_object();
  return nullptr;
}

// npm installs into the scratch directory, its cache included, so that nothing outside
// it is written.
orv::test::CommandResult npmInstall(const TempDir& dir, const std::string& packages) {
  return orv::test::run("npm install --prefix " + orv::test::shellQuote(dir.path()) + " --cache " +
                        orv::test::shellQuote(dir / "npm-cache") +
                        " --no-audit --no-fund --no-update-notifier --loglevel=error " + packages +
                        " 2>&1");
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

// README.md counts the functions in words a reader trusts: the IDE's, the server's own (each
// named) and all of them. Held against rpc.discover, so that a new function cannot leave
// the counts behind.
TEST(Discover, TheReadmesCountsOfFunctionsAreTheListedOnes) {
  std::ifstream in(std::string(ORV5_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md";
  std::stringstream whole;
  whole << in.rdbuf();
  // The sentence runs over several lines.
  const std::string text = std::regex_replace(whole.str(), std::regex("\\s+"), " ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex("answers the IDE's (\\d+) remote functions .*? plus (\\w+) of its own "
                 "for operators and tools \\((.*?), which lists all (\\d+)\\)")))
      << "the README's sentence that counts the functions";
  const size_t ide = std::stoul(m[1]), all = std::stoul(m[4]);
  const std::string ownWord = m[2], ownList = m[3];
  std::set<std::string> own;
  const std::regex name("`([A-Za-z.]+)`");
  for (auto it = std::sregex_iterator(ownList.begin(), ownList.end(), name);
       it != std::sregex_iterator(); ++it)
    own.insert((*it)[1]);

  ServerProcess server;
  auto client = server.connect();
  std::set<std::string> listed;
  const json::object doc = discover(*client);
  for (const json::value& method : doc.at("methods").as_array())
    listed.insert(std::string(method.at("name").as_string()));

  EXPECT_EQ(all, listed.size()) << "\"which lists all N\"";
  for (const std::string& n : own) EXPECT_TRUE(listed.count(n)) << n << " is not served";
  const char* const words[] = {"zero", "one",   "two",   "three", "four", "five",
                               "six",  "seven", "eight", "nine",  "ten"};
  ASSERT_LT(own.size(), std::size(words));
  EXPECT_EQ(ownWord, words[own.size()]) << "the server's own functions, as named there";
  EXPECT_EQ(ide + own.size(), listed.size()) << "the IDE's functions and the server's own";
}

// Sample values of a parameter's declared kind: integers, GUID and SQL-literal texts that
// parse, and for a text (or integer-or-text) the first word of its description (the value
// that picks an alternative).
json::value sample(const json::object& param) {
  const json::object& schema = param.at("schema").as_object();
  if (schema.contains("pattern")) return "{00000000-0000-0000-0000-000000000000}";
  const json::object* text = branch(schema, "string");
  if (text && text->contains("pattern"))
    return text->at("description").as_string().starts_with("decimal") ? json::value("null")
                                                                      : json::value(1);
  if (schema.if_contains("type") && schema.at("type") == "boolean") return false;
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
      for (const json::value& ds : alternatives->as_array()) declared.push_back(declaredFields(ds));
    else if (result.contains("properties"))
      declared.push_back(declaredFields(result));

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

// What a client author reads and what a generated client's signatures are made of: a
// one-line summary for every function, a description for every parameter, the required
// parameters first, and ranges where the handler checks one.
TEST(Discover, EveryFunctionAndParameterIsDescribed) {
  ServerProcess server;
  auto client = server.connect();
  json::object doc = discover(*client);
  for (const json::value& m : doc.at("methods").as_array()) {
    const std::string name(m.at("name").as_string());
    const json::value* summary = m.as_object().if_contains("summary");
    ASSERT_TRUE(summary && !summary->as_string().empty()) << name;
    EXPECT_EQ(summary->as_string().find('\n'), json::string::npos) << name;
    bool optionalSeen = false;
    for (const json::value& p : m.at("params").as_array()) {
      const std::string param(p.at("name").as_string());
      const json::value* description = p.as_object().if_contains("description");
      EXPECT_TRUE(description && !description->as_string().empty()) << name << " " << param;
      const bool required = p.at("required").as_bool();
      EXPECT_FALSE(required && optionalSeen) << name << ": " << param << " after an optional one";
      optionalSeen = optionalSeen || !required;
    }
  }

  // The range the handler checks, in the schema, for the integer and not for its text.
  auto method = [&](std::string_view name) -> const json::object& {
    for (const json::value& m : doc.at("methods").as_array())
      if (m.at("name").as_string() == name) return m.as_object();
    throw std::runtime_error(std::string(name) + " is not listed");
  };
  const json::object& timeout =
      method("Config.WaitForChanges").at("params").as_array()[1].as_object();
  ASSERT_EQ(timeout.at("name"), "TimeoutMs");
  const json::object* number = branch(timeout.at("schema").as_object(), "integer");
  ASSERT_TRUE(number);
  EXPECT_EQ(number->at("minimum"), 0);
  EXPECT_EQ(number->at("maximum"), 60000);
  EXPECT_EQ(orv::test::callError(*client, "Config.WaitForChanges", {{"TimeoutMs", "60001"}}),
            "TimeoutMs must be from 0 to 60000.");
}

// What the schemas say a parameter takes, the server takes: an integer as text, an SQL
// literal as a JSON integer or as null text in any case; and what they refuse it refuses.
TEST(Discover, ParametersTakeWhatTheirSchemasAllow) {
  ConfiguredServer server(Backend::SQLite);
  const json::value top = server.call("EM.Folders.InsertFolder",
                                      {{"NewFolderName", "top"}, {"ParentFolderIDStr", "NuLl"}});
  const json::value child = server.call("EM.Folders.InsertFolder",
                                        {{"NewFolderName", "child"}, {"ParentFolderIDStr", top}});
  server.call("EM.Folders.RenameFolder",
              {{"NewFolderName", "renamed"}, {"ID", "+" + std::to_string(child.as_int64())}});
  json::value folders = server.call("EM.Folders.LoadFolders");
  ASSERT_EQ(folders.at("rows").as_array().size(), 2u) << folders;
  EXPECT_EQ(folders.at("rows").at(1).at("FolderName"), "renamed");
  EXPECT_EQ(folders.at("rows").at(1).at("ParentFolder"), top);

  for (const json::value& refused : {json::value(-1), json::value("1.0"), json::value("")})
    EXPECT_NE(orv::test::callError(server.client(), "EM.Folders.InsertFolder",
                                   {{"NewFolderName", "x"}, {"ParentFolderIDStr", refused}}),
              "")
        << refused;
}

// A client generated from the live document with @open-rpc/generator compiles with tsc
// and calls the server. Two faults of the generator that no document can avoid are fixed
// in its output (docs/protocol.md says so): dotted method names become quoted property
// names, and the parameter check of a by-name call gets the parameters by name.
TEST(Discover, GeneratedTypeScriptClientCallsTheServer) {
  ServerProcess server;
  TempDir dir;
  auto keepAlive = server.connect();  // the server quits when its last client goes
  orv::test::writeFile(dir / "openrpc.json", json::serialize(discover(*keepAlive)));
  auto install = npmInstall(
      dir,
      "@open-rpc/generator@2.1.1 typescript@5 @open-rpc/client-js@1.8.1 "
      "@open-rpc/meta-schema@1.14.9 @open-rpc/schema-utils-js@2.1.2 lodash@4 @types/lodash@4 "
      "@types/node@20 @types/ws@6 @types/isomorphic-fetch@0.0.39");
  ASSERT_EQ(install.status, 0) << "npm could not install the generator (is the npm registry "
                                  "reachable?):\n"
                               << install.out;
  const std::string q = orv::test::shellQuote(dir.path());
  auto generate = orv::test::run("cd " + q +
                                 " && node_modules/.bin/open-rpc-generator generate -t client "
                                 "-l typescript -n orvClient -d openrpc.json -o generated 2>&1");
  ASSERT_EQ(generate.status, 0) << generate.out;

  const std::string client = dir / "generated/client/typescript";
  const char* fixUp = R"js(
const fs = require("fs");
const file = process.argv[1];
let ts = fs.readFileSync(file, "utf8");
const fixes = [
  [/^(  public )([A-Za-z_]\w*(?:\.\w+)+): /gm, '$1"$2": '],
  [/this\.validator\.validate\(\s*methodName,\s*params\s*\)/,
   'this.validator.validate(methodName, methodObject.paramStructure === "by-name" ? ' +
   '_.zipObject(_.map(methodObject.params, "name"), params) : params)'],
];
for (const [pattern, replacement] of fixes) {
  if (!pattern.test(ts)) throw new Error("no longer needed, or changed: " + pattern);
  pattern.lastIndex = 0;
  ts = ts.replace(pattern, replacement);
}
fs.writeFileSync(file, ts);
)js";
  auto fix = orv::test::run("node -e " + orv::test::shellQuote(fixUp) + " " +
                            orv::test::shellQuote(client + "/src/index.ts") + " 2>&1");
  ASSERT_EQ(fix.status, 0) << fix.out;
  auto compile = orv::test::run(
      "ln -s ../../../node_modules " + orv::test::shellQuote(client + "/node_modules") + " && cd " +
      orv::test::shellQuote(client) + " && node_modules/.bin/tsc -p . 2>&1");
  ASSERT_EQ(compile.status, 0) << compile.out;

  // Required parameters first: the folder's parent, then its name.
  orv::test::writeFile(client + "/call.mjs", R"js(
import OrvClient from "./build/index.js";
const [port, configDir] = process.argv.slice(2);
const client = new OrvClient({
  transport: { type: "http", host: "127.0.0.1", port: Number(port), path: "/ORVConfig" },
});
await client["Config.SetConnection"]("EMBEDDED", configDir);
const top = await client["EM.Folders.InsertFolder"]("null", "generated");
const child = await client["EM.Folders.InsertFolder"](top, "child");
const folders = await client["EM.Folders.LoadFolders"]();
console.log(JSON.stringify({ top, child, rows: folders.rows }));
)js");
  TempDir config;
  auto call = orv::test::run("node " + orv::test::shellQuote(client + "/call.mjs") + " " +
                             std::to_string(server.port()) + " " +
                             orv::test::shellQuote(config.path()) + " 2>&1");
  ASSERT_EQ(call.status, 0) << call.out;
  EXPECT_EQ(call.out,
            R"({"top":1,"child":2,"rows":[{"FolderID":1,"FolderName":"generated","Pos":0},)"
            R"({"FolderID":2,"FolderName":"child","ParentFolder":1,"Pos":0}]})"
            "\n");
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

  auto install = npmInstall(dir, "@open-rpc/schema-utils-js@2");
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
  const orv::rpc::Signature sig{
      about("Tests."),
      {integer("ID", "a number"), guid("ServerID", "a server"), text("Name", "a name"),
       boolean("Flag", "a flag"), integerOrText("ItemID", "number or name")},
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
