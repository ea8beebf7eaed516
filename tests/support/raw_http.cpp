/*
 * Speaks HTTP over a bare loopback socket, runs shell commands in the foreground or beside the
 * test, and reads the kernel's TCP table. A connection keeps received but unconsumed bytes in
 * `pending_`: `fill` appends to it, `read` cuts one response off its front, and `readable` and
 * `closedWithin` take it into account before they look at the socket. Waits use a steady clock, so
 * a change of the system time does not stretch or shorten them.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orv::test {

using Clock = std::chrono::steady_clock;

RawConnection::RawConnection(uint16_t port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because the TCP window scale is settled in the handshake and a later
  // change may not bound it.
  if (receiveBuffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The kernel may accept only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// write to a closed connection into an error return; otherwise SIGPIPE would end the test process.
bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits for one chunk at most and appends it. False covers timeout, end of stream and socket error
// alike, so callers cannot tell them apart.
bool RawConnection::fill(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

// Head and body share one deadline. On failure the partial response stays in `pending_`, so a
// later call can carry on with it.
std::optional<HttpAnswer> RawConnection::read(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  HttpAnswer a;
  a.head = pending_.substr(0, end);
  // The code follows "HTTP/1.1 ", which is 9 characters long, so "HTTP/1.1 200 OK" gives 200.
  a.status = std::atoi(a.head.c_str() + 9);
  // Without a Content-Length in one of these two spellings the body counts as empty, which also
  // lets a 100 Continue pass as a complete response.
  size_t length = 0;
  for (std::string_view name : {"Content-Length: ", "content-length: "})
    if (size_t p = a.head.find(name); p != std::string::npos)
      length = std::stoul(a.head.substr(p + name.size()));
  // The 4 is the blank line's "\r\n\r\n": with `end` at 40 and a length of 5, 49 bytes must be
  // there. Whatever follows them belongs to the next response and is kept.
  while (pending_.size() < end + 4 + length)
    if (!fill(deadline)) return std::nullopt;
  a.body = pending_.substr(end + 4, length);
  pending_.erase(0, end + 4 + length);
  return a;
}

bool RawConnection::readable(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // Bytes already moved to `pending_` no longer show up in poll, so they are checked first.
  return !pending_.empty() || ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

bool RawConnection::closedWithin(std::chrono::milliseconds timeout, size_t* received,
                                 size_t maxBytes) {
  auto deadline = Clock::now() + timeout;
  // Bytes buffered by an earlier `read` count as received too, and are discarded like those read
  // below.
  size_t total = pending_.size();
  pending_.clear();
  bool closed = false;
  // Reaching `maxBytes` ends the loop with false even if the server would close later; the total
  // can pass the limit by part of one buffer.
  while (total < maxBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as closed just as an orderly end does.
    if (n <= 0) {
      closed = true;
      break;
    }
    total += static_cast<size_t>(n);
  }
  if (received) *received = total;
  return closed;
}

std::string post(std::string_view body, std::string_view extraHeaders) {
  return "POST /ORVConfig HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         std::string(extraHeaders) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

CommandResult run(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  int st = pclose(p);
  // -1 stands for a command ended by a signal as well as for one that could not be started.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

BackgroundCommand::BackgroundCommand(const std::string& command) {
  // With exec the shell is replaced by the program, so `pid_` is the program's own and signals do
  // not stop at a shell in between.
  std::string line = "exec " + command + " >" + shellQuote(dir_ / "output") + " 2>&1";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

BackgroundCommand::~BackgroundCommand() {
  // A zero bound still checks once, which reaps a program that has already ended; only a running
  // one is killed and then reaped.
  if (!waitExit(std::chrono::milliseconds(0))) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string BackgroundCommand::output() const {
  std::ifstream in(dir_ / "output", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void BackgroundCommand::signal(int sig) {
  // Once the status has been collected the kernel may give the pid to another process, so nothing
  // is sent any more.
  if (!status_) kill(pid_, sig);
}

std::optional<int> BackgroundCommand::waitExit(std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  // A child can be reaped only once, so its status is kept and later calls return it at once. An
  // end by SIGKILL (9) gives 137.
  while (!status_) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// Takes a single snapshot without waiting, so a caller has to repeat it until it holds.
bool requestsTaken(uint16_t port) {
  // Lines of "sl local rem st tx_queue:rx_queue ...", addresses as hex "ADDR:PORT".
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto portOf = [](const std::string& address) {
      // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 8080.
      return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    size_t colon = queues.find(':');
    unsigned long tx = std::stoul(queues.substr(0, colon), nullptr, 16);
    unsigned long rx = std::stoul(queues.substr(colon + 1), nullptr, 16);
    bool established = state == "01", listening = state == "0A";
    // The server's side: unread bytes, or connections not yet accepted (a listening
    // socket's rx_queue counts them).
    if (portOf(local) == port && (established || listening) && rx != 0) return false;
    // A client's side: bytes not yet delivered.
    if (portOf(remote) == port && established && tx != 0) return false;
  }
  return true;
}

std::optional<std::string> otherUser() {
  static const char* kName = "orv5_other";
  if (geteuid() != 0) return std::nullopt;
  // The lookup comes first so that an existing user is reused, and is repeated when useradd fails.
  if (!getpwnam(kName) &&
      run(std::string("useradd --no-create-home --shell /usr/sbin/nologin ") + kName).status != 0 &&
      !getpwnam(kName))  // another test may have created it meanwhile
    return std::nullopt;
  return std::string(kName);
}

CommandResult runAs(const std::string& user, const std::string& command) {
  // Quoting hands the whole line to the inner shell, so its pipes and redirections run as `user`
  // and not as the caller.
  return run("/usr/sbin/runuser -u " + user + " -- /bin/sh -c " + shellQuote(command));
}

}  // namespace orv::test
