// orv5_srvr: the IDE's local configuration server.
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "common/version.h"
#include "help/orv5_srvr.h"
#include "server/server.h"
#include "server/sql/upgrade.h"

namespace {

// Joins all arguments with blanks and tests the end of the line in any case. "orv5_srvr --verbose
// -OrvChild" counts, "orv5_srvr -orvchild --verbose" does not: the word must come last.
bool endsWithOrvChild(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i) line += ' ';
    line += argv[i];
  }
  return orv::common::ascii::iendsWith(line, "-orvchild");
}

// Room for the connection cap (docs/security.md) plus the server's own files.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = 4096;
  // An ordinary process cannot go above its hard limit, so the wish is cut to it: a hard limit of
  // 2048 gives 2048, not 4096. A soft limit already higher is left alone.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) want = lim.rlim_max;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// The options the server knows; `-orvchild` in any letter case.
constexpr std::string_view kOptions[] = {"--persistent", "--verbose", "--help",
                                         "-h",           "--version", "-orvchild"};

// A typo must not start a server that quietly does something else (a --persistant server
// would quit after 5 s): the first unknown option, as the message that refuses it.
std::optional<std::string> refusedOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.empty() || a[0] != '-') continue;
    if (orv::common::ascii::iequals(a, "-orvchild")) continue;
    if (std::find(std::begin(kOptions), std::end(kOptions), a) != std::end(kOptions)) continue;
    std::string_view closest = kOptions[0];
    for (std::string_view known : kOptions)
      if (orv::common::ascii::ieditDistance(a, known) <
          orv::common::ascii::ieditDistance(a, closest))
        closest = known;
    return "orv5_srvr: unknown option \"" + std::string(a) + "\"; did you mean \"" +
           std::string(closest) + "\"? (orv5_srvr --help lists the options)";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto refused = refusedOption(argc, argv)) {
    std::cerr << *refused << std::endl;
    return 2;
  }
  bool persistent = false;
  const char* logSetting = std::getenv("ORV5_SRVR_LOG");
  auto logLevel =
      orv::common::log::parseLevel(logSetting ? logSetting : "", orv::common::log::Level::Normal);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << orv::help::kOrv5Srvr;
      return 0;
    }
    if (a == "--version") {
      std::cout << "orv5_srvr " << orv::common::programVersion() << " (configuration schema "
                << orv::server::schema::currentVersion() << ")\n";
      return 0;
    }
    if (a == "--persistent") persistent = true;
    if (a == "--verbose") logLevel = orv::common::log::Level::Verbose;
  }
  orv::common::log::start("orv5_srvr", logLevel);
  // A client that closes early must cost an error code, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  boost::asio::io_context io(1);
  try {
    orv::server::Server server(io, endsWithOrvChild(argc, argv), persistent);
    server.initialize();
    io.run();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}
