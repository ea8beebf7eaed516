// The configuration database holds plaintext passwords: it and its WAL companions are
// created 0600 whatever the umask, and Config.SetConnection refuses a directory or a
// database that another user owns or that group or others can write.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "storage/database.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace {

using orv::client::RpcError;
using orv::test::ServerProcess;
using orv::test::TempDir;

boost::json::object embedded(const std::string& dir) {
  return {{"CONFIG_TYPE", "EMBEDDED"}, {"CONFIG_PATH", dir}};
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ConfigFiles, DatabaseAndCompanionsArePrivateWhateverTheUmask) {
  mode_t old = umask(0);  // the server inherits it
  ServerProcess server({{"--persistent"}, {}, {}, true});
  umask(old);
  TempDir dir;
  auto client = server.connect();
  client->call("Config.SetConnection", embedded(dir.path()));
  client->call("EM.Folders.InsertFolder", {{"NewFolderName", "x"}, {"ParentFolderIDStr", "null"}});
  for (const char* name : {"orv5config.db", "orv5config.db-wal", "orv5config.db-shm"})
    EXPECT_EQ(modeOf(dir.path() + "/" + name), 0600u) << name;
}

TEST(ConfigFiles, ADatabaseOthersCouldReadIsMadePrivate) {
  TempDir dir;
  {
    ServerProcess first({{"--persistent"}, {}, {}, true});
    first.connect()->call("Config.SetConnection", embedded(dir.path()));
  }
  // As an earlier version left them: readable by group and others.
  for (const char* name : {"orv5config.db", "orv5config.db-wal", "orv5config.db-shm"})
    chmod((dir.path() + "/" + name).c_str(), 0644);
  ServerProcess server({{"--persistent"}, {}, {}, true});
  server.connect()->call("Config.SetConnection", embedded(dir.path()));
  for (const char* name : {"orv5config.db", "orv5config.db-wal", "orv5config.db-shm"}) {
    std::string f = dir.path() + "/" + name;
    if (access(f.c_str(), F_OK) == 0) {
      EXPECT_EQ(modeOf(f), 0600u) << name;
    }
  }
}

TEST(ConfigFiles, RefusesALocationOthersCanWriteOrDoNotOwn) {
  std::optional<std::string> other = orv::test::otherUser();
  uid_t otherUid = other ? getpwnam(other->c_str())->pw_uid : 0;
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& db)> prepare;
    bool needsOtherUser;
  } cases[] = {
      {"directory open to all", [](auto& d, auto&) { chmod(d.c_str(), 01777); }, false},
      {"directory writable by group", [](auto& d, auto&) { chmod(d.c_str(), 0770); }, false},
      {"database writable by group",
       [](auto&, auto& db) {
         std::ofstream(db).flush();
         chmod(db.c_str(), 0660);
       },
       false},
      {"database writable by others",
       [](auto&, auto& db) {
         std::ofstream(db).flush();
         chmod(db.c_str(), 0602);
       },
       false},
      {"directory of another user", [&](auto& d, auto&) { (void)!chown(d.c_str(), otherUid, -1); },
       true},
      {"database of another user",
       [&](auto&, auto& db) {
         std::ofstream(db).flush();
         chmod(db.c_str(), 0600);
         (void)!chown(db.c_str(), otherUid, -1);
       },
       true},
  };
  ServerProcess server({{"--persistent"}, {}, {}, true});
  auto client = server.connect();
  for (const Case& c : cases) {
    if (c.needsOtherUser && !other) continue;  // only root can give a file away
    TempDir dir;
    std::string db = dir.path() + "/orv5config.db";
    c.prepare(dir.path(), db);
    bool existed = access(db.c_str(), F_OK) == 0;
    try {
      client->call("Config.SetConnection", embedded(dir.path()));
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code(), -32000) << c.what;
      EXPECT_NE(std::string(e.what()).find("is not owned by this user or others can write to it"),
                std::string::npos)
          << c.what << ": " << e.what();
    }
    // Nothing was opened or created there.
    EXPECT_EQ(access(db.c_str(), F_OK) == 0, existed) << c.what;
    EXPECT_NE(access((db + "-wal").c_str(), F_OK), 0) << c.what;
    chmod(dir.path().c_str(), 0700);
    (void)!chown(dir.path().c_str(), geteuid(), -1);
  }
  // A refusal decides nothing: a private directory still works afterwards.
  TempDir good;
  client->call("Config.SetConnection", embedded(good.path()));
  EXPECT_EQ(modeOf(good.path() + "/orv5config.db"), 0600u);
}

