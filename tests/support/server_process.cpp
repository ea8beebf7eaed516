/*
 * Starts the server in a forked child and learns its port by polling the port block file in the
 * runtime directory. Construction returns once a new port shows up there, unless the options turn
 * that wait off; clients then connect to that port. `running` is where the child is reaped and its
 * exit status stored, and the start-up wait, `waitExit` and the destructor all go through it. The
 * two free functions judge a server by the errors its calls raise.
 */
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "os/port_block.h"
#include "tests/support/wait.h"

extern char** environ;

namespace orv::test {

std::string readPortBlock(const std::string& runtimeDir) {
  return readFile(runtimeDir + "/ORV_LOCAL_CONFIG_SERVER5_MAP");
}

ServerProcess::ServerProcess(Options options) {
  if (options.runtimeDir.empty()) {
    ownRuntime_ = std::make_unique<TempDir>();
    runtimeDir_ = ownRuntime_->path();
  } else {
    runtimeDir_ = options.runtimeDir;
  }
  // The object's address in the name keeps the outputs of servers sharing one runtime directory
  // apart.
  stderrPath_ = runtimeDir_ + "/stderr." + std::to_string(reinterpret_cast<uintptr_t>(this));
  std::string mapPath = runtimeDir_ + "/ORV_LOCAL_CONFIG_SERVER5_MAP";
  // A runtime directory that was passed in may still hold the port of an earlier server. It is
  // read before the fork, so that the wait below does not take the old value for the new server's.
  std::optional<uint16_t> before = os::readPort(mapPath);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["XDG_RUNTIME_DIR"] = runtimeDir_;
  // Applied last, so the options can replace inherited variables and even XDG_RUNTIME_DIR; the
  // port is still looked for under `runtimeDir_`.
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These pointers refer into `envStrings`, which must stay unchanged until execve. Environment
  // and arguments are built before the fork, which leaves the child little more than system calls
  // to make.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = ORV5_SRVR_PATH;
  std::vector<std::string> argStrings{program};
  for (auto& a : options.args) argStrings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Opened before the descriptor limit is lowered, so that a very small limit cannot prevent it.
    int fd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, 2);
    if (options.maxDescriptors > 0) {
      rlimit lim{static_cast<rlim_t>(options.maxDescriptors),
                 static_cast<rlim_t>(options.maxDescriptors)};
      setrlimit(RLIMIT_NOFILE, &lim);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // `port_` stays 0 in this case, so `connect` has no port to use.
  if (!options.waitForPort) return;
  auto deadline = std::chrono::steady_clock::now() + kEventBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<uint16_t> p = os::readPort(mapPath);
    if (p && p != before) {
      port_ = *p;
      return;
    }
    // Fails at once with the server's own words instead of using up the whole bound when it dies
    // early.
    if (!running()) throw std::runtime_error("orv5_srvr ended at start-up: " + stderrText());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  throw std::runtime_error("orv5_srvr published no port within " +
                           std::to_string(kEventBound.count()) + " s");
}

ServerProcess::~ServerProcess() {
  // `running` is asked first because a reaped pid may already belong to another process. The wait
  // after the kill collects the child so that no zombie is left.
  if (pid_ > 0 && running()) {
    kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(5));
  }
  unlink(stderrPath_.c_str());
}

std::unique_ptr<client::RpcClient> ServerProcess::connect() const {
  try {
    return std::make_unique<client::RpcClient>(port_);
  } catch (const std::exception& e) {
    // A refused connection says little by itself: what the server wrote says why.
    throw std::runtime_error(std::string(e.what()) + "; port " + std::to_string(port_) +
                             ", the server wrote: " + stderrText());
  }
}

bool ServerProcess::running() {
  // After the child has been reaped its pid must not be waited for again, so the stored status
  // decides.
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

double ServerProcess::cpuSeconds() const {
  std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
  // The program name in parentheses may itself contain spaces or parentheses, so the fields are
  // counted from the last ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  // Both times are in clock ticks: at 100 ticks a second, 150 user and 50 system ticks give 2.0
  // seconds.
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string ServerProcess::stderrText() const {
  return readFile(stderrPath_);
}

// The call is expected to fail: only this exact error text counts as an answer, while success or
// another RpcError gives false.
bool answers(client::RpcClient& client) {
  try {
    client.call("Config.CommitTransaction");
  } catch (const client::RpcError& e) {
    return std::string(e.what()) == "No database lock acquired.";
  }
  return false;
}

std::string callError(client::RpcClient& client, const std::string& method,
                      const boost::json::object& params) {
  try {
    boost::json::value v = client.call(method, params);
    // ADD_FAILURE records the failure without leaving the function, so the calling test goes on
    // with the empty string.
    ADD_FAILURE() << method << " succeeded with " << boost::json::serialize(v)
                  << "; expected an error";
    return {};
  } catch (const client::RpcError& e) {
    return e.what();
  }
}

}  // namespace orv::test
