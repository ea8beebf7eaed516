// Test support: a raw TCP connection to the server for requests no well-behaved client
// sends (broken framing, stalls, unread answers), and a second OS user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/files.h"

namespace orv::test {

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; a receiveBuffer of 0 leaves the kernel's autotuning, which
  // on loopback can take tens of MiB of an answer off the server's hands.
  explicit RawConnection(uint16_t port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends every byte; false when the connection is gone.
  bool send(std::string_view bytes);
  // One response (a 100 Continue counts as one); nothing when the connection closed or
  // the time ran out first.
  std::optional<HttpAnswer> read(std::chrono::milliseconds timeout);
  // Whether something (or the end) arrived within `timeout`; nothing is read.
  bool readable(std::chrono::milliseconds timeout);
  // Whether the server closed the connection within `timeout`; what it sent is counted
  // in `received`.
  bool closedWithin(std::chrono::milliseconds timeout, size_t* received = nullptr,
                    size_t maxBytes = SIZE_MAX);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// A POST /ORVConfig request with the given body and extra header lines ("Name: value\r\n").
std::string post(std::string_view body, std::string_view extraHeaders = {});

struct CommandResult {
  int status = -1;
  std::string out;  // standard output and standard error
};

// Runs a shell command line.
CommandResult run(const std::string& command);

// A program running beside the test (a watch, a client left waiting), started by the shell
// as `exec <command>` so that signals reach it (`env` sets variables), its standard output
// and error going to a file in a scratch directory of its own, so that the test can wait
// for a line of it while it runs. Killed at the end if still running.
class BackgroundCommand {
 public:
  explicit BackgroundCommand(const std::string& command);
  ~BackgroundCommand();
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;

  std::string output() const;  // what it wrote so far
  void signal(int sig);
  // Its exit status (128 + the signal that ended it), or nothing when still running at `bound`.
  std::optional<int> waitExit(std::chrono::milliseconds bound);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Whether every request sent to the server on `port` so far has been taken off its socket:
// nothing is in flight from a client, waits in a connection's receive queue or in the accept
// queue. The server handles what it reads in the same turn, so after this it has, say,
// registered a waiting call, which no answer would show.
bool requestsTaken(uint16_t port);

// The name of a second OS user (created when missing), or nothing when this process
// cannot create and become one (not root): the caller skips.
std::optional<std::string> otherUser();
// Runs a shell command line as `user`.
CommandResult runAs(const std::string& user, const std::string& command);

}  // namespace orv::test