// A symlink in place of the database or a companion would have the server check and
// change the mode of whatever it points at: refused, and the target keeps its mode.
TEST(ConfigFiles, RefusesSymlinkedDatabaseFilesAndTouchesNoTarget) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  auto client = server.connect();
  for (const char* name : {"orv5config.db", "orv5config.db-wal", "orv5config.db-journal"}) {
    TempDir dir, elsewhere;
    const std::string target = elsewhere.path() + "/target";
    std::ofstream(target) << "not a database";
    chmod(target.c_str(), 0644);
    if (std::string(name) != "orv5config.db") {
      // A private database of its own, so that only the companion is refused.
      std::ofstream(dir.path() + "/orv5config.db").flush();
      chmod((dir.path() + "/orv5config.db").c_str(), 0600);
    }
    ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/" + name).c_str()), 0);
    try {
      client->call("Config.SetConnection", embedded(dir.path()));
      ADD_FAILURE() << name << ": accepted";
    } catch (const RpcError& e) {
      EXPECT_EQ(std::string(e.what()), "The configuration database file \"" + dir.path() + "/" +
                                           name +
                                           "\" is a symbolic link; it must be a file of "
                                           "its own.");
    }
    EXPECT_EQ(modeOf(target), 0644u) << name;
    EXPECT_EQ(orv::test::readFile(target), "not a database") << name;
  }
}

