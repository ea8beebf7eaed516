// The database lock and configuration transactions across clients, on both back ends.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/configured_server.h"
#include "tests/support/wait.h"

namespace {

namespace json = boost::json;
using orv::test::BothBackends;
using orv::test::callError;

constexpr const char* kGuid = "{2F1E0B9A-1111-2222-3333-444455556666}";
constexpr const char* kBusy = "Cannot acquire a lock when there already is one.";
constexpr const char* kNoLock = "No database lock acquired.";

class Lock : public BothBackends {
 protected:
  void SetUp() override {
    BothBackends::SetUp();
    call("EM.Servers.SaveServer", {{"ID", kGuid},
                                   {"FolderIDStr", "0"},
                                   {"aSERVERALIAS", "s"},
                                   {"aTREEATTRIBUTES", "original"}});
  }
  json::value treeAttributes() {
    return rows(call("EM.Servers.LoadServers")).at(0).at("TreeAttributes");
  }
  void saveVisualState(orv::client::RpcClient& c, const std::string& text) {
    c.call("EM.Servers.SaveVisualState", {{"ID", kGuid}, {"aTREEATTRIBUTES", text}});
  }
};

TEST_P(Lock, MessagesOutsideAndInsideATransaction) {
  EXPECT_EQ(error("Config.CommitTransaction"), kNoLock);
  EXPECT_EQ(error("Config.RollbackTransaction"), kNoLock);
  EXPECT_EQ(error("EM.Servers.SaveVisualState", {{"ID", kGuid}}), kNoLock);
  EXPECT_EQ(error("EM.Folders.SaveVisualState", {{"ID", 1}}), kNoLock);

  call("Config.StartTransaction");
  EXPECT_EQ(error("Config.StartTransaction"), kBusy);
  auto other = server().connect();
  EXPECT_EQ(callError(*other, "EM.Servers.LoadServers"), kBusy);
  EXPECT_EQ(callError(*other, "EM.Folders.InsertFolder",
                      {{"NewFolderName", "x"}, {"ParentFolderIDStr", "null"}}),
            kBusy);
  EXPECT_TRUE(call("Config.CommitTransaction").is_null());  // the first one is still open
  EXPECT_EQ(rows(other->call("EM.Servers.LoadServers")).size(), 1u);
}

TEST_P(Lock, AnyClientJoinsAndRollbackUndoesEverything) {
  call("Config.StartTransaction");
  auto other = server().connect();
  saveVisualState(server().client(), "first");
  saveVisualState(*other, "second");  // B's call joins A's transaction
  other->call("EM.Folders.SaveVisualState", {{"ID", 0}, {"aTREEATTRIBUTES", "folder"}});
  other->call("Config.RollbackTransaction");                // anyone may end it
  EXPECT_EQ(treeAttributes(), "bwByAGkAZwBpAG4AYQBsAA==");  // "original" in UTF-16LE

  call("Config.StartTransaction");
  saveVisualState(server().client(), "kept");
  call("Config.CommitTransaction");
  EXPECT_EQ(treeAttributes(), "awBlAHAAdAA=");  // "kept" in UTF-16LE
}

TEST_P(Lock, FailedOwnTransactionChangesNothingAndFreesTheLock) {
  // A parent folder that does not exist violates the folder tree's foreign key.
  EXPECT_NE(
      error("EM.Folders.InsertFolder", {{"NewFolderName", "orphan"}, {"ParentFolderIDStr", "999"}}),
      "<no error>");
  EXPECT_EQ(rows(call("EM.Folders.LoadFolders")).size(), 0u);
  // PostgreSQL spends a number on the failed insert; SQLite reuses it.
  EXPECT_TRUE(
      call("EM.Folders.InsertFolder", {{"NewFolderName", "ok"}, {"ParentFolderIDStr", "null"}})
          .is_int64());
  EXPECT_EQ(rows(call("EM.Folders.LoadFolders")).size(), 1u);
}

TEST_P(Lock, AnOpenersDisconnectRollsItsTransactionBack) {
  auto opener = server().connect();
  opener->call("Config.StartTransaction");
  saveVisualState(*opener, "lost");
  EXPECT_EQ(error("EM.Servers.LoadServers"), kBusy);
  opener->close();
  // The server notices the close on its next turn: until then the lock is still held.
  json::value attributes;
  ASSERT_TRUE(orv::test::waitUntil(
      [&] {
        try {
          attributes = treeAttributes();
          return true;
        } catch (const orv::client::RpcError&) {
          return false;
        }
      },
      "the lock freed after its opener disconnected"));
  EXPECT_EQ(attributes, "bwByAGkAZwBpAG4AYQBsAA==");  // "original"
}

INSTANTIATE_TEST_SUITE_P(Both, Lock, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
