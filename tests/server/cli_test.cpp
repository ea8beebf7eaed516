// orv5_cli run as a user would: finding the server, printing results and errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "tests/server/support/server_process.h"

namespace {

using orv::test::ServerProcess;

// The status is the exit code, or -1 when the process did not end by exiting, for instance when a
// signal ended it.
struct CliRun {
  int status;
  std::string out;  // standard output and standard error together
};

// Runs the command line through a shell and waits for its end. The arguments are pasted in as they
// are, so a caller quotes what holds a space, as in 'NewFolderName=Prod Ω'.
CliRun cli(const ServerProcess& server, const std::string& args) {
  std::string cmd =
      "XDG_RUNTIME_DIR='" + server.runtimeDir() + "' " ORV5_CLI_PATH " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // Closed only after the loop has met the end of the output: waiting earlier could leave the
  // child stuck on a full pipe.
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Cli, CallsPrintsAndFails) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  orv::test::TempDir config;
  EXPECT_EQ(
      cli(server, "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + config.path()).out,
      "null\n");
  CliRun insert =
      cli(server, "EM.Folders.InsertFolder 'NewFolderName=Prod Ω' ParentFolderIDStr=null");
  EXPECT_EQ(insert.status, 0);
  EXPECT_EQ(insert.out, "1\n");

  // A configuration transaction spans the calls of one run.
  CliRun batch = cli(server,
                     "Config.StartTransaction + EM.Folders.SaveVisualState ID:=1 "
                     "aTREEATTRIBUTES=open + Config.CommitTransaction");
  EXPECT_EQ(batch.status, 0) << batch.out;

  CliRun load = cli(server, "EM.Folders.LoadFolders");
  EXPECT_EQ(load.status, 0);
  // A column is as wide as its heading or longest cell, counted in characters: "Prod Ω" is 7 bytes
  // but 6 wide, so 4 spaces fill FolderName's 10 and 2 separate it from the next.
  EXPECT_EQ(load.out,
            "FolderID  FolderName  ParentFolder  Pos  TreeAttributes\n"
            "--------  ----------  ------------  ---  --------------\n"
            "1         Prod Ω      NULL          0    open\n"
            "(1 row)\n");

  CliRun bad = cli(server, "EM.Folders.InsertFolder NewFolderName=x ParentFolderIDStr=oops");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "Parameter \"ParentFolderIDStr\" must be a number or null, not \"oops\"\n");
  EXPECT_EQ(cli(server, "No.Such").out, "Function \"No.Such\" not found.\n");
  // An argument without "=" exits with 2, apart from the 1 of a call that was refused.
  EXPECT_EQ(cli(server, "EM.Folders.LoadFolders stray").status, 2);
}

TEST(Cli, NoServerRunning) {
  // Nothing has ever run in this new directory, so the search for a server must come up empty.
  orv::test::TempDir runtime;
  std::string cmd =
      "XDG_RUNTIME_DIR='" + runtime.path() + "' " ORV5_CLI_PATH " EM.Folders.LoadFolders 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 1);
  EXPECT_NE(std::string(buf, n).find("no running server found"), std::string::npos);
}

}  // namespace