// Directories on the way may be links (a home reached through /home -> /data/home, a data
// directory on another disk): the database opens there, by its real path, and is made
// private as anywhere else.
TEST(ConfigFiles, DirectoriesReachedThroughLinksWork) {
  struct Case {
    const char* what;
    const char* link;        // made in the scratch directory, pointing at "data/home"
    const char* configPath;  // below the scratch directory
  } cases[] = {
      {"a parent directory is a link", "home", "home/cfg"},
      {"the directory itself is a link", "cfg", "cfg"},
  };
  for (const Case& c : cases) {
    TempDir root;
    ASSERT_EQ(mkdir((root / "data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root / "data/home").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root / "data/home/cfg").c_str(), 0700), 0);
    std::string target = std::string(c.link) == "cfg" ? "data/home/cfg" : "data/home";
    ASSERT_EQ(symlink((root / target).c_str(), (root / c.link).c_str()), 0);
    const std::string real = root / "data/home/cfg/orv5config.db";
    {
      ServerProcess server({{"--persistent"}, {}, {}, true});
      auto client = server.connect();
      client->call("Config.SetConnection", embedded(root / c.configPath));
      client->call("EM.Folders.InsertFolder",
                   {{"NewFolderName", "x"}, {"ParentFolderIDStr", "null"}});
      auto info = client->call("Config.GetConnectionInfo").as_object();
      EXPECT_EQ(info.at("rows").as_array()[0].as_object().at("Location").as_string(), real)
          << c.what;
    }
    EXPECT_EQ(modeOf(real), 0600u) << c.what;
    // An existing database that an earlier version left readable, reached the same way.
    chmod(real.c_str(), 0644);
    ServerProcess server({{"--persistent"}, {}, {}, true});
    auto client = server.connect();
    client->call("Config.SetConnection", embedded(root / c.configPath));
    auto folders = client->call("EM.Folders.LoadFolders").as_object();
    EXPECT_EQ(folders.at("rows").as_array().size(), 1u) << c.what;
    EXPECT_EQ(modeOf(real), 0600u) << c.what;
  }
}

// A hard link makes the database one file under two names: the checks and mode changes
// would reach whoever else uses it. Refused, and the shared file keeps its mode.
TEST(ConfigFiles, RefusesHardLinkedDatabaseFilesAndChangesNoMode) {
  TempDir dir, elsewhere;
  {
    ServerProcess first({{"--persistent"}, {}, {}, true});
    first.connect()->call("Config.SetConnection", embedded(dir.path()));
  }
  const std::string db = dir / "orv5config.db";
  const std::string shared = elsewhere / "shared.db";
  ASSERT_EQ(link(db.c_str(), shared.c_str()), 0);
  chmod(shared.c_str(), 0640);
  ServerProcess server({{"--persistent"}, {}, {}, true});
  auto client = server.connect();
  try {
    client->call("Config.SetConnection", embedded(dir.path()));
    ADD_FAILURE() << "accepted";
  } catch (const RpcError& e) {
    EXPECT_EQ(std::string(e.what()), "The configuration database file \"" + db +
                                         "\" has other hard links; it must be a file of its own.");
  }
  EXPECT_EQ(modeOf(shared), 0640u);
}

// A call that fails leaves the directory as it found it: a database it created is removed
// again, and an existing one keeps its mode.
TEST(ConfigFiles, AFailedOpenLeavesNoFileAndNoModeChange) {
  {
    TempDir dir;
    // SQLite cannot make its write-ahead log where a directory stands.
    ASSERT_EQ(mkdir((dir / "orv5config.db-wal").c_str(), 0700), 0);
    ServerProcess server({{"--persistent"}, {}, {}, true});
    EXPECT_THROW(server.connect()->call("Config.SetConnection", embedded(dir.path())), RpcError);
    EXPECT_NE(access((dir / "orv5config.db").c_str(), F_OK), 0);
  }
  TempDir dir;
  {
    ServerProcess first({{"--persistent"}, {}, {}, true});
    first.connect()->call("Config.SetConnection", embedded(dir.path()));
  }
  orv::storage::openSQLite(dir / "orv5config.db")
      ->execute("UPDATE Config SET ConfigValue = '999' WHERE ConfigID = 'DB_VERSION'");
  chmod((dir / "orv5config.db").c_str(), 0644);
  ServerProcess server({{"--persistent"}, {}, {}, true});
  EXPECT_THROW(server.connect()->call("Config.SetConnection", embedded(dir.path())), RpcError);
  EXPECT_EQ(modeOf(dir / "orv5config.db"), 0644u);
}

// Another program reading the database beside the server (a user's sqlite3 shell, a backup
// tool) must find the server's locks: had the server closed a descriptor of its database
// after SQLite opened it, the kernel would have dropped every lock the process held on it,
// and the other program would reset the WAL index or check the WAL away under the server.
TEST(ConfigFiles, AnotherConnectionBesideTheServerLeavesItsDatabaseWhole) {
  TempDir dir;
  chmod(dir.path().c_str(), 0700);
  {
    ServerProcess first({{"--persistent"}, {}, {}, true});
    first.connect()->call("Config.SetConnection", embedded(dir.path()));
  }
  // As an earlier version left it, so that the server has modes to fix as it opens.
  chmod((dir / "orv5config.db").c_str(), 0644);
  ServerProcess server({{"--persistent"}, {}, {}, true});
  auto client = server.connect();
  client->call("Config.SetConnection", embedded(dir.path()));
  for (int i = 0; i < 3; ++i) {
    client->call("EM.Folders.InsertFolder",
                 {{"NewFolderName", "f" + std::to_string(i)}, {"ParentFolderIDStr", "null"}});
    // Opened and closed again: the last connection in its own view, were the server's locks gone.
    auto other = orv::storage::openSQLite(dir / "orv5config.db");
    EXPECT_EQ(other->queryInt("SELECT count(*) FROM EMFolders WHERE FolderID > 0"), i + 1);
  }
  EXPECT_EQ(client->call("EM.Folders.LoadFolders").at("rows").as_array().size(), 3u);
  EXPECT_TRUE(server.running());
}

// A database a newer server wrote is left alone, not opened as if it were ours.
TEST(ConfigFiles, RefusesADatabaseOfANewerSchema) {
  TempDir dir;
  {
    ServerProcess first({{"--persistent"}, {}, {}, true});
    first.connect()->call("Config.SetConnection", embedded(dir.path()));
    first.connect()->call("EM.Folders.InsertFolder",
                          {{"NewFolderName", "x"}, {"ParentFolderIDStr", "null"}});
  }
  orv::storage::openSQLite(dir.path() + "/orv5config.db")
      ->execute("UPDATE Config SET ConfigValue = '999' WHERE ConfigID = 'DB_VERSION'");
  ServerProcess server({{"--persistent"}, {}, {}, true});
  auto client = server.connect();
  try {
    client->call("Config.SetConnection", embedded(dir.path()));
    ADD_FAILURE() << "accepted";
  } catch (const RpcError& e) {
    EXPECT_NE(std::string(e.what()).find("has schema version 999, newer than this server's "
                                         "(205); update the server to open it."),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
