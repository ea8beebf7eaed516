// orv5_bench_startup: how long a server takes from being started to being reachable.
//
//   orv5_bench_startup RUNS CPU (--port-block FILE | --connect PORT) -- PROGRAM ARGS...
//
// Each run forks, pins the child to CPU, execs PROGRAM and polls (on this process's own
// CPU) until the server is reachable: FILE holds a published port (the file is removed
// before each start), or 127.0.0.1:PORT accepts a connection. The child is then killed.
// Prints the median, the fastest and the slowest run in milliseconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A port block: decimal digits in UTF-16LE from offset 0, then zero bytes.
bool portPublished(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char bytes[16] = {};
  ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
  ::close(fd);
  return n >= 2 && bytes[0] >= '0' && bytes[0] <= '9' && bytes[1] == 0;
}

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    // A port in the ephemeral range can connect to itself while nobody listens.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
         local.sin_port != addr.sin_port;
  }
  ::close(fd);
  return ok;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: orv5_bench_startup RUNS CPU (--port-block FILE | --connect PORT) -- "
               "PROGRAM ARGS...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || std::strcmp(argv[5], "--") != 0) usage();
  int runs = std::atoi(argv[1]);
  int cpu = std::atoi(argv[2]);
  std::string mode = argv[3];
  const char* target = argv[4];
  char** program = argv + 6;
  if (runs < 1 || (mode != "--port-block" && mode != "--connect")) usage();
  const bool block = mode == "--port-block";
  const auto port = static_cast<uint16_t>(std::atoi(target));

  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    if (block) ::unlink(target);
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(program[0], program);
      ::_exit(127);
    }
    bool ready = false;
    auto deadline = start + std::chrono::seconds(5);
    while (!ready && Clock::now() < deadline) {
      ready = block ? portPublished(target) : accepts(port);
      if (!ready) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ready) {
      std::fprintf(stderr, "orv5_bench_startup: %s did not become reachable within 5 s\n",
                   program[0]);
      return 1;
    }
    ms.push_back(elapsed);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f %.3f %.3f\n", ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
