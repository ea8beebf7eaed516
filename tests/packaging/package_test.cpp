// The Debian package as cpack builds it from this build: unpacked into a scratch root (never
// installed), its programs run, its files sit where Debian and systemd look for them, and
// lintian finds no error in it. The user unit passes systemd-analyze's checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/raw_http.h"

namespace {

namespace fs = std::filesystem;
using orv::test::readFile;
using orv::test::run;
using orv::test::shellQuote;
using orv::test::TempDir;

const char* const kPrograms[] = {"orv5_srvr", "orv5_cli", "orv5_datapump"};

std::string generated(const std::string& path) {
  return readFile(std::string(ORV5_GENERATED_DIR) + "/" + path);
}

TEST(Package, BuildsUnpacksRunsAndPassesLintian) {
  TempDir scratch;
  orv::test::CommandResult built =
      run("cpack --config " ORV5_BINARY_DIR "/CPackConfig.cmake -B " + shellQuote(scratch / "out"));
  ASSERT_EQ(built.status, 0) << built.out;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(scratch / "out"))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty()) << built.out;
  EXPECT_EQ(fs::path(deb).filename().string().rfind("orv5_" ORV5_VERSION "_", 0), 0u) << deb;

  const std::string root = scratch / "root";
  orv::test::CommandResult unpacked = run("dpkg -x " + shellQuote(deb) + " " + shellQuote(root));
  ASSERT_EQ(unpacked.status, 0) << unpacked.out;

  for (std::string program : kPrograms) {
    std::string path = root + "/usr/bin/" + program;
    orv::test::CommandResult version = run(shellQuote(path) + " --version");
    EXPECT_EQ(version.status, 0) << program << ": " << version.out;
    EXPECT_EQ(version.out.rfind(program + " " ORV5_VERSION, 0), 0u) << version.out;
    EXPECT_EQ(run(shellQuote(path) + " --help").out, generated("help/" + program + ".txt"));
    std::string page = root + "/usr/share/man/man1/" + program + ".1.gz";
    EXPECT_EQ(run("zcat " + shellQuote(page)).out, generated("man/" + program + ".1"));
    std::string completion = root + "/usr/share/bash-completion/completions/" + program;
    EXPECT_TRUE(readFile(completion) == readFile(ORV5_SOURCE_DIR "/packaging/completion/orv5"))
        << completion;
  }
  EXPECT_TRUE(readFile(root + "/usr/lib/systemd/user/orv5-srvr.service") ==
              readFile(ORV5_SOURCE_DIR "/packaging/systemd/orv5-srvr.service"));
  for (const char* doc :
       {"README.md", "server.md", "datapump.md", "operations.md", "copyright", "changelog.gz"})
    EXPECT_TRUE(fs::is_regular_file(root + "/usr/share/doc/orv5/" + doc)) << doc;

  // dpkg-shlibdeps named the libraries the programs link, and libpq, which they open
  // at run time, is named by hand.
  std::string depends = run("dpkg-deb -f " + shellQuote(deb) + " Depends").out;
  for (const char* library : {"libc6", "libstdc++6", "libsqlite3-0", "libmariadb3", "libpq5"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  // Completion is installed for bash; without its framework it would do nothing.
  EXPECT_EQ(run("dpkg-deb -f " + shellQuote(deb) + " Recommends").out, "bash-completion\n");

  orv::test::CommandResult lint =
      run("lintian --fail-on error --tag-display-limit 0 " + shellQuote(deb));
  EXPECT_EQ(lint.status, 0) << lint.out;
  EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
}

// systemd-analyze checks the unit offline, as the user manager would load it. It insists on
// an executable ExecStart, so the copy it reads starts this build's server in place of
// /usr/bin/orv5_srvr; every other line is the shipped one. A mistyped option is only a
// message, not an exit status: the check wants silence.
TEST(SystemdUnit, PassesSystemdAnalyzeVerify) {
  TempDir scratch;
  std::string unit = readFile(ORV5_SOURCE_DIR "/packaging/systemd/orv5-srvr.service");
  const std::string shipped = "ExecStart=/usr/bin/orv5_srvr ";
  size_t at = unit.find(shipped);
  ASSERT_NE(at, std::string::npos) << unit;
  unit.replace(at, shipped.size(), "ExecStart=" ORV5_SRVR_PATH " ");
  orv::test::writeFile(scratch / "orv5-srvr.service", unit);
  fs::create_directory(scratch / "runtime");
  fs::permissions(scratch / "runtime", fs::perms::owner_all);
  orv::test::CommandResult r =
      run("env HOME=" + shellQuote(scratch.path()) + " XDG_RUNTIME_DIR=" +
          shellQuote(scratch / "runtime") + " XDG_CONFIG_HOME=" + shellQuote(scratch / "config") +
          " systemd-analyze verify --user --man=no " + shellQuote(scratch / "orv5-srvr.service"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
}

}  // namespace
