// A client written the way client authors write them: a published JSON-RPC library over
// Node's own fetch, which drops idle pooled connections unless the server asks it not to.
// A configuration transaction must survive pauses longer than that.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace {

using orv::test::shellQuote;
using orv::test::TempDir;

constexpr const char* kSession = R"js(
const { JSONRPCClient } = require("json-rpc-2.0");
const [port, configDir] = process.argv.slice(2);
const client = new JSONRPCClient(async (request) => {
  const response = await fetch(`http://127.0.0.1:${port}/ORVConfig`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(request),
  });
  if (response.status === 200) client.receive(await response.json());
  else if (request.id !== undefined) throw new Error(`HTTP ${response.status}`);
});
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  await client.request("Config.SetConnection", { CONFIG_TYPE: "EMBEDDED", CONFIG_PATH: configDir });
  const id = await client.request("EM.Folders.InsertFolder",
                                  { NewFolderName: "fetch", ParentFolderIDStr: "null" });
  await client.request("Config.StartTransaction");
  await client.request("EM.Folders.SaveVisualState", { ID: id, aTREEATTRIBUTES: "half" });
  await pause(6000);
  await client.request("EM.Folders.SaveVisualState", { ID: id, aTREEATTRIBUTES: "open" });
  await pause(6000);
  await client.request("Config.CommitTransaction");
  const folders = await client.request("EM.Folders.LoadFolders");
  console.log(JSON.stringify(folders.rows));
})().catch((e) => { console.log(`failed: ${e.message}`); process.exit(1); });
)js";

TEST(NodeFetchSession, KeepsItsTransactionAcrossPauses) {
  TempDir node;
  orv::test::CommandResult install =
      orv::test::run("npm install --prefix " + shellQuote(node.path()) + " --cache " +
                     shellQuote(node / "npm-cache") +  // its cache and logs stay in scratch
                     " --no-audit --no-fund --no-update-notifier --loglevel=error json-rpc-2.0@1");
  ASSERT_EQ(install.status, 0) << install.out;
  orv::test::writeFile(node / "session.js", kSession);

  TempDir config;
  // Started as the IDE starts it: it quits when its last client goes, so a dropped
  // connection would end the session and roll the transaction back.
  orv::test::ServerProcess server;
  orv::test::CommandResult session =
      orv::test::run("node " + shellQuote(node / "session.js") + " " +
                     std::to_string(server.port()) + " " + shellQuote(config.path()));
  ASSERT_EQ(session.status, 0) << session.out;
  EXPECT_EQ(session.out,
            "[{\"FolderID\":1,\"FolderName\":\"fetch\",\"Pos\":0,\"TreeAttributes\":\"bwBwAGUAbgA="
            "\"}]\n");  // "open", a wide memo
}

}  // namespace
