// Test support: runs the real orv5_srvr as a child process with its own runtime
// directory, and hands out clients that talk HTTP to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/rpc_client.h"
#include "tests/support/files.h"

namespace orv::test {

// Whether the server behind `client` serves calls: it answers one that any serving server
// answers, with a configuration database or without.
bool answers(client::RpcClient& client);

// The message of a call that must fail; a test failure (and "") when it succeeds.
std::string callError(client::RpcClient& client, const std::string& method,
                      const boost::json::object& params = {});

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;           // after the program path
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::string runtimeDir;                  // empty: a new temporary one
    bool waitForPort = true;
    int maxDescriptors = 0;  // RLIMIT_NOFILE (soft and hard) of the server; 0: inherited
  };

  explicit ServerProcess(Options options);
  ServerProcess() : ServerProcess(Options{{"-orvchild"}, {}, {}, true}) {}
  ~ServerProcess();

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  std::unique_ptr<client::RpcClient> connect() const;

  // Waits for the process to end; its exit status, or nothing on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();
  std::string stderrText() const;  // what the server wrote to standard error
  double cpuSeconds() const;       // user and system time the server has used so far

 private:
  std::unique_ptr<TempDir> ownRuntime_;
  std::string runtimeDir_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::optional<int> status_;
};

// The port block's raw 256 bytes in a runtime directory.
std::string readPortBlock(const std::string& runtimeDir);

}  // namespace orv::test
